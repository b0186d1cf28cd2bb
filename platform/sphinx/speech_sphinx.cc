#include "platform/sphinx/speech_sphinx.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

namespace tavlo {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 16000;
constexpr int kFrame = 160;           // 10 ms, the recogniser's frame shift
constexpr int kHangFrames = 30;       // silence that ends an utterance
constexpr int kPrerollFrames = 25;    // audio kept before the detected onset
constexpr int kLongUttFrames = 1500;  // after 15 s a shorter pause ends an utterance:
constexpr int kLongHangFrames = 10;   // 100 ms
constexpr int kMaxUttFrames = 6000;   // and at 60 s it is cut wherever it is
constexpr int kFloorBlock = 10;       // frames per block of the noise floor
constexpr int kFloorBlocks = 50;      // 5 s of blocks
constexpr double kOverFloorDb = 12;   // speech is this far above the floor
constexpr double kMinSpeechDb = -55;  // and at least this loud (dBFS)

struct ModelPaths {
  fs::path acoustic, lm, dict;
};

bool startsWith(const fs::path& file, const std::string& magic) {
  std::ifstream in(file, std::ios::binary);
  std::string head(magic.size(), '\0');
  return in.read(head.data(), std::streamsize(head.size())) && head == magic;
}

// pocketsphinx ends the process on a model it cannot read, so only folders
// whose files carry the headers it expects count as models.
bool isAcousticModel(const fs::path& dir) {
  std::error_code ec;
  for (const char* f : {"noisedict", "feat.params"})
    if (!fs::is_regular_file(dir / f, ec)) return false;
  for (const char* f : {"means", "variances", "transition_matrices"})
    if (!startsWith(dir / f, "s3\n")) return false;
  return startsWith(dir / "mdef", "BMDF") || startsWith(dir / "mdef", "0.3");
}

std::optional<ModelPaths> modelIn(const fs::path& folder) {
  std::error_code ec;
  ModelPaths paths;
  if (isAcousticModel(folder)) paths.acoustic = folder;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path& p = entry.path();
    std::string name = p.filename().string();
    auto endsWith = [&](const std::string& s) {
      return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (entry.is_directory(ec) && paths.acoustic.empty() && isAcousticModel(p)) paths.acoustic = p;
    // The package also ships a phone language model; words need the word one.
    if (endsWith(".lm.bin") && name.find("phone") == std::string::npos &&
        startsWith(p, "Trie Language Model"))
      paths.lm = p;
    if (endsWith(".dict") && entry.is_regular_file(ec) && entry.file_size(ec) > 0) paths.dict = p;
  }
  if (paths.acoustic.empty() || paths.lm.empty() || paths.dict.empty()) return std::nullopt;
  return paths;
}

// The pocketsphinx word without its variant mark: "read(2)" is "read".
std::string plainWord(const char* w) {
  std::string word(w);
  size_t paren = word.find('(');
  if (paren != std::string::npos && paren > 0) word.erase(paren);
  return word;
}

// Silence, noise and sentence marks are not words.
bool isWord(const std::string& w) {
  return !w.empty() && w[0] != '<' && w[0] != '[' && w.compare(0, 2, "++") != 0;
}

// One decoder and the state of its stream, used only by the decoding thread.
class Decoder {
 public:
  Decoder(ps_decoder_t* ps, std::shared_ptr<ResultStream> results)
      : ps_(ps), results_(std::move(results)) {}
  ~Decoder() { ps_free(ps_); }

  // Consumes one input buffer placed at `start` samples.
  void take(const PcmBuffer& buffer, int64_t start) {
    if (broken_) return;
    const AudioFormat& f = buffer.format();
    if (f.sampleRate != kRate || f.channels < 1) return fail("input is not 16 kHz audio");
    const float* samples = f.interleaved && f.channels > 1 ? nullptr : buffer.channel(0);
    uint32_t n = buffer.frameLength();
    int64_t skip = 0;
    if (!pos_) {
      pos_ = start;
    } else if (start < *pos_) {
      skip = *pos_ - start;  // audio behind what was heard is dropped
      if (skip >= n) return;
    } else if (start > *pos_) {
      gap(start - *pos_);
      pos_ = start;
    }
    for (uint32_t i = uint32_t(skip); i < n; ++i) {
      float x = samples ? samples[i] : buffer.interleavedData()[size_t(i) * f.channels];
      frame_.push_back(x);
      ++*pos_;
      if (frame_.size() == kFrame) {
        onFrame();
        frame_.clear();
        if (broken_) return;
      }
    }
    decodePending();
    if (inUtt_) reportHypothesis();
  }

  // Ends the utterance in progress; the stream ends after it.
  void end() {
    if (inUtt_ && !broken_) endUtterance();
    results_->end();
  }

 private:
  struct Frame {
    int64_t start;
    std::vector<int16_t> pcm;
  };

  void fail(const std::string& why) {
    broken_ = true;
    results_->fail(why);
  }

  // A hole in the input: heard as silence up to the hang-over, then the end.
  void gap(int64_t samples) {
    while (!frame_.empty() && frame_.size() < kFrame && samples > 0) {
      frame_.push_back(0);
      --samples;
      ++*pos_;
    }
    if (frame_.size() == kFrame) {
      onFrame();
      frame_.clear();
    }
    while (inUtt_ && samples >= kFrame && !broken_) {
      frame_.assign(kFrame, 0.0f);
      *pos_ += kFrame;
      samples -= kFrame;
      onFrame();
      frame_.clear();
    }
    if (inUtt_ && !broken_) endUtterance();
    preroll_.clear();
  }

  void onFrame() {
    double sum = 0;
    Frame f{*pos_ - kFrame, std::vector<int16_t>(kFrame)};
    for (int i = 0; i < kFrame; ++i) {
      float x = std::clamp(frame_[i], -1.0f, 1.0f);
      sum += double(x) * x;
      f.pcm[i] = int16_t(std::lrint(x * 32767.0f));
    }
    double db = 10 * std::log10(sum / kFrame + 1e-12);
    bool speech = db > std::max(floor() + kOverFloorDb, kMinSpeechDb);
    trackFloor(db);
    if (!inUtt_) {
      preroll_.push_back(std::move(f));
      if (preroll_.size() > kPrerollFrames) preroll_.pop_front();
      if (speech) startUtterance();
      return;
    }
    pending_.insert(pending_.end(), f.pcm.begin(), f.pcm.end());
    ++uttFrames_;
    silent_ = speech ? 0 : silent_ + 1;
    int hang = uttFrames_ >= kLongUttFrames ? kLongHangFrames : kHangFrames;
    if (silent_ >= hang || uttFrames_ >= kMaxUttFrames) endUtterance();
  }

  double floor() const {
    if (blocks_.empty()) return -120;
    return *std::min_element(blocks_.begin(), blocks_.end());
  }

  // The floor is the quietest 100 ms block of the last 5 s.
  void trackFloor(double db) {
    blockSum_ += std::pow(10.0, db / 10);
    if (++blockFrames_ < kFloorBlock) return;
    blocks_.push_back(10 * std::log10(blockSum_ / kFloorBlock + 1e-12));
    if (blocks_.size() > kFloorBlocks) blocks_.pop_front();
    blockSum_ = 0;
    blockFrames_ = 0;
  }

  void startUtterance() {
    if (ps_start_utt(ps_) < 0) return fail("the recogniser could not start an utterance");
    inUtt_ = true;
    uttStart_ = preroll_.front().start;
    uttFrames_ = int(preroll_.size());
    silent_ = 0;
    lastHyp_.clear();
    for (const auto& f : preroll_) pending_.insert(pending_.end(), f.pcm.begin(), f.pcm.end());
    preroll_.clear();
  }

  void decodePending() {
    if (pending_.empty() || broken_) return;
    int rv = ps_process_raw(ps_, pending_.data(), pending_.size(), 0, 0);
    pending_.clear();
    if (rv < 0) fail("the recogniser failed");
  }

  // Words of the current best path, timed from the utterance's first sample.
  std::vector<TranscriptRun> words() {
    std::vector<TranscriptRun> runs;
    std::optional<int> first;
    for (ps_seg_t* seg = ps_seg_iter(ps_); seg; seg = ps_seg_next(seg)) {
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      // Frames count on from earlier utterances (and not exactly); the path
      // begins at the utterance's first frame.
      if (!first) first = sf;
      sf -= *first;
      ef -= *first;
      std::string w = plainWord(ps_seg_word(seg));
      if (!isWord(w)) continue;
      TimeRange range{MediaTime{uttStart_ + int64_t(sf) * kFrame, kRate},
                      MediaTime{int64_t(ef - sf + 1) * kFrame, kRate}};
      runs.push_back({runs.empty() ? w : " " + w, range});
    }
    return runs;
  }

  TimeRange uttRange() const {
    return TimeRange{MediaTime{uttStart_, kRate}, MediaTime{*pos_ - uttStart_, kRate}};
  }

  void reportHypothesis() {
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps_, &score);
    if (!hyp || !*hyp || lastHyp_ == hyp) return;
    lastHyp_ = hyp;
    auto runs = words();
    if (runs.empty()) return;
    results_->deliver(TranscriptResult{std::move(runs), uttRange(), false});
  }

  void endUtterance() {
    decodePending();
    inUtt_ = false;
    if (broken_) return;
    if (ps_end_utt(ps_) < 0) return fail("the recogniser could not end an utterance");
    auto runs = words();
    if (!runs.empty()) results_->deliver(TranscriptResult{std::move(runs), uttRange(), true});
  }

  ps_decoder_t* ps_;
  std::shared_ptr<ResultStream> results_;
  bool broken_ = false;
  std::optional<int64_t> pos_;  // timeline sample after the last one taken
  std::vector<float> frame_;    // the frame being filled
  std::deque<Frame> preroll_;
  std::vector<int16_t> pending_;  // utterance audio not yet decoded
  bool inUtt_ = false;
  int64_t uttStart_ = 0;
  int uttFrames_ = 0;
  int silent_ = 0;
  std::string lastHyp_;
  std::deque<double> blocks_;
  double blockSum_ = 0;
  int blockFrames_ = 0;
};

class SphinxAnalyzer : public SpeechAnalyzer {
 public:
  SphinxAnalyzer(std::shared_ptr<SpeechTranscriber> module, std::optional<ModelPaths> model,
                 SphinxOptions options)
      : module_(std::move(module)), model_(std::move(model)), options_(options) {}

  bool start(std::shared_ptr<InputStream> input, std::string& error) override {
    if (!model_) {
      error = "no speech model for " + module_->locale.bcp47();
      return false;
    }
    std::vector<std::string> argv = {
        "-hmm", model_->acoustic.string(), "-lm", model_->lm.string(), "-dict",
        model_->dict.string(),
        // Our own detector cuts utterances; the recogniser's would shift times.
        "-remove_silence", "no",
        // Pruned harder and without the lattice pass: half the CPU, and no
        // loss of accuracy on our test speech.
        "-maxhmmpf", "3000", "-bestpath", "no"};
    if (options_.fast) argv.insert(argv.end(), {"-fwdflat", "no"});
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), int32(cargv.size()), cargv.data(), TRUE);
    ps_decoder_t* ps = config ? ps_init(config) : nullptr;
    if (config) cmd_ln_free_r(config);  // the decoder holds its own reference
    if (!ps) {
      error = "the speech model for " + module_->locale.bcp47() + " did not load";
      return false;
    }
    auto decoder = std::make_shared<Decoder>(ps, module_->results);
    auto done = done_;
    {
      std::lock_guard<std::mutex> lock(done->mu);
      done->running = true;
    }
    std::thread([input, decoder, done] {
      while (auto in = input->next()) decoder->take(*in->buffer, inputStart(in->start));
      decoder->end();
      std::lock_guard<std::mutex> lock(done->mu);
      done->finished = true;
      done->cv.notify_all();
    }).detach();
    return true;
  }

  void finalizeThroughEndOfInput() override {
    std::unique_lock<std::mutex> lock(done_->mu);
    if (!done_->running) return;
    done_->cv.wait(lock, [&] { return done_->finished; });
  }

 private:
  // A start time as a sample position at 16 kHz.
  static int64_t inputStart(const MediaTime& t) {
    if (t.timescale == kRate) return t.value;
    return int64_t(std::llround(t.seconds() * kRate));
  }

  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    bool finished = false;
  };
  std::shared_ptr<SpeechTranscriber> module_;
  std::optional<ModelPaths> model_;
  SphinxOptions options_;
  std::shared_ptr<Done> done_ = std::make_shared<Done>();
};

class SphinxFramework : public SpeechFramework {
 public:
  SphinxFramework(fs::path root, SphinxOptions options)
      : root_(std::move(root)), options_(options) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
  }

  std::shared_ptr<SpeechTranscriber> transcriber(const Locale& locale) override {
    return std::make_shared<SpeechTranscriber>(locale);
  }

  std::shared_ptr<SpeechAnalyzer> analyzer(std::shared_ptr<SpeechTranscriber> module) override {
    auto model = modelFor(module->locale);
    return std::make_shared<SphinxAnalyzer>(std::move(module), std::move(model), options_);
  }

  std::optional<AudioFormat> bestAudioFormat(const SpeechTranscriber&) override {
    return AudioFormat{double(kRate), 1, false};
  }

  std::vector<Locale> supportedLocales() override {
    auto locales = installedLocales();
    Locale us = localeOf("en-US");
    if (std::find(locales.begin(), locales.end(), us) == locales.end()) locales.push_back(us);
    return locales;
  }

  std::vector<Locale> installedLocales() override {
    std::vector<Locale> locales;
    for (const auto& [locale, paths] : models()) locales.push_back(locale);
    return locales;
  }

  std::unique_ptr<AssetInstallation> installationRequest(const SpeechTranscriber&,
                                                         std::string&) override {
    return nullptr;  // models come with the system's packages
  }

  bool reserve(const Locale&, std::string&) override { return true; }

 private:
  std::vector<std::pair<Locale, ModelPaths>> models() {
    std::vector<std::pair<Locale, ModelPaths>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
      if (!entry.is_directory(ec)) continue;
      Locale locale = localeOf(entry.path().filename().string());
      if (locale.language.empty()) continue;
      if (auto paths = modelIn(entry.path())) found.emplace_back(locale, *paths);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first.bcp47() < b.first.bcp47(); });
    return found;
  }

  std::optional<ModelPaths> modelFor(const Locale& locale) {
    for (auto& [l, paths] : models())
      if (l.bcp47() == locale.bcp47()) return paths;
    return std::nullopt;
  }

  fs::path root_;
  SphinxOptions options_;
};

}  // namespace

std::unique_ptr<SpeechFramework> sphinxFramework(std::filesystem::path root,
                                                 SphinxOptions options) {
  return std::make_unique<SphinxFramework>(std::move(root), options);
}

}  // namespace tavlo
