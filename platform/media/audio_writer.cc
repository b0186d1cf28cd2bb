// AssetWriter on libfdk-aac (HE-AAC) and our own MPEG-4 writer.
//
// While writing, the file is a fragmented movie: an edit list that skips the
// encoder's priming, then a movie fragment every interval, each flushed and
// synced to disk, so a crash leaves every completed fragment readable. A
// clean finish copies the packets into an ordinary file beside it and
// renames that over the original. The copy reads the packets straight from
// the fragments, by what their track runs say, and writes the ordinary
// file's tables from them in a few streaming passes (mp4_write.h), so its
// memory does not grow with the recording's length.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/audio_file.h"
#include "platform/media/aac_encoder.h"
#include "platform/media/fragment_writer.h"
#include "platform/media/mp4_util.h"
#include "platform/media/mp4_write.h"

namespace tavlo {

namespace {

std::mutex faultsMu;
WriterFaults faults;

// Audio queued ahead of the encoder before the input reports busy.
constexpr double kQueueSeconds = 5.0;
// A producer waiting for room is woken once this much of a full queue has
// been encoded, not after every chunk: an offline copy, which always waits,
// would otherwise spend more on the two threads' wakeups than on its audio.
constexpr double kRefillSeconds = 0.5;

bool rateSupported(double rate) {
  return rate == 48000 || rate == 32000;
}

bool settingsSupported(const AudioSettings& s) {
  return s.formatID == kFormatHEAAC && s.channels == 1 && rateSupported(s.sampleRate) &&
         s.bitRate > 0 && s.bitRate <= 64000;
}

// What the fragmented file holds, as the writer noted it: where each
// fragment ends and how many packets it has written up to there. The
// packets' sizes and durations are read back from the fragments themselves.
struct PacketLog {
  std::vector<FragmentEnd> fragments;
  uint64_t packets = 0;

  uint64_t uncut() const { return packets - (fragments.empty() ? 0 : fragments.back().packets); }
};

// ".NAME.finishing", the copy a finish writes beside the track. Appended piece
// by piece: GCC 12 at -O3 warns falsely about "." + std::string.
std::string finishingName(const std::filesystem::path& path) {
  std::string name = ".";
  name += path.filename().native();
  name += ".finishing";
  return name;
}

void syncDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Float to 16-bit with rounding and clipping.
void toInt16(const float* in, size_t n, std::vector<int16_t>& out) {
  out.resize(n);
  for (size_t i = 0; i < n; ++i) {
    float v = in[i] * 32768.0f;
    v = v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v);
    out[i] = int16_t(std::lrintf(v));
  }
}

}  // namespace

void setWriterFaults(const WriterFaults& f) {
  std::lock_guard<std::mutex> lock(faultsMu);
  faults = f;
}

WriterFaults writerFaults() {
  std::lock_guard<std::mutex> lock(faultsMu);
  return faults;
}

// Samples queued for the writer thread: audio, or a run of silence.
struct Chunk {
  std::vector<float> samples;
  int64_t silence = 0;
  int64_t frames() const { return silence ? silence : int64_t(samples.size()); }
};

struct AssetWriter::Impl : std::enable_shared_from_this<AssetWriter::Impl> {
  explicit Impl(std::filesystem::path p) : path(std::move(p)) {}

  // Set up before writing starts; read-only afterwards.
  const std::filesystem::path path;
  MediaTime fragment = MediaTime::invalid();
  std::shared_ptr<AssetWriterInput> input;
  AudioSettings settings;
  double inputRate = 0;  // rate of the appended samples, fixed by the first

  mutable std::mutex mu;
  std::condition_variable wake;     // work for the writer thread
  std::condition_variable stopped;  // the writer thread has ended
  std::condition_variable taken;    // the queue shrank or writing ended
  std::deque<Chunk> queue;
  int64_t queuedFrames = 0;
  int64_t appendedFrames = 0;  // input frames accepted (the next expected position)
  WriterStatus status = WriterStatus::unknown;
  std::string error;
  bool finishRequested = false;
  bool cancelRequested = false;
  bool running = false;
  bool inputFinished = false;
  std::function<void()> completion;
  std::thread::id worker;

  // Writer thread only.
  AacEncoder encoder;
  FragmentWriter fragmented;
  Mp4Track stream;
  ConverterPtr resampler;
  std::vector<int16_t> pcm16;
  std::vector<float> floats;
  int64_t encodedIn = 0;  // samples handed to the encoder
  int64_t units = 0;      // access units produced
  int64_t nextCut = 0;    // core-rate time of the next fragment boundary
  PacketLog written;      // what the fragments hold
  bool closed = false;    // the fragmented file was closed whole

  bool start(std::string* err);
  void run();
  bool encodeChunk(const Chunk& chunk, std::string* err);
  bool encodeFloats(const float* data, size_t n, std::string* err);
  bool writeUnit(const uint8_t* data, int size, int32_t duration, std::string* err);
  bool cut(std::string* err);
  bool finishFile(std::string* err);
  void failWith(const std::string& why);
  void keepCompleteFragments();
  void stopThread();
};

void AssetWriter::Impl::failWith(const std::string& why) {
  std::lock_guard<std::mutex> lock(mu);
  if (status == WriterStatus::writing) {
    status = WriterStatus::failed;
    error = why;
  }
  taken.notify_all();
}

void AssetWriter::Impl::keepCompleteFragments() {
  fragmented.release();
  // A fragment cut short makes FFmpeg refuse the whole file: cut the file
  // back to its last complete fragment, which needs no room.
  int64_t keep = completeMp4Bytes(path);
  if (keep > 0) ::truncate(path.c_str(), keep);
}

bool AssetWriter::Impl::start(std::string* err) {
  int rate = int(settings.sampleRate);
  if (!encoder.open(rate, int(settings.bitRate), err)) return false;
  stream.timescale = rate / 2;  // SBR halves the core rate
  stream.bitRate = encoder.bitRate();
  // Unit k starts k frames in, less the encoder's delay, at the core rate.
  stream.priming = encoder.delay() / 2;
  stream.config = heAacConfig(rate, stream.timescale);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (err) *err = std::strerror(errno);
    return false;
  }
  fragmented.open(fd, stream);
  if (fragment.valid() && fragment.value > 0)
    nextCut = int64_t(std::llround(fragment.seconds() * stream.timescale));
  return true;
}

bool AssetWriter::Impl::writeUnit(const uint8_t* data, int size, int32_t duration,
                                  std::string* err) {
  // Unit k starts k frames in, less the encoder's delay, at the core rate.
  int64_t pts = (units * encoder.frameLength() - encoder.delay()) / 2;
  ++units;
  if (size > UINT16_MAX) {
    if (err) *err = "an HE-AAC access unit is larger than the format allows";
    return false;
  }
  fragmented.write(data, uint32_t(size), uint32_t(duration));
  ++written.packets;
  if (nextCut > 0 && pts + duration >= nextCut) {
    if (!cut(err)) return false;
    nextCut += int64_t(std::llround(fragment.seconds() * stream.timescale));
  }
  return true;
}

bool AssetWriter::Impl::cut(std::string* err) {
  if (!fragmented.cut(err)) return false;
  written.fragments.push_back({fragmented.bytesOnDisk(), written.packets});
  return true;
}

bool AssetWriter::Impl::encodeFloats(const float* data, size_t n, std::string* err) {
  if (n == 0) return true;
  toInt16(data, n, pcm16);
  encodedIn += int64_t(n);
  bool ok = true;
  bool encoded = encoder.encode(pcm16.data(), int(n), [&](const uint8_t* au, int size) {
    if (ok) ok = writeUnit(au, size, int32_t(encoder.frameLength() / 2), err);
  });
  if (!encoded && ok) {
    if (err) *err = "HE-AAC encoding failed";
    return false;
  }
  return ok;
}

bool AssetWriter::Impl::encodeChunk(const Chunk& chunk, std::string* err) {
  const float* data = chunk.samples.data();
  std::vector<float> zeros;
  int64_t frames = chunk.frames();
  if (chunk.silence) {
    zeros.assign(size_t(std::min<int64_t>(frames, 48000)), 0.0f);
  }
  for (int64_t at = 0; at < frames;) {
    size_t n = chunk.silence ? size_t(std::min<int64_t>(frames - at, int64_t(zeros.size())))
                             : size_t(frames);
    const float* piece = chunk.silence ? zeros.data() : data;
    at += int64_t(n);
    if (!resampler) {
      if (!encodeFloats(piece, n, err)) return false;
      continue;
    }
    PcmBuffer in(AudioFormat{inputRate, 1, false}, uint32_t(n));
    std::memcpy(in.channel(0), piece, n * sizeof(float));
    in.setFrameLength(uint32_t(n));
    uint32_t cap = uint32_t(double(n) * settings.sampleRate / inputRate) + 256;
    PcmBuffer out(AudioFormat{settings.sampleRate, 1, false}, cap);
    bool given = false;
    for (;;) {
      ConvertStatus st = resampler->convert(
          out,
          [&](InputStatus& s) -> const PcmBuffer* {
            if (given) {
              s = InputStatus::noDataNow;
              return nullptr;
            }
            given = true;
            s = InputStatus::haveData;
            return &in;
          },
          err);
      if (st == ConvertStatus::error) return false;
      if (!encodeFloats(out.channel(0), out.frameLength(), err)) return false;
      if (st != ConvertStatus::haveData) break;
    }
  }
  return true;
}

bool AssetWriter::Impl::finishFile(std::string* err) {
  // Drain the resampler, then the encoder.
  if (resampler) {
    PcmBuffer out(AudioFormat{settings.sampleRate, 1, false}, 4096);
    for (;;) {
      ConvertStatus st = resampler->convert(
          out,
          [](InputStatus& s) -> const PcmBuffer* {
            s = InputStatus::endOfStream;
            return nullptr;
          },
          err);
      if (st == ConvertStatus::error) return false;
      if (!encodeFloats(out.channel(0), out.frameLength(), err)) return false;
      if (st != ConvertStatus::haveData) break;
    }
  }
  // Units that start after the end of the input are dropped; the last one
  // lasts only as long as the input does.
  bool ok = true;
  const int64_t end = encodedIn;
  bool drained = encoder.encode(nullptr, -1, [&](const uint8_t* au, int size) {
    if (!ok) return;
    int64_t start = units * encoder.frameLength() - encoder.delay();
    if (start >= end) {
      ++units;
      return;
    }
    int64_t left = std::min<int64_t>(encoder.frameLength(), end - start);
    ok = writeUnit(au, size, int32_t((left + 1) / 2), err);
  });
  if (!ok) return false;
  if (!drained) {
    if (err) *err = "HE-AAC encoding failed";
    return false;
  }
  if (written.packets == 0) {
    if (err) *err = "no audio was written";
    return false;
  }
  // The last packets go into a fragment of their own, so every packet's
  // fragment end is known.
  if (written.uncut() > 0 && !cut(err)) return false;
  fragmented.release();
  closed = true;
  // Remux into an ordinary file and put it in place in one rename.
  std::filesystem::path tmp = path.parent_path() / finishingName(path);
  if (!writeOrdinaryMp4(path, tmp, stream, written.fragments, written.packets, err)) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    if (err) *err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  syncDirectory(path.parent_path());
  return true;
}

void AssetWriter::Impl::run() {
  for (;;) {
    Chunk chunk;
    bool finishing = false;
    {
      std::unique_lock<std::mutex> lock(mu);
      wake.wait(lock, [&] { return cancelRequested || !queue.empty() || finishRequested; });
      if (cancelRequested) break;
      if (!queue.empty()) {
        chunk = std::move(queue.front());
        queue.pop_front();
      } else {
        finishing = true;
      }
    }
    std::string err;
    if (finishing) {
      bool writing;
      {
        std::lock_guard<std::mutex> lock(mu);
        writing = status == WriterStatus::writing;
      }
      bool ok = writing && finishFile(&err);
      if (writing && !ok) {
        keepCompleteFragments();
        err = closed ? "can't write the ordinary copy of " + path.string() + " (" + err +
                           "): the fragmented file stays in place"
                     : "can't finish " + path.string() + " (" + err +
                           "): the fragmented file stays, up to its last complete fragment";
      }
      std::function<void()> done;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (status == WriterStatus::writing) {
          status = ok ? WriterStatus::completed : WriterStatus::failed;
          if (!ok) error = err;
        }
        done = std::move(completion);
        completion = nullptr;
      }
      fragmented.release();
      if (done) done();
      break;
    }
    bool writing;
    {
      std::lock_guard<std::mutex> lock(mu);
      writing = status == WriterStatus::writing;
    }
    // After a failure the queue is only drained: the file is closed.
    bool ok = !writing || encodeChunk(chunk, &err);
    {
      std::lock_guard<std::mutex> lock(mu);
      queuedFrames -= chunk.frames();
      double rate = inputRate > 0 ? inputRate : 48000;
      if (double(queuedFrames) <= (kQueueSeconds - kRefillSeconds) * rate) taken.notify_all();
    }
    if (!ok) {
      failWith(err);
      keepCompleteFragments();
    }
  }
  fragmented.release();
  // A finish that a cancel overtook still reports, so nobody waits forever.
  std::function<void()> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    done = std::move(completion);
    completion = nullptr;
  }
  if (done) done();
  std::lock_guard<std::mutex> lock(mu);
  running = false;
  stopped.notify_all();
  taken.notify_all();
}

void AssetWriter::Impl::stopThread() {
  std::unique_lock<std::mutex> lock(mu);
  if (!running) return;
  cancelRequested = true;
  if (status == WriterStatus::writing) status = WriterStatus::cancelled;
  wake.notify_all();
  if (worker == std::this_thread::get_id()) return;
  stopped.wait(lock, [&] { return !running; });
}

AssetWriter::AssetWriter(std::filesystem::path path)
    : impl_(std::make_shared<Impl>(std::move(path))) {}

AssetWriter::~AssetWriter() {
  // Dropped while writing: stop where it is, as a crash would.
  impl_->stopThread();
}

AssetWriterPtr AssetWriter::make(const std::filesystem::path& path, std::string* error) {
  std::error_code ec;
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  if (path.filename().empty() || std::filesystem::is_directory(path, ec)) {
    if (error) *error = "not a file path";
    return nullptr;
  }
  // Never over an existing file: the caller deletes what it means to replace.
  if (std::filesystem::exists(path, ec) || std::filesystem::is_symlink(path, ec)) {
    if (error) *error = std::strerror(EEXIST);
    return nullptr;
  }
  if (::access(parent.c_str(), W_OK | X_OK) != 0) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  return AssetWriterPtr(new AssetWriter(path));
}

const std::filesystem::path& AssetWriter::path() const {
  return impl_->path;
}

void AssetWriter::setFragmentInterval(MediaTime interval) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->status == WriterStatus::unknown) impl_->fragment = interval;
}

MediaTime AssetWriter::fragmentInterval() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->fragment;
}

void AssetWriter::setOptimizeForNetwork(bool) {
  // The movie header goes at the end of a finished file either way.
}

bool AssetWriter::canApply(const AudioSettings& settings) const {
  if (settings.sampleRate == 48000 && writerFaults().refuse48000) return false;
  return settingsSupported(settings);
}

bool AssetWriter::canAdd(const AssetWriterInput& input) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->status == WriterStatus::unknown && !impl_->input && canApply(input.settings());
}

void AssetWriter::add(std::shared_ptr<AssetWriterInput> input) {
  if (!input || !canAdd(*input)) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  input->writer_ = impl_;
  impl_->settings = input->settings();
  impl_->input = std::move(input);
}

bool AssetWriter::startWriting() {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.status != WriterStatus::unknown) return false;
    if (!d.input) {
      d.status = WriterStatus::failed;
      d.error = "no input to write";
      return false;
    }
  }
  std::string err;
  bool ok = d.start(&err);
  if (ok && d.settings.sampleRate == 48000 && writerFaults().failStart48000) {
    ok = false;
    err = "the encoder was told to refuse 48000 Hz";
  }
  std::lock_guard<std::mutex> lock(d.mu);
  if (!ok) {
    d.fragmented.release();
    d.status = WriterStatus::failed;
    d.error = err;
    return false;
  }
  d.status = WriterStatus::writing;
  d.running = true;
  // The thread keeps the writer's state alive until it ends, and is waited
  // for through `running`, so a process may exit with it unjoined.
  std::thread thread([self = d.shared_from_this()] { self->run(); });
  d.worker = thread.get_id();
  thread.detach();
  return true;
}

void AssetWriter::startSession(MediaTime) {
  // Sessions start at time zero; sample times place the audio.
}

WriterStatus AssetWriter::status() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->status;
}

std::string AssetWriter::errorDescription() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->error;
}

void AssetWriter::finish(std::function<void()> completion) {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.status == WriterStatus::writing && d.running && !d.finishRequested) {
      d.finishRequested = true;
      d.completion = std::move(completion);
      d.wake.notify_all();
      return;
    }
  }
  if (completion) completion();
}

void AssetWriter::cancel() {
  Impl& d = *impl_;
  d.stopThread();
  std::lock_guard<std::mutex> lock(d.mu);
  if (d.status == WriterStatus::writing || d.status == WriterStatus::unknown)
    d.status = WriterStatus::cancelled;
  d.queue.clear();
  d.queuedFrames = 0;
}

AssetWriterInputPtr AssetWriterInput::make(const AudioSettings& settings) {
  if (!settingsSupported(settings)) return nullptr;
  return std::make_shared<AssetWriterInput>(settings);
}

namespace {

// Whether the writer takes more input, with its lock held.
bool takesInput(const AssetWriter::Impl& w) {
  if (w.status != WriterStatus::writing || w.finishRequested || w.inputFinished) return false;
  double rate = w.inputRate > 0 ? w.inputRate : 48000;
  return double(w.queuedFrames) < kQueueSeconds * rate;
}

}  // namespace

bool AssetWriterInput::readyForMoreData() const {
  auto w = writer_.lock();
  if (!w || writerFaults().busy) return false;
  std::lock_guard<std::mutex> lock(w->mu);
  return takesInput(*w);
}

bool AssetWriterInput::waitUntilReady(double seconds) const {
  auto w = writer_.lock();
  if (!w) return false;
  std::unique_lock<std::mutex> lock(w->mu);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // A busy fault holds the input shut for the whole wait, as a writer that
  // never drains would.
  w->taken.wait_until(lock, until, [&] {
    return (takesInput(*w) && !writerFaults().busy) || w->status != WriterStatus::writing ||
           w->finishRequested || w->inputFinished;
  });
  return takesInput(*w) && !writerFaults().busy;
}

bool AssetWriterInput::append(const SampleBuffer& buffer) {
  auto w = writer_.lock();
  if (!w || !buffer.hasData() || buffer.numSamples() <= 0) return false;
  const AudioFormat& f = buffer.format();
  if (f.channels != 1 || !readyForMoreData()) return false;
  std::lock_guard<std::mutex> lock(w->mu);
  if (w->inputRate == 0) {
    if (f.sampleRate != w->settings.sampleRate) {
      w->resampler = Converter::make(AudioFormat{f.sampleRate, 1, false},
                                     AudioFormat{w->settings.sampleRate, 1, false});
      if (!w->resampler) return false;
    }
    w->inputRate = f.sampleRate;
  } else if (f.sampleRate != w->inputRate) {
    return false;
  }
  // Place by presentation time: a forward gap becomes silence; audio that
  // would overlap what was already written is refused.
  MediaTime pts = buffer.presentationTime();
  if (pts.valid()) {
    int64_t at = int64_t(std::llround(pts.seconds() * w->inputRate));
    if (at < w->appendedFrames) return false;
    if (at > w->appendedFrames) {
      Chunk gap;
      gap.silence = at - w->appendedFrames;
      w->queuedFrames += gap.silence;
      w->appendedFrames = at;
      w->queue.push_back(std::move(gap));
    }
  }
  Chunk chunk;
  const float* src = buffer.data()->channel(0);
  chunk.samples.assign(src, src + buffer.numSamples());
  w->queuedFrames += buffer.numSamples();
  w->appendedFrames += buffer.numSamples();
  w->queue.push_back(std::move(chunk));
  w->wake.notify_all();
  return true;
}

void AssetWriterInput::markFinished() {
  auto w = writer_.lock();
  if (!w) return;
  std::lock_guard<std::mutex> lock(w->mu);
  w->inputFinished = true;
}

}  // namespace tavlo
