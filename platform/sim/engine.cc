/*
 * Simulates two input paths by scheduling repeating work on the state's queue: the engine's tap,
 * and the IO procs of aggregate devices. Each delivery renders the simulated sources into buffers
 * and hands them to a client block. Both paths use chain numbers. Starting a chain takes a fresh
 * number, and stop, removeTap, destruction or a configuration change bumps the number, so cycles
 * already queued see a mismatch and end. Due times are a fixed start plus whole blocks over the
 * pace, so rounding never builds up. Where both locks are taken, io comes before mu, and mu is
 * released before the client block runs.
 */
#include "platform/sim/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavlo {

using State = SimPlatform::State;

// SimEngine

SimEngine::~SimEngine() {
  std::lock_guard<std::recursive_mutex> io(st_->io);
  std::lock_guard<std::mutex> lock(st_->mu);
  // Ends the current chain in the same way stop() does; queued callbacks also find their weak
  // handle expired and do nothing.
  ++chain_;
}

bool SimEngine::start(std::string& error) {
  std::lock_guard<std::recursive_mutex> io(st_->io);
  std::unique_lock<std::mutex> lock(st_->mu);
  // A second start returns true at once, without consulting faults or the device.
  if (running_) return true;
  if (auto f = st_->faultFor(SimOp::engineStart)) {
    // With an empty fault text the message is built from the status, for example status -10 gives
    // "the engine failed to start (-10)".
    error = f->error.empty() ? "the engine failed to start (" + std::to_string(f->status) + ")"
                             : f->error;
    return false;
  }
  auto* d = inUseLocked();
  // A device with no input channels counts as no device at all.
  if (!d || d->spec.inputChannels == 0) {
    error = "no input device";
    return false;
  }
  running_ = true;
  ++st_->counters.enginesStarted;
  // A chain starts only when a tap is present; installTap starts it later if the tap comes after
  // start.
  if (tapBlock_) startChainLocked();
  return true;
}

void SimEngine::stop() {
  std::lock_guard<std::recursive_mutex> io(st_->io);
  std::lock_guard<std::mutex> lock(st_->mu);
  running_ = false;
  // Queued cycles still run, but they find the old chain number and stop without rescheduling.
  ++chain_;
}

bool SimEngine::isRunning() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return running_;
}

AudioFormat SimEngine::inputFormat(uint32_t bus) {
  std::lock_guard<std::mutex> lock(st_->mu);
  auto* d = inUseLocked();
  // Only bus 0 has input, and it is reported at the client rate rather than the hardware rate.
  if (bus != 0 || !d || d->spec.inputChannels == 0) return AudioFormat{0, 0, false};
  return AudioFormat{clientRateLocked(*d), d->spec.inputChannels, false};
}

void SimEngine::installTap(uint32_t bus, uint32_t frames, TapBlock block) {
  if (bus != 0) return;
  std::lock_guard<std::recursive_mutex> io(st_->io);
  std::lock_guard<std::mutex> lock(st_->mu);
  tapBlock_ = std::make_shared<TapBlock>(std::move(block));
  // A frame count of 0 falls back to 4800 frames a block.
  tapFrames_ = frames ? frames : 4800;
  // Reinstalling on a running engine starts a fresh chain counted from now, so the old chain's
  // cycles drop out.
  if (running_) startChainLocked();
}

void SimEngine::removeTap(uint32_t bus) {
  if (bus != 0) return;
  std::lock_guard<std::recursive_mutex> io(st_->io);
  std::lock_guard<std::mutex> lock(st_->mu);
  tapBlock_.reset();
  // The chain ends here; a later installTap on a running engine starts a new one.
  ++chain_;
}

Status SimEngine::getProperty(uint32_t property, uint32_t scope, uint32_t element, void* data,
                              uint32_t& size) {
  std::lock_guard<std::mutex> lock(st_->mu);
  // While following the default (bound_ 0), this reports the current default input's id.
  if (property == kAudioOutputUnitProperty_CurrentDevice)
    return put(bound_ ? bound_ : st_->defaultInput, size, data);
  if (property != kAudioUnitProperty_StreamFormat || element != 1) return kInvalidValue;
  if (size < sizeof(AudioStreamBasicDescription)) return kBadSize;
  auto* d = inUseLocked();
  if (!d) return kBadDevice;
  // The channel count is at least 1 even when the device has no input, so the description stays
  // well formed.
  AudioFormat f{0, d->spec.inputChannels ? d->spec.inputChannels : 1, false};
  // The input scope is the hardware side (the device's rate), and the output scope is what the tap
  // receives (the client rate).
  if (scope == kAudioUnitScope_Input)
    f.sampleRate = d->spec.rate;
  else if (scope == kAudioUnitScope_Output)
    f.sampleRate = clientRateLocked(*d);
  else
    return kInvalidValue;
  return put(streamDescription(f), size, data);
}

Status SimEngine::setProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data,
                              uint32_t size) {
  std::lock_guard<std::mutex> lock(st_->mu);
  if (property == kAudioOutputUnitProperty_CurrentDevice) {
    if (size != 4) return kBadSize;
    if (auto f = st_->faultFor(SimOp::bind)) return f->status;
    AudioObjectId id;
    std::memcpy(&id, data, 4);
    auto* d = st_->device(id);
    // Unknown devices and output-only devices are refused, and the binding stays as it was.
    if (!d || d->spec.inputChannels == 0) return kInvalidValue;
    // A running chain is not restarted here; its next cycle looks up the in-use device again and
    // renders from the newly bound one.
    bound_ = id;
    return 0;
  }
  if (property == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Output &&
      element == 1) {
    if (size != sizeof(AudioStreamBasicDescription)) return kBadSize;
    if (auto f = st_->faultFor(SimOp::rateSet)) return f->status;
    AudioStreamBasicDescription desc;
    std::memcpy(&desc, data, sizeof desc);
    auto* d = inUseLocked();
    // Writing the test as !(x > 0) also refuses NaN rates.
    if (!d || !(desc.sampleRate > 0)) return kInvalidValue;
    clientRate_ = desc.sampleRate;
    // The rate is kept with the device it was set for, and clientRateLocked ignores it once
    // another device is in use.
    clientFor_ = d->id;
    return 0;
  }
  return kInvalidValue;
}

void SimEngine::startChainLocked() {
  // Taking a new number makes every older queued cycle stale.
  uint64_t chain = ++chain_;
  double start = executor().now();
  scheduleLocked(chain, start, 0);
}

void SimEngine::scheduleLocked(uint64_t chain, double start, uint64_t cycle) {
  auto* d = inUseLocked();
  if (!d) return;
  double pace = paceLocked(*d);
  // Cycle n is due at start + (n+1)·frames/pace; with 4800 frames at a pace of 48000, cycle 0 is
  // due 0.1 s after start and cycle 1 at 0.2 s.
  double due = start + double((cycle + 1) * tapFrames_) / pace;
  std::weak_ptr<SimEngine> weak = self;
  std::weak_ptr<State> wst = st_;
  // The callbacks hold only weak handles, so a queued cycle keeps neither the engine nor the state
  // alive, and it runs only while both still exist.
  st_->q().after(due - executor().now(), [weak, wst, chain, start, cycle, pace] {
    auto engine = weak.lock();
    auto st = wst.lock();
    if (engine && st) engine->cycle(chain, start, cycle, pace);
  });
}

void SimEngine::cycle(uint64_t chain, double start, uint64_t n, double pace) {
  std::lock_guard<std::recursive_mutex> io(st_->io);
  std::unique_lock<std::mutex> lock(st_->mu);
  // Returning here without rescheduling is what ends the chain.
  if (chain != chain_ || !running_ || !tapBlock_) return;
  auto* d = inUseLocked();
  if (!d) return;
  double rate = clientRateLocked(*d);
  uint32_t channels = d->spec.inputChannels;
  SimSource source = d->spec.source;
  // A copy of the shared handle lets the block be called after unlocking, even if removeTap resets
  // tapBlock_ in the meantime.
  auto block = tapBlock_;
  uint32_t frames = tapFrames_;
  double t0 = start + double(n * frames) / pace;
  auto buf = PcmBuffer::make(AudioFormat{rate, channels, false}, frames);
  // If the buffer cannot be made, the chain keeps ticking and this cycle delivers nothing.
  if (buf) {
    buf->setFrameLength(frames);
    render(source, t0, rate, frames, buf->channel(0), 1, 1, false, pace);
    // Other channels carry the inverted signal, so a mix of all channels
    // would cancel out.
    for (uint32_t c = 1; c < channels; ++c)
      render(source, t0, rate, frames, buf->channel(c), 1, -1, false, pace);
  }
  // A new pace (the clock's skew changed) counts from where this cycle ends.
  if (paceLocked(*d) == pace)
    scheduleLocked(chain, start, n + 1);
  else
    scheduleLocked(chain, t0 + double(frames) / pace, 0);
  // Without mu the block may call engine methods; io is recursive and stays held, so methods that
  // also take io work on this thread.
  lock.unlock();
  if (buf) {
    AudioTimeStamp when;
    // Sample time counts frames since the chain's start or its last pace change; n = 3 with 4800
    // frames gives 14400.
    when.sampleTime = double(n * frames);
    when.hostTime = ticksAt(t0);
    when.rateScalar = 1;
    when.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    (*block)(*buf, when);
  }
}

// Aggregate devices

namespace {

// One cycle of an aggregate's IO proc. It checks that the aggregate, the proc and the chain are
// still current, schedules the next cycle, then delivers the main device's input buffer followed
// by the tap's buffers.
void ioCycle(const std::shared_ptr<State>& st, AudioObjectId agg, IOProcId proc, uint64_t chain,
             double start, uint64_t n, double rate, double pace, uint32_t frames) {
  std::lock_guard<std::recursive_mutex> io(st->io);
  std::unique_lock<std::mutex> lock(st->mu);
  auto a = st->aggregates.find(agg);
  if (a == st->aggregates.end()) return;
  auto p = a->second.procs.find(proc);
  // A stopped proc or a stale chain ends here without rescheduling.
  if (p == a->second.procs.end() || !p->second.running || p->second.chain != chain) return;
  double t0 = start + double(n * frames) / pace;
  // A new pace (the clock's skew changed) counts from where this cycle ends.
  if (double next = paceOf(*st, a->second.masterUid, rate); next == pace)
    scheduleIo(st, agg, proc, chain, start, n + 1, rate, pace, frames);
  else
    scheduleIo(st, agg, proc, chain, t0 + double(frames) / pace, 0, rate, next, frames);
  // The reschedule above has already happened, so a dead aggregate keeps ticking silently.
  if (a->second.dead) return;  // a device that is gone delivers nothing

  // The main device's own input stream first, then the tap's stream.
  std::vector<std::vector<float>> data;
  // The main stream is interleaved, frames × channels floats, and appears only when the master
  // device exists and has input.
  if (auto* d = st->deviceByUid(a->second.masterUid); d && d->spec.inputChannels > 0) {
    uint32_t ch = d->spec.inputChannels;
    data.emplace_back(size_t(frames) * ch, 0.0f);
    for (uint32_t c = 0; c < ch; ++c)
      render(d->spec.source, t0, rate, frames, data.back().data() + c, ch, 1, false, pace);
  }
  std::vector<float> mix(frames, 0.0f);
  // The mix sums every non-excluded process that plays a tone or a file; without a tap it stays
  // silent, but its buffers are still delivered.
  if (auto tap = st->model.tap(st->model.tapWithUuid(a->second.tapUuid))) {
    auto& ex = tap->excludedProcesses;
    for (auto& [id, proc] : st->processes) {
      if (std::find(ex.begin(), ex.end(), id) != ex.end()) continue;
      if (proc.plays.frequency > 0 || !proc.plays.file.empty())
        render(proc.plays, t0, rate, frames, mix.data(), 1, 1, true, pace);
    }
  }
  // The same mono mix fills every tap channel: either one interleaved buffer of ch channels, or ch
  // separate mono copies.
  uint32_t ch = st->tapChannels;
  if (st->tapInterleaved) {
    data.emplace_back(size_t(frames) * ch, 0.0f);
    for (uint32_t i = 0; i < frames; ++i)
      for (uint32_t c = 0; c < ch; ++c) data.back()[size_t(i) * ch + c] = mix[i];
  } else {
    for (uint32_t c = 0; c < ch; ++c) data.push_back(mix);
  }
  std::vector<AudioBuffer> list;
  // The main device's buffer comes first; with a 2-channel master and a 2-channel non-interleaved
  // tap, data holds 3 buffers and tapFirst is 1.
  size_t tapFirst = data.size() - (st->tapInterleaved ? 1 : ch);
  for (size_t i = 0; i < data.size(); ++i) {
    uint32_t channels =
        i < tapFirst ? uint32_t(data[i].size() / frames) : (st->tapInterleaved ? ch : 1);
    // The byte size is the float count times 4.
    list.push_back(AudioBuffer{channels, uint32_t(data[i].size() * 4), data[i].data()});
  }
  IOBlock block = p->second.block;
  bool hostValid = st->hostTimeValid;
  lock.unlock();
  AudioTimeStamp when;
  when.sampleTime = double(n * frames);
  // When host time is switched off, hostTime is 0 and its valid flag is left out.
  when.hostTime = hostValid ? ticksAt(t0) : 0;
  when.rateScalar = 1;
  when.flags = kAudioTimeStampSampleTimeValid | (hostValid ? kAudioTimeStampHostTimeValid : 0);
  // `data` and `list` live until this call returns, so the buffer pointers stay valid throughout
  // it.
  block(AudioBufferList(list), when);
}

}  // namespace

void scheduleIo(const std::shared_ptr<State>& st, AudioObjectId agg, IOProcId proc, uint64_t chain,
                double start, uint64_t cycle, double rate, double pace, uint32_t frames) {
  // The due time uses the same formula as the engine's scheduleLocked.
  double due = start + double((cycle + 1) * frames) / pace;
  std::weak_ptr<State> weak = st;
  st->q().after(due - executor().now(), [weak, agg, proc, chain, start, cycle, rate, pace, frames] {
    if (auto s = weak.lock()) ioCycle(s, agg, proc, chain, start, cycle, rate, pace, frames);
  });
}

double paceOf(State& st, const std::string& uid, double rate) {
  auto* d = st.deviceByUid(uid);
  // Frames per second of host time are the rate on the device's clock; an unknown uid leaves the
  // rate unchanged.
  return d ? rate * d->spec.clock() : rate;
}

}  // namespace tavlo
