/*
 * Turns live audio into speech events. start builds an analyzer, its input stream and a background
 * task that reads the transcriber's results. feed converts each buffer to the analyzer's format,
 * places it on a SpeechClock and yields it. finish ends the input, finalises the analyzer and
 * waits for the task. When the result stream ends with an error, the task calls again through a
 * weak reference, which closes the input under the lock and runs start afresh.
 */
#include "speech/live_speech.h"

#include <cmath>

#include "base/process.h"
#include "platform/dispatch.h"
#include "track/convert.h"

namespace tavlo {

// The task that turns one transcriber's results into events. Cancelling it
// stops it once the results already delivered are sent.
class ResultsTask {
 public:
  void cancel() {
    handle->cancel();
    results->cancel();
  }
  // done is signalled only as the task body's last step, after the read loop has left.
  void wait() { done.wait(); }

  TaskHandlePtr handle;
  std::shared_ptr<ResultStream> results;
  Semaphore done;
};

namespace {

// Length of the UTF-8 white space or line break at `s[i]`, or 0.
size_t spaceAt(const std::string& s, size_t i) {
  unsigned char c = (unsigned char)s[i];
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // byte() gives 0 past the end of s, so a multi-byte sequence cut off by the end never matches;
  // only the exact sequences listed count.
  auto byte = [&](size_t k) { return i + k < s.size() ? (unsigned char)s[i + k] : 0; };
  if (c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (c == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;
  if (c == 0xe2 && byte(1) == 0x80 &&
      ((byte(2) >= 0x80 && byte(2) <= 0x8a) || byte(2) == 0xa8 || byte(2) == 0xa9 ||
       byte(2) == 0xaf))
    return 3;
  if (c == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;
  if (c == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

// b skips leading spaces. e then ends at the last byte of the last non-space character,
// continuation bytes included, so trailing spaces of any width are cut. A string of spaces only
// leaves e at b and yields an empty string.
std::string trimmed(const std::string& s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceAt(s, b);
    if (!n) break;
    b += n;
  }
  // Scan forward so multi-byte spaces at the end are found whole.
  size_t e = b, i = b;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n) {
      i += n;
    } else {
      i += 1;
      while (i < s.size() && ((unsigned char)s[i] & 0xc0) == 0x80) ++i;
      e = i;
    }
  }
  return s.substr(b, e - b);
}

// Whole milliseconds, halves away from zero; integers in JSON when they fit.
nlohmann::json msOf(double seconds) {
  // 9e15 is below 2^53, where every integer is exact in a double, so the cast loses nothing; for
  // example, 1.2345 s gives 1234.5, which rounds to 1235.
  double ms = std::round(seconds * 1000);
  if (std::isfinite(ms) && std::fabs(ms) < 9e15) return int64_t(ms);
  return ms;
}

std::shared_ptr<ResultsTask> startResults(Process& process, std::weak_ptr<LiveSpeech> owner,
                                          std::shared_ptr<SpeechTranscriber> module,
                                          std::string track) {
  auto task = std::make_shared<ResultsTask>();
  task->results = module->results;
  // module is captured so the transcriber lives as long as the loop. owner is weak, so the task
  // never keeps its LiveSpeech alive, and again runs only while it still exists. A result that
  // trims to empty sends nothing. Anything other than a result ends the loop, and only an error
  // triggers a restart.
  task->handle = startTask([&process, task, owner, module, track](TaskHandle&) {
    for (;;) {
      auto next = module->results->next();
      if (next.result) {
        if (auto event = speechEvent(track, *next.result)) send(process, *event);
        continue;
      }
      if (next.error) {
        log("speech " + track + " stopped: " + *next.error);
        if (auto self = owner.lock()) self->again();
      }
      break;
    }
    task->done.signal();
  });
  return task;
}

bool isMono16(const AudioFormat& f) {
  return f.sampleRate == 16000 && f.channels == 1;
}

// Interleaved or mono data is copied in one run of frames × channels samples, otherwise channel by
// channel; the analyzer gets this copy, not the caller's buffer.
PcmBufferPtr copyOf(const PcmBuffer& buffer) {
  auto copy = std::make_shared<PcmBuffer>(buffer.format(), buffer.frameLength());
  size_t samples = size_t(buffer.frameLength()) * buffer.format().channels;
  if (buffer.format().interleaved || buffer.format().channels == 1) {
    std::copy_n(buffer.interleavedData(), samples, copy->interleavedData());
  } else {
    for (uint32_t ch = 0; ch < buffer.format().channels; ++ch)
      std::copy_n(buffer.channel(ch), buffer.frameLength(), copy->channel(ch));
  }
  copy->setFrameLength(buffer.frameLength());
  return copy;
}

}  // namespace

// Runs without a time range are left out of words; text is result.text() trimmed, whichever runs
// are kept.
std::optional<Event> speechEvent(const std::string& track, const TranscriptResult& result) {
  std::string text = trimmed(result.text());
  if (text.empty()) return std::nullopt;
  Event words = Event::array();
  for (const auto& run : result.runs) {
    if (!run.range) continue;
    words.push_back({{"text", run.text},
                     {"startMs", msOf(run.range->start.seconds())},
                     {"endMs", msOf(run.range->endSeconds())}});
  }
  return Event{{"t", "speech"},
               {"track", track},
               {"final", result.isFinal},
               {"startMs", msOf(result.range.start.seconds())},
               {"endMs", msOf(result.range.endSeconds())},
               {"text", text},
               {"words", words}};
}

LiveSpeech::LiveSpeech(Process& process, std::string track, Locale locale,
                       SpeechFramework* framework)
    : track(std::move(track)),
      locale(std::move(locale)),
      process_(process),
      framework_(framework) {}

LiveSpeech::~LiveSpeech() = default;

bool LiveSpeech::start() {
  if (!framework_) return false;
  auto module = framework_->transcriber(locale);
  auto analyzer = framework_->analyzer(module);
  auto format = framework_->bestAudioFormat(*module);
  if (!format) {
    log("speech: no audio format");
    return false;
  }
  auto stream = std::make_shared<InputStream>();
  auto writer = std::make_shared<InputWriter>(stream);
  auto task = startResults(process_, weak_from_this(), module, track);
  std::string error;
  if (!analyzer->start(stream, error)) {
    log("speech " + track + " failed to start: " + error);
    task->cancel();
    return false;
  }
  // The analyzer is started without the lock held; the lock is taken only to publish every field
  // at once.
  std::lock_guard<std::mutex> lock(lock_);
  if (finishing_) {
    // finish() has already taken what it drains; nothing would end this one.
    task->cancel();
    return false;
  }
  analyzer_ = std::move(analyzer);
  input_ = std::move(writer);
  format_ = format;
  task_ = std::move(task);
  // One converter from mono16 is reused for every buffer fed to this analyzer; none is needed when
  // the analyzer already takes 16 kHz mono.
  conv_ = isMono16(*format) ? nullptr : Converter::make(mono16, *format);
  // Each start gets a fresh clock at the analyzer's rate with no next, so after a restart the
  // first buffer lands at its own stamp.
  clock_ = SpeechClock{format->sampleRate, std::nullopt};
  started_ = true;
  return true;
}

void LiveSpeech::feed(const PcmBuffer& buffer, double atMs) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!started_ || !format_) return;
  PcmBufferPtr use;
  if (isMono16(*format_)) {
    use = copyOf(buffer);
  } else {
    if (!conv_) return;
    use = convert(*conv_, buffer);
    if (!use) return;
  }
  // Empty buffers are dropped before the clock, so they never move next; a buffer the clock
  // rejects is never yielded.
  if (use->frameLength() == 0) return;
  auto position = clock_.place(atMs, use->frameLength());
  if (!position || !input_) return;
  // position counts analyzer samples, so the timestamp is position over the rate: at 16 kHz,
  // position 16000 is 1 s.
  input_->yield({use, MediaTime{*position, int32_t(format_->sampleRate)}});
}

void LiveSpeech::testOverlap(const PcmBuffer& buffer) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!started_ || !format_) return;
  bool direct = isMono16(*format_);
  if (!direct && !conv_) return;
  PcmBufferPtr use = direct ? copyOf(buffer) : convert(*conv_, buffer);
  if (!use || use->frameLength() == 0 || !input_) return;
  // The clock is neither consulted nor moved, so the next fed buffer is placed as if this one
  // never came.
  input_->yield({use, MediaTime{0, int32_t(format_->sampleRate)}});
}

void LiveSpeech::again() {
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Clearing started_ makes feed drop buffers until start succeeds again. restarts_ counts over
    // the object's whole life and is never reset.
    if (!finishing_ && restarts_ < maxRestarts) {
      count = ++restarts_;
      started_ = false;
      if (input_) input_->finish();
      input_.reset();
    }
  }
  if (!count) {
    log("speech " + track + ": not starting again");
    return;
  }
  if (start()) log("speech " + track + " started again (" + std::to_string(count) + " of 5)");
}

void LiveSpeech::finish() {
  std::shared_ptr<InputWriter> input;
  std::shared_ptr<SpeechAnalyzer> analyzer;
  std::shared_ptr<ResultsTask> task;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Setting finishing_ first stops again and any start in flight from installing new state. The
    // copies taken under the lock let the waiting calls below run unlocked.
    finishing_ = true;
    input = input_;
    analyzer = analyzer_;
    task = task_;
  }
  // Order matters: the input ends, then the analyzer finalises through that end, and only then is
  // the task cancelled and awaited, so results still delivered are sent.
  if (input) input->finish();
  if (analyzer) analyzer->finalizeThroughEndOfInput();
  if (task) {
    task->cancel();
    task->wait();
  }
}

}  // namespace tavlo
