/*
 * Turns a microphone's server record stream into fixed-size tap blocks with sample and host times.
 * `start` opens a stream on the bound or default input, and each stream is tagged with a
 * generation, so callbacks from a replaced or stopped stream are dropped. `onData` fills
 * `pending_` blocks of `frames_` frames. The first `kSettleMs` of audio after a start are held in
 * `held_` and given host times from the earliest origin seen, then `settle` hands them out in
 * order, and later blocks go out as they fill. `stop` and `configurationChanged` bump the
 * generation under `mu_`; only the latter tells the device services' observers.
 */
#include "platform/server_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavlo {
namespace {

// Microphone chunks are asked for this often; the tap blocks gather them.
constexpr double kMicFragmentMs = 100;
// A new stream's first blocks are held this long (of audio) while its heard
// times settle.
constexpr double kSettleMs = 400;

}  // namespace

// Only a device the model still shows with at least one input channel counts, so a sink's id, an
// unplugged mic or 0 all give nothing.
std::optional<DeviceView> ServerEngine::input(AudioObjectId id) const {
  if (!id) return std::nullopt;
  auto d = devices_.model().device(id);
  if (!d || d->inputChannels == 0) return std::nullopt;
  return d;
}

// The id is read under the lock, but the model is read outside it. A bound device wins; otherwise
// the default input is used, which is 0 when there is no server connection.
AudioObjectId ServerEngine::inUse() const {
  AudioObjectId bound;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bound = bound_;
  }
  if (bound) return bound;
  if (!devices_.conn()) return 0;
  return devices_.model().defaultInput();
}

// Only bus 0 exists; anything else, or no usable input, gives an all-zero format.
AudioFormat ServerEngine::inputFormat(uint32_t bus) {
  AudioObjectId id = inUse();
  auto d = input(id);
  if (bus != 0 || !d) return AudioFormat{0, 0, false};
  std::lock_guard<std::mutex> lock(mu_);
  return AudioFormat{clientRateFor(id, d->rate), d->inputChannels, false};
}

// A frame count of 0 means 4800-frame blocks. The partly filled block is dropped so that no block
// mixes the old size with the new.
void ServerEngine::installTap(uint32_t bus, uint32_t frames, TapBlock block) {
  if (bus != 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  block_ = std::make_shared<TapBlock>(std::move(block));
  frames_ = frames ? frames : 4800;
  pending_.reset();
}

void ServerEngine::removeTap(uint32_t bus) {
  if (bus != 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  block_.reset();
  pending_.reset();
}

// Input scope reports the device's own rate, and output scope the rate the client asked for.
// Example: a 48 kHz mic with 16 kHz set on output scope reads 48000 on input scope and 16000 on
// output scope.
Status ServerEngine::getProperty(uint32_t property, uint32_t scope, uint32_t element, void* data,
                                 uint32_t& size) {
  if (property == kAudioOutputUnitProperty_CurrentDevice) return put(inUse(), size, data);
  if (property != kAudioUnitProperty_StreamFormat || element != 1) return kInvalidValue;
  if (scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output) return kInvalidValue;
  AudioObjectId id = inUse();
  auto d = input(id);
  if (!d) return kBadDevice;
  double rate = d->rate;
  if (scope == kAudioUnitScope_Output) {
    std::lock_guard<std::mutex> lock(mu_);
    rate = clientRateFor(id, d->rate);
  }
  return put(streamDescription(AudioFormat{rate, d->inputChannels, false}), size, data);
}

Status ServerEngine::setProperty(uint32_t property, uint32_t scope, uint32_t element,
                                 const void* data, uint32_t size) {
  // Binding checks the id against the current model and refuses any device without input channels,
  // such as a sink.
  if (property == kAudioOutputUnitProperty_CurrentDevice) {
    if (size != 4 || !data) return kBadSize;
    AudioObjectId id;
    std::memcpy(&id, data, 4);
    devices_.conn();
    if (!input(id)) return kInvalidValue;
    std::lock_guard<std::mutex> lock(mu_);
    bound_ = id;
    return 0;
  }
  // The rate is stored together with the device it was set for, so `clientRateFor` can keep it
  // from applying to a different microphone bound later.
  if (property == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Output &&
      element == 1) {
    if (size != sizeof(AudioStreamBasicDescription) || !data) return kBadSize;
    AudioStreamBasicDescription desc;
    std::memcpy(&desc, data, sizeof desc);
    AudioObjectId id = inUse();
    // A NaN or non-positive rate fails this test, and so does having no input in use.
    if (!id || !(desc.sampleRate > 0)) return kInvalidValue;
    std::lock_guard<std::mutex> lock(mu_);
    clientRate_ = desc.sampleRate;
    clientFor_ = id;
    return 0;
  }
  return kInvalidValue;
}

bool ServerEngine::start(std::string& error) {
  auto c = devices_.conn();
  if (!c) {
    error = "no sound server";
    return false;
  }
  // Bumping the generation first makes any callback still in flight from the old stream a no-op;
  // the old stream is then destroyed outside the lock.
  std::unique_ptr<server::RecordStream> old;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return true;
    old = std::move(stream_);
    generation = ++generation_;
  }
  old.reset();
  AudioObjectId id = inUse();
  auto d = input(id);
  if (!d) {
    error = "no input device";
    return false;
  }
  server::StreamOptions o;
  o.source = d->uid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    o.rate = clientRateFor(id, d->rate);
  }
  o.channels = d->inputChannels;
  o.fragmentMs = kMicFragmentMs;
  o.name = "tavlo microphone";
  std::weak_ptr<ServerEngine> weak = weak_from_this();
  std::string why;
  auto stream = c->record(
      o,
      [weak, generation](const server::Chunk& chunk) {
        if (auto e = weak.lock()) e->onData(generation, chunk);
      },
      [weak, generation](const std::string&) {
        auto e = weak.lock();
        if (!e) return;
        {
          std::lock_guard<std::mutex> lock(e->mu_);
          // A stream that ends after being replaced or stopped must not stop its successor.
          if (generation != e->generation_) return;
        }
        e->configurationChanged();
      },
      &why);
  if (!stream) {
    error = "the microphone " + d->uid + " can't be recorded: " + why;
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // `stop` or `configurationChanged` ran while `record` was being called; the new stream is
  // dropped when it goes out of scope.
  if (generation != generation_) {
    error = "the engine was stopped while starting";
    return false;
  }
  stream_ = std::move(stream);
  streamDevice_ = id;
  streamRate_ = stream_->rate();
  streamChannels_ = stream_->channels();
  pending_.reset();
  held_.clear();
  originNs_.reset();
  // `sampleTime_` keeps counting across restarts, so the settle window is measured from where this
  // stream starts.
  settleFrom_ = sampleTime_;
  settling_ = true;
  prompt_ = c->prompt();
  running_ = true;
  return true;
}

void ServerEngine::stop() {
  std::unique_ptr<server::RecordStream> old;  // closed after the lock is released
  std::lock_guard<std::mutex> lock(mu_);
  running_ = false;
  ++generation_;
  old = std::move(stream_);
  pending_.reset();
  held_.clear();
  prompt_.reset();
}

// The stream has failed or its device has changed. The engine stops, and observers are told
// outside the lock, because they may call back into the engine.
void ServerEngine::configurationChanged() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    running_ = false;
    ++generation_;  // the stream stays until start or stop replaces it
    pending_.reset();
    held_.clear();
    prompt_.reset();
  }
  devices_.tellObservers(shared_from_this());
}

// Copies interleaved chunk frames into planar blocks, one block per `frames_` frames; a chunk may
// finish one block and start several more.
void ServerEngine::onData(uint64_t generation, const server::Chunk& chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_ || !running_ || !block_) return;
  uint32_t channels = streamChannels_;
  uint32_t done = 0;
  while (done < chunk.frames) {
    if (!pending_) {
      pending_ = PcmBuffer::make(AudioFormat{streamRate_, channels, false}, frames_);
      // If no block can be allocated, the rest of the chunk is lost.
      if (!pending_) return;
      pendingHeard_.reset();
      // A block's heard time is the chunk's time shifted by the frames of the chunk that came
      // before it. Example: chunk heard at 1.010 s, block starting 80 frames in at 16 kHz, gives
      // 1.015 s.
      if (chunk.heardNs) pendingHeard_ = *chunk.heardNs + int64_t(double(done) * 1e9 / streamRate_);
    }
    uint32_t at = pending_->frameLength();
    uint32_t n = std::min(chunk.frames - done, pending_->frameCapacity() - at);
    for (uint32_t ch = 0; ch < channels; ++ch) {
      float* dst = pending_->channel(ch) + at;
      for (uint32_t f = 0; f < n; ++f)
        dst[f] = chunk.data ? chunk.data[size_t(done + f) * chunk.channels + ch] : 0.0f;
    }
    pending_->setFrameLength(at + n);
    done += n;
    if (pending_->frameLength() == pending_->frameCapacity()) {
      // `at` is the block's first sample; `sampleTime_` moves past it before the block is handed
      // on.
      double at = sampleTime_;
      sampleTime_ += pending_->frameLength();
      auto full = std::move(pending_);
      if (!settling_) {
        hand(*full, at, pendingHeard_);
        continue;
      }
      if (pendingHeard_) {
        // Works back from this block's heard time to when the stream's first frame would have been
        // heard. The minimum is kept because lateness only ever adds. Example: block at frame 480,
        // heard 1.015 s at 16 kHz, gives 1.015 − 0.030 = 0.985 s.
        double origin = double(*pendingHeard_) - (at - settleFrom_) * 1e9 / streamRate_;
        originNs_ = originNs_ ? std::min(*originNs_, origin) : origin;
      }
      held_.push_back({std::move(full), at});
      // The hold ends once `kSettleMs` of audio has gathered: at 16 kHz that is 6400 frames, or 40
      // blocks of 160.
      if ((sampleTime_ - settleFrom_) * 1000 / streamRate_ >= kSettleMs) settle();
    }
  }
}

// Every held block gets the origin plus its offset, rounded to whole nanoseconds. With no heard
// time seen at all, the blocks carry only sample times.
void ServerEngine::settle() {
  settling_ = false;
  prompt_.reset();
  auto held = std::move(held_);
  held_.clear();
  for (auto& h : held) {
    std::optional<int64_t> heard;
    if (originNs_)
      heard = int64_t(std::llround(*originNs_ + (h.sampleTime - settleFrom_) * 1e9 / streamRate_));
    hand(*h.buffer, h.sampleTime, heard);
  }
}

void ServerEngine::hand(const PcmBuffer& buffer, double sampleTime,
                        std::optional<int64_t> heardNs) {
  AudioTimeStamp when;
  when.sampleTime = sampleTime;
  when.rateScalar = 1;
  when.flags = kAudioTimeStampSampleTimeValid;
  if (heardNs) {
    when.hostTime = uint64_t(*heardNs);
    when.flags |= kAudioTimeStampHostTimeValid;
  }
  // Called with our lock held, so a removed tap is never called again.
  (*block_)(buffer, when);
}

}  // namespace tavlo
