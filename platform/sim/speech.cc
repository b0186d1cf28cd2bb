/*
 * Simulates the speech framework from one process-wide state that is created on first use, seeded
 * from TAVLO_SIM_SPEECH, and holds the settings, counters, input records and the hold and hang
 * controls. Each analyzer start takes the next number and may wait until released or reset, or may
 * be refused. After that it spawns a detached thread that drains the input, records each buffer
 * and delivers scripted, echoed or failing results before ending its result stream. Finalisation
 * waits for that thread, or when hanging, for the next setSimSpeech. The framework object answers
 * locale, format, install and reserve queries from the settings.
 */
#include "platform/sim/speech.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace tavlo {
namespace {

struct SimState {
  std::mutex mu;
  std::condition_variable released;
  uint64_t generation = 0;  // bumped by each reset; ends hangs
  SimSpeech settings;
  std::vector<SimInput> inputs;
  SimCounts counts;
  // Counts down from settings.failing as analyzers start; each start that takes one fails at every
  // input.
  int failuresLeft = 0;
  // Set by releaseSimStart and cleared only by setSimSpeech.
  bool holdReleased = false;
};

SimState& state() {
  static SimState* s = [] {
    auto* st = new SimState;  // never destroyed: analyzer threads may outlive tests
    if (const char* env = std::getenv("TAVLO_SIM_SPEECH")) st->settings = simSpeechFrom(env);
    st->failuresLeft = st->settings.failing;
    return st;
  }();
  return *s;
}

// Returns a copy, so callers read the settings without holding the mutex.
SimSpeech settings() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().settings;
}

// Empty parts are dropped: "a,,b," gives {"a","b"}, and empty text gives nothing.
std::vector<std::string> splitOn(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t end = text.find(sep, at);
    std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

std::vector<Locale> localesOf(const std::vector<std::string>& ids) {
  std::vector<Locale> out;
  for (const auto& id : ids) out.push_back(localeOf(id));
  return out;
}

class SimAnalyzer : public SpeechAnalyzer {
 public:
  explicit SimAnalyzer(std::shared_ptr<SpeechTranscriber> module) : module_(std::move(module)) {}

  bool start(std::shared_ptr<InputStream> input, std::string& error) override {
    int number;
    bool fails;
    SimSpeech s;
    {
      std::unique_lock<std::mutex> lock(state().mu);
      // Starts are numbered from 1 under the lock and counted even when they are later refused.
      number = ++state().counts.starts;
      s = state().settings;
      // The wait drops the mutex until releaseSimStart or a reset; the captured generation lets a
      // reset end it although the reset clears holdReleased. Refusal is then judged on the
      // settings copied before the wait.
      if (s.hold == number) {
        uint64_t generation = state().generation;
        state().released.wait(
            lock, [&] { return state().holdReleased || state().generation != generation; });
      }
      if (s.refuse.count(number)) {
        error = "simulated refusal";
        return false;
      }
      fails = state().failuresLeft > 0;
      if (fails) --state().failuresLeft;
    }
    // The thread takes its own copies of these shared pointers, so it keeps them alive after the
    // analyzer is gone.
    auto done = done_;
    auto results = module_->results;
    std::thread([input, results, done, number, fails, s] {
      int seen = 0;
      while (auto in = input->next()) {
        ++seen;
        uint32_t frames = in->buffer->frameLength();
        {
          std::lock_guard<std::mutex> lock(state().mu);
          state().inputs.push_back(
              {number, in->start, frames, frames ? in->buffer->interleavedData()[0] : 0.0f});
        }
        // The script goes out once, at the first input of analyzer 1, ahead of any echo or failure
        // for that input.
        if (seen == 1 && number == 1)
          for (const auto& r : s.script) results->deliver(r);
        if (fails) {
          results->fail("simulated failure");
          continue;
        }
        if (s.echo) {
          // The echo spans the buffer: 1600 frames starting at timescale 16000 last 0.1 s.
          TimeRange range{in->start, MediaTime{frames, in->start.timescale}};
          results->deliver(TranscriptResult{{{" sim", range}}, range, true});
        }
      }
      if (s.failAtEnd)
        results->fail("simulated failure at the end");
      else
        results->end();
      // Setting finished under done->mu and notifying wakes a waiting finalizeThroughEndOfInput.
      std::lock_guard<std::mutex> lock(done->mu);
      done->finished = true;
      done->cv.notify_all();
    }).detach();
    std::lock_guard<std::mutex> lock(done_->mu);
    done_->running = true;
    return true;
  }

  void finalizeThroughEndOfInput() override {
    uint64_t generation;
    bool hang;
    {
      std::lock_guard<std::mutex> lock(state().mu);
      generation = state().generation;
      hang = state().settings.hang;
    }
    // A hang ends only when setSimSpeech bumps the generation; releaseSimStart does not end it.
    if (hang) {
      std::unique_lock<std::mutex> lock(state().mu);
      state().released.wait(lock, [&] { return state().generation != generation; });
      return;
    }
    std::unique_lock<std::mutex> lock(done_->mu);
    // An analyzer that never started, or was refused, has nothing to wait for.
    if (!done_->running) return;
    done_->cv.wait(lock, [&] { return done_->finished; });
  }

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    bool finished = false;
  };
  std::shared_ptr<SpeechTranscriber> module_;
  std::shared_ptr<Done> done_ = std::make_shared<Done>();
};

class SimInstallation : public AssetInstallation {
 public:
  explicit SimInstallation(std::string id) : id_(std::move(id)) {}
  bool downloadAndInstall(std::string& error) override {
    std::lock_guard<std::mutex> lock(state().mu);
    ++state().counts.downloads;
    if (state().settings.downloadFails) {
      error = "simulated download failure";
      return false;
    }
    // The locale id is appended on every success, even when it is already listed, and
    // installedLocales reports it from then on.
    state().settings.installed.push_back(id_);
    return true;
  }

 private:
  std::string id_;
};

class SimFramework : public SpeechFramework {
 public:
  std::shared_ptr<SpeechTranscriber> transcriber(const Locale& locale) override {
    return std::make_shared<SpeechTranscriber>(locale);
  }
  std::shared_ptr<SpeechAnalyzer> analyzer(std::shared_ptr<SpeechTranscriber> module) override {
    return std::make_shared<SimAnalyzer>(std::move(module));
  }
  std::optional<AudioFormat> bestAudioFormat(const SpeechTranscriber&) override {
    return settings().format;
  }
  std::vector<Locale> supportedLocales() override { return localesOf(settings().supported); }
  std::vector<Locale> installedLocales() override { return localesOf(settings().installed); }
  std::unique_ptr<AssetInstallation> installationRequest(const SpeechTranscriber& module,
                                                         std::string& error) override {
    std::lock_guard<std::mutex> lock(state().mu);
    ++state().counts.installRequests;
    const auto& s = state().settings;
    if (s.requestFails) {
      error = "simulated request failure";
      return nullptr;
    }
    std::string id = module.locale.bcp47();
    // A locale that is not downloadable gives null with error left untouched, unlike a failed
    // request.
    if (std::find(s.downloadable.begin(), s.downloadable.end(), id) == s.downloadable.end())
      return nullptr;
    return std::make_unique<SimInstallation>(id);
  }
  bool reserve(const Locale&, std::string&) override {
    std::lock_guard<std::mutex> lock(state().mu);
    ++state().counts.reserves;
    return true;
  }
};

}  // namespace

// Later items override earlier ones and unknown keys are ignored: "fail=2;echo=off" sets failing
// to 2 and echo to false. A bare "echo" turns echo on. The hold, requestFails, downloadFails and
// script fields cannot be set from this text.
SimSpeech simSpeechFrom(const std::string& text) {
  SimSpeech s;
  for (const auto& item : splitOn(text, ';')) {
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "off") s.available = false;
    if (key == "supported") s.supported = splitOn(value, ',');
    if (key == "installed") s.installed = splitOn(value, ',');
    if (key == "downloadable") s.downloadable = splitOn(value, ',');
    if (key == "format") {
      if (value == "none")
        s.format.reset();
      else
        s.format = AudioFormat{std::atof(value.c_str()), 1, false};
    }
    if (key == "refuse")
      for (const auto& n : splitOn(value, ',')) s.refuse.insert(std::atoi(n.c_str()));
    if (key == "fail") s.failing = std::atoi(value.c_str());
    if (key == "failatend") s.failAtEnd = true;
    if (key == "hang") s.hang = true;
    if (key == "echo") s.echo = value != "off";
  }
  return s;
}

void setSimSpeech(SimSpeech settings) {
  {
    std::lock_guard<std::mutex> lock(state().mu);
    // Reads failing before the settings are moved out below.
    state().failuresLeft = settings.failing;
    state().settings = std::move(settings);
    state().inputs.clear();
    state().counts = {};
    state().holdReleased = false;
    ++state().generation;
  }
  // Notified after unlocking, so held starts and hung finalisations wake to see the new
  // generation.
  state().released.notify_all();
}

void releaseSimStart() {
  {
    std::lock_guard<std::mutex> lock(state().mu);
    state().holdReleased = true;
  }
  state().released.notify_all();
}

std::vector<SimInput> simInputs() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().inputs;
}

SimCounts simCounts() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().counts;
}

SpeechFramework* speechFramework() {
  static SimFramework framework;
  // Checked at each call, so setSimSpeech with available false makes later calls return null.
  return settings().available ? &framework : nullptr;
}

}  // namespace tavlo
