/*
 * Turns one source's PCM buffers into an HE-AAC file and a stream of 16 kHz pcm events on a shared
 * timeline. Each buffer is converted twice: to mono 48 kHz for the writer, whose sample count
 * `pts_` is the file's clock, and to mono 16 kHz, which is queued in `pending_` and sent 100 ms at
 * a time. The first buffer, and the first after a gap or `resync`, anchors `baseMs_` at its heard
 * time, and the file is padded with silence up to that point. While heard times keep coming,
 * `drift_` compares them with the converters' output and, once engaged, sets both converters' rate
 * factors. `openWriter` must succeed before anything is written, and `finish` closes the file
 * asynchronously under `group`.
 */
#include "track/track.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/channel.h"
#include "base/process.h"
#include "platform/audio_file.h"
#include "track/convert.h"

namespace tavlo {

namespace {

constexpr double kGapMs = 250;            // a longer jump in heard times re-anchors
constexpr int64_t kSilenceFrames = 4800;  // silence is written 100 ms at a time
constexpr int64_t kPcmSamples = 1600;     // one pcm event: 100 ms at 16 kHz

// The error_code overload reports failure instead of throwing, so a missing file is not an error.
void removeFile(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

// For example, rounded(0.66667, 3) gives 0.667.
double rounded(double x, int places) {
  double scale = std::pow(10.0, places);
  return std::round(x * scale) / scale;
}

TrackPtr Track::inDirectory(Process& process, const std::string& name,
                            const std::filesystem::path& dir) {
  int64_t part = process.part;
  // Only part 0 is fresh, so only its file is deleted before writing; a later part gets its own
  // name, e.g. "me.2.m4a".
  std::string file = part != 0 ? name + "." + std::to_string(part) + ".m4a" : name + ".m4a";
  return std::make_shared<Track>(process, name, dir / file, part == 0);
}

TrackPtr Track::forFile(Process& process, const std::string& name,
                        const std::filesystem::path& file) {
  return std::make_shared<Track>(process, name, file, true);
}

Track::Track(Process& process, std::string name, std::filesystem::path url, bool fresh)
    : name(std::move(name)), url(std::move(url)), fresh(fresh), process_(process) {}

Track::~Track() = default;

void Track::openWriter() {
  if (fresh) removeFile(url);
  // 48 kHz is tried first, then 32 kHz; a writer that cannot even be made ends the attempt at
  // once.
  for (double rate : {48000.0, 32000.0}) {
    std::string error;
    auto writer = AssetWriter::make(url, &error);
    if (!writer) {
      log("can't write " + url.string());
      return;
    }
    writer->setFragmentInterval(MediaTime{5, 1});
    writer->setOptimizeForNetwork(false);
    AudioSettings settings;
    settings.formatID = kFormatHEAAC;
    settings.sampleRate = rate;
    settings.channels = 1;
    settings.bitRate = 16000;
    if (!writer->canApply(settings)) continue;
    auto input = AssetWriterInput::make(settings);
    if (!input) continue;
    input->setRealTime(true);
    if (!writer->canAdd(*input)) continue;
    writer->add(input);
    if (writer->startWriting()) {
      writer->startSession(MediaTime::zero());
      writer_ = std::move(writer);
      input_ = std::move(input);
      return;
    }
    log("can't start HE-AAC at " + std::to_string(int64_t(rate)) + ": " +
        writer->errorDescription());
    // The partly started file is removed before the next rate is tried.
    removeFile(url);
  }
  log("can't start HE-AAC audio for " + url.string());
}

void Track::append(const PcmBuffer& buffer, std::optional<double> heardMs,
                   std::optional<double> clockMs, std::optional<double> arrivedMs) {
  const AudioFormat& format = buffer.format();
  const double rate = format.sampleRate;
  const double frames = buffer.frameLength();

  if (heardMs) {
    // A jump of more than 250 ms sends the queued 16 kHz samples under the old anchor before the
    // anchor is dropped.
    if (lastHeardEnd_ && *heardMs - *lastHeardEnd_ > kGapMs) {
      emit(int64_t(pending_.size()));
      baseMs_.reset();
    }
    // For example, 960 frames at 48 kHz heard at 1000 ms end at 1020 ms.
    lastHeardEnd_ = *heardMs + frames / rate * 1000.0;
  }

  // A new capture rate (or layout) gets new converters; the first buffer
  // always does.
  if (rate != srcRate_ || !(format == srcFormat_)) {
    srcRate_ = rate;
    srcFormat_ = format;
    conv16_ = Converter::make(format, mono16);
    conv48_ = Converter::make(format, mono48);
  }

  if (!baseMs_) {
    // Placed by the server's clock where the source gives one: a new
    // stream's first block can reach us long after it was heard.
    std::optional<double> heard = heardMs ? heardMs : clockMs;
    double start = heard ? *heard : arrivedMs.value_or(nowMs(process_)) - frames / rate * 1000.0;
    // A base of 1500 ms pads the file to 72000 frames, written as 15 silent buffers of 4800.
    baseMs_ = start >= 0 ? start : 0.0;  // NaN fails the test too
    // The pcm count restarts with each anchor, so the timestamps `emit` computes are measured from
    // the new base.
    sentSince_ = 0;
    padTo(int64_t(*baseMs_ * 48.0));
    drift_.restart();
  }

  // Without a heard or clock time, drift is not followed for this buffer.
  if (auto heard = heardMs ? heardMs : clockMs) follow(*heard, frames / rate * 1000.0);

  if (conv48_) {
    if (auto out = convert(*conv48_, buffer)) {
      made48_ += out->frameLength();
      write(*out);
    }
  }
  if (conv16_) tap(buffer);
}

void Track::follow(double heardMs, double ms) {
  // Where this buffer's first frame will come out of each converter.
  auto at = [](const std::shared_ptr<Converter>& conv, int64_t made, double perMs) {
    // The output position, in ms, at which this buffer's first frame will appear: frames already
    // produced plus those the converter still holds, divided by frames per ms.
    return (double(made) + (conv ? conv->heldFrames() : 0.0)) / perMs;
  };
  drift_.hear(heardMs, ms, {at(conv48_, made48_, 48), at(conv16_, made16_, 16)});
  if (!drift_.engaged()) return;
  if (!followed_) {
    followed_ = true;
    char ppm[32];
    std::snprintf(ppm, sizeof ppm, "%+.0f", drift_.ppm());
    log(name + ": the device clock runs " + ppm + " ppm off the host clock: following the host");
  }
  // Index 0 of the fit belongs to the 48 kHz converter and index 1 to the 16 kHz one, matching the
  // order passed to `hear`.
  if (conv48_ && conv48_->rateFactor() != drift_.factor(0))
    conv48_->setRateFactor(drift_.factor(0));
  if (conv16_ && conv16_->rateFactor() != drift_.factor(1))
    conv16_->setRateFactor(drift_.factor(1));
}

void Track::write(const PcmBuffer& buffer) {
  if (!input_ || !writer_) return;
  const uint32_t frames = buffer.frameLength();
  WriterStatus status = writer_->status();
  if (status == WriterStatus::failed) writeFailed();
  // `pts_` advances only on a successful append, so a dropped or refused buffer leaves no gap in
  // the file's timeline.
  if (status != WriterStatus::writing || frames == 0) return;
  auto sample =
      SampleBuffer::make(buffer.format(), frames, MediaTime{1, 48000}, MediaTime{pts_, 48000});
  if (!sample || !sample->attach(buffer)) return;
  // A busy writer gets up to 1 s before the buffer is dropped; one that
  // failed meanwhile is not waited for.
  if (input_->waitUntilReady(1.0) && input_->append(*sample)) {
    pts_ += frames;
    return;
  }
  if (writer_->status() == WriterStatus::failed) {
    writeFailed();
    return;
  }
  log(name + ": writer busy, dropped " + std::to_string(frames) + " samples");
}

void Track::padTo(int64_t frames) {
  while (pts_ < frames) {
    int64_t n = std::min(frames - pts_, kSilenceFrames);
    auto silence = PcmBuffer::make(mono48, uint32_t(n));
    if (!silence) return;
    silence->setFrameLength(uint32_t(n));  // PcmBuffer starts zeroed
    int64_t before = pts_;
    write(*silence);
    // A write that did not advance `pts_` would repeat forever, so padding stops there.
    if (pts_ == before) return;
  }
}

void Track::resync() {
  flushPending();
  baseMs_.reset();
}

void Track::finish(const GroupPtr& group) {
  flushPending();
  // The figure logged when following began came from the first seconds;
  // this one from the last minute, once the fit has settled.
  if (followed_) {
    char ppm[32];
    std::snprintf(ppm, sizeof ppm, "%+.0f", drift_.ppm());
    log(name + ": the device clock ran " + ppm + " ppm off the host clock over the last minute");
  }
  if (writer_ && writer_->status() == WriterStatus::failed) writeFailed();
  if (!writer_ || !input_ || writer_->status() != WriterStatus::writing) return;
  // With no samples written, the writer is cancelled and the empty file removed.
  if (pts_ == 0) {
    writer_->cancel();
    removeFile(url);
    return;
  }
  input_->markFinished();
  group->enter();
  // The completion handler holds its own reference to the writer so it stays alive until the
  // handler runs.
  auto writer = writer_;
  // Setting this before `finish` keeps `writeFailed` from reporting the same failure that the
  // completion handler reports.
  failed_ = true;  // from here on the completion reports
  writer_->finish([writer, group, name = name, onFailed = onWriteFailed_] {
    if (writer->status() != WriterStatus::completed) {
      std::string error = writer->errorDescription();
      log(name + ": " + (error.empty() ? std::string("not finished") : error));
      if (writer->status() == WriterStatus::failed && onFailed) onFailed();
    }
    group->leave();
  });
}

void Track::writeFailed() {
  // A failure is logged and reported at most once per track.
  if (failed_) return;
  failed_ = true;
  log(name + ": can't write " + url.string() + ": " + writer_->errorDescription());
  if (onWriteFailed_) onWriteFailed_();
}

void Track::cancel() {
  if (writer_) writer_->cancel();
  removeFile(url);
}

bool Track::writerCompleted() const {
  return writer_ && writer_->status() == WriterStatus::completed;
}

bool Track::hasWriter() const {
  return writer_ != nullptr;
}

bool Track::writing() const {
  return writer_ && writer_->status() == WriterStatus::writing;
}

bool Track::readyForMoreData() const {
  return input_ && input_->readyForMoreData();
}

bool Track::waitUntilReady(double seconds) const {
  return input_ && input_->waitUntilReady(seconds);
}

double Track::fragmentSeconds() const {
  if (!writer_) return 0;
  double s = writer_->fragmentInterval().seconds();
  return std::isfinite(s) ? s : 0;
}

void Track::tap(const PcmBuffer& buffer) {
  auto out = convert(*conv16_, buffer);
  if (!out || out->frameLength() == 0) return;
  const uint32_t n = out->frameLength();
  made16_ += n;
  if (onPcm16_)
    onPcm16_(*out, baseMs_.value_or(0) + double(sentSince_ + int64_t(pending_.size())) / 16.0);
  const float* samples = out->channel(0);
  pending_.insert(pending_.end(), samples, samples + n);
  for (uint32_t i = 0; i < n; ++i) {
    float sq = samples[i] * samples[i];
    sumSq_ += double(sq);
  }
  count_ += n;
  while (int64_t(pending_.size()) >= kPcmSamples) emit(kPcmSamples);
}

void Track::emit(int64_t n) {
  if (n <= 0 || !baseMs_) return;
  // A request for more than is queued sends only what is queued.
  n = std::min<int64_t>(n, int64_t(pending_.size()));
  std::vector<float> samples(pending_.begin(), pending_.begin() + n);
  pending_.erase(pending_.begin(), pending_.begin() + n);
  int64_t before = sentSince_;
  // The count advances even without a stream, so timestamps stay aligned when one is attached
  // later.
  sentSince_ += n;
  if (!stream_) return;
  double ms = *baseMs_ + process_.startOffsetMs + double(before) / 16.0;
  Event event = {{"t", "pcm"}, {"track", name}, {"ms", int64_t(std::round(ms))}, {"n", n}};
  send(process_, event, samples);
}

double Track::level() {
  double result = 0;
  if (count_ > 0) {
    double rms = std::sqrt(sumSq_ / double(count_));
    // The RMS in dB is mapped from -60..0 to 0..1: an RMS of 0.1 is -20 dB, giving 40/60, which
    // rounds to 0.667. Anything at or below -60 dB gives 0.
    double x = (20.0 * std::log10(rms + 0.000000001) + 60.0) / 60.0;
    result = (x < 0 || std::isnan(x)) ? 0.0 : rounded(std::min(x, 1.0), 3);
  }
  // Reading the level resets the sums, so each call covers only the samples since the previous
  // call.
  sumSq_ = 0;
  count_ = 0;
  return result;
}

}  // namespace tavlo
