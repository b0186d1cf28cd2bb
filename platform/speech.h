// The on-device speech framework: transcriber modules that report volatile
// and final results with timed runs of text, analyzers that drive them over
// an unbounded stream of timed buffers, and the inventory of locale models.
//
// One backend is linked per build: pocketsphinx in the shipped program, a
// scripted simulation in the test build.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "platform/pcm.h"

namespace tavlo {

// A locale as BCP-47 writes it: language, optional script and region.
struct Locale {
  std::string language;  // lower case; empty when the identifier had none
  std::string script;    // title case, or empty
  std::string region;    // upper case letters or three digits, or empty
  std::vector<std::string> variants;

  // "en-US", "zh-Hant-TW"; empty when there is no language.
  std::string bcp47() const;
  bool operator==(const Locale&) const = default;
};

// Reads a locale identifier such as en-US, en_us or EN. Subtags that do not
// read are ignored; an identifier without a language gives an empty one.
Locale localeOf(const std::string& identifier);

struct TimeRange {
  MediaTime start;
  MediaTime duration;
  double endSeconds() const { return start.seconds() + duration.seconds(); }
};

// A run of result text; timed runs carry the audio they were heard in. A
// run may start with the space before its word.
struct TranscriptRun {
  std::string text;
  std::optional<TimeRange> range;
};

struct TranscriptResult {
  std::vector<TranscriptRun> runs;
  TimeRange range;
  bool isFinal = false;
  std::string text() const;
};

// One buffer for an analyzer and where it starts on the analyzer's timeline.
struct AnalyzerInput {
  PcmBufferPtr buffer;
  MediaTime start;
};

// The analyzer's input: first in, first out, without bound. Writing never
// blocks or drops; finishing ends the stream after what was written.
class InputStream {
 public:
  void yield(AnalyzerInput input);  // no effect once finished
  void finish();
  // The next input, waiting for it; nothing once the stream has ended.
  std::optional<AnalyzerInput> next();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AnalyzerInput> items_;
  bool finished_ = false;
};

// The writing end of an InputStream; dropping it finishes the stream.
class InputWriter {
 public:
  explicit InputWriter(std::shared_ptr<InputStream> stream) : stream_(std::move(stream)) {}
  ~InputWriter() { stream_->finish(); }
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;
  void yield(AnalyzerInput input) { stream_->yield(std::move(input)); }
  void finish() { stream_->finish(); }

 private:
  std::shared_ptr<InputStream> stream_;
};

// A transcriber's results: a sequence that ends normally or fails once.
class ResultStream {
 public:
  // Producer side. Nothing is delivered after the end or a failure.
  void deliver(TranscriptResult result);
  void end();
  void fail(std::string error);

  // Consumer side: a result, or the end (neither set), or the failure.
  struct Next {
    std::optional<TranscriptResult> result;
    std::optional<std::string> error;
  };
  // Waits for the next result. Cancelling only stops the wait: what was
  // delivered before, and a failure, are still returned.
  Next next();
  void cancel();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TranscriptResult> items_;
  bool ended_ = false;
  bool cancelled_ = false;
  std::optional<std::string> error_;
};

// A transcriber module for one locale. Reports volatile results as well as
// final ones, and times each run of text.
class SpeechTranscriber {
 public:
  explicit SpeechTranscriber(Locale locale) : locale(std::move(locale)) {}
  virtual ~SpeechTranscriber() = default;
  const Locale locale;
  const std::shared_ptr<ResultStream> results = std::make_shared<ResultStream>();
};

// Drives one transcriber over one input stream.
class SpeechAnalyzer {
 public:
  virtual ~SpeechAnalyzer() = default;
  // Begins analysing `input` and returns once analysis is under way; false
  // with the error's description when it cannot start.
  virtual bool start(std::shared_ptr<InputStream> input, std::string& error) = 0;
  // Returns once every input up to the end of the stream is analysed and its
  // results delivered; the result stream has then ended. Returns at once if
  // the analyzer never started.
  virtual void finalizeThroughEndOfInput() = 0;
};

// A pending model installation.
class AssetInstallation {
 public:
  virtual ~AssetInstallation() = default;
  // Downloads and installs; false with the error's description on failure.
  virtual bool downloadAndInstall(std::string& error) = 0;
};

class SpeechFramework {
 public:
  virtual ~SpeechFramework() = default;
  virtual std::shared_ptr<SpeechTranscriber> transcriber(const Locale& locale) = 0;
  virtual std::shared_ptr<SpeechAnalyzer> analyzer(std::shared_ptr<SpeechTranscriber> module) = 0;
  // The input format the transcriber wants; nothing if it has none.
  virtual std::optional<AudioFormat> bestAudioFormat(const SpeechTranscriber& module) = 0;
  // Every locale the transcriber can handle here, installed or not.
  virtual std::vector<Locale> supportedLocales() = 0;
  // The locales whose models are on the machine now.
  virtual std::vector<Locale> installedLocales() = 0;
  // What installing the models of `module` takes: nothing when there is
  // nothing to install, or (with `error` set) when the request failed.
  virtual std::unique_ptr<AssetInstallation> installationRequest(const SpeechTranscriber& module,
                                                                 std::string& error) = 0;
  // Keeps the locale's models for this application.
  virtual bool reserve(const Locale& locale, std::string& error) = 0;
};

// This build's speech framework; nullptr when it has none.
SpeechFramework* speechFramework();

}  // namespace tavlo
