/*
 * Exercises the pocketsphinx framework from the outside. One suite has flite say a script once,
 * feeds it twice through `transcribe` at a 2 s offset, and checks the word error rate and each
 * word's start time against the synthesiser's. Another builds fake model folders to show which
 * ones count as installed and that a locale without a model fails to start.
 */
#include "platform/sphinx/speech_sphinx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "tests/support/speech_fixture.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using test::fliteSpeech;
using test::Speech;
using test::wordErrorRate;
using test::wordsOf;

const char* kScript =
    "Good morning everyone, and thank you for joining the weekly planning meeting. First, let "
    "us look at what we finished last week.";

// Final results are kept whole; volatile ones are only counted.
struct Heard {
  std::vector<TranscriptResult> finals;
  int volatiles = 0;
};

// Feeds `samples` in 100 ms buffers starting at `at`, with a buffer of noise
// stamped at zero half-way, then ends the input and collects every result.
Heard transcribe(SpeechFramework& speech, const std::vector<float>& samples, int64_t at) {
  auto module = speech.transcriber(localeOf("en-US"));
  auto analyzer = speech.analyzer(module);
  auto input = std::make_shared<InputStream>();
  std::string error;
  EXPECT_TRUE(analyzer->start(input, error)) << error;
  for (size_t i = 0; i < samples.size(); i += 1600) {
    uint32_t n = uint32_t(std::min<size_t>(1600, samples.size() - i));
    auto buffer = std::make_shared<PcmBuffer>(AudioFormat{16000, 1, false}, n);
    std::copy_n(samples.begin() + i, n, buffer->channel(0));
    buffer->setFrameLength(n);
    input->yield({buffer, MediaTime{at + int64_t(i), 16000}});
    // i steps by 1600 and the target is a multiple of 8000, so the test is met exactly once. For
    // 5.3 s of samples, 84800 / 16000 = 5, so the noise goes in at 40000, 2.5 s in. Stamped at
    // zero, it lies behind what the decoder has heard, so it is dropped whole.
    if (i == samples.size() / 16000 * 8000) {
      auto stale = std::make_shared<PcmBuffer>(AudioFormat{16000, 1, false}, 1600);
      for (uint32_t k = 0; k < 1600; ++k) stale->channel(0)[k] = k % 2 ? 0.5f : -0.5f;
      stale->setFrameLength(1600);
      input->yield({stale, MediaTime{0, 16000}});
    }
  }
  input->finish();
  // Returns only after the decoding thread has ended the result stream, so the loop below drains
  // what was delivered and then sees the end.
  analyzer->finalizeThroughEndOfInput();
  Heard heard;
  for (;;) {
    auto next = module->results->next();
    // Neither a result nor an error marks the normal end; a failure from the decoder fails the
    // test here.
    if (!next.result) {
      EXPECT_FALSE(next.error) << *next.error;
      break;
    }
    if (next.result->isFinal)
      heard.finals.push_back(*next.result);
    else
      ++heard.volatiles;
  }
  return heard;
}

class SphinxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps concurrent runs out of each other's folders.
    fs::path dir = fs::temp_directory_path() / ("tavlo-sphinx-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The optional is empty when flite did not say the script; SetUp checks it before each test.
    speech_ = new std::optional<Speech>(fliteSpeech(kScript, (dir / "script.wav").string()));
  }
  static void TearDownTestSuite() {
    if (*speech_) fs::remove_all(fs::path((*speech_)->wav).parent_path());
    delete speech_;
  }
  void SetUp() override {
    // Every test of the suite is skipped, not failed, where the Debian model folder is absent.
    if (!fs::exists(fs::path(kSphinxModels) / "en-us")) GTEST_SKIP() << "no en-US model";
    ASSERT_TRUE(*speech_) << "flite did not say the script";
  }
  static std::optional<Speech>* speech_;
};
std::optional<Speech>* SphinxTest::speech_;

TEST_F(SphinxTest, TranscribesUtterancesWithWordTimesOnTheInputTimeline) {
  const Speech& speech = **speech_;
  // The script twice with a second of silence between: two utterances, so
  // the second one's times show that each utterance is pinned on its own.
  std::vector<float> samples = speech.samples;
  // 16000 zeros are one second at 16 kHz, longer than the 300 ms hang-over, so the recording
  // splits into two utterances.
  samples.resize(samples.size() + 16000, 0.0f);
  // Dividing samples by 16 gives milliseconds at 16 kHz: where the second copy begins.
  double secondMs = double(samples.size()) / 16;
  samples.insert(samples.end(), speech.samples.begin(), speech.samples.end());
  std::vector<test::SpokenWord> truth = speech.words;
  for (auto w : speech.words) {
    w.startMs += secondMs;
    truth.push_back(w);
  }

  auto framework = sphinxFramework(kSphinxModels);
  // Placed 2 s into the timeline: every time must carry that offset. Input
  // that goes back in time is passed over.
  Heard heard = transcribe(*framework, samples, 32000);
  ASSERT_GE(heard.finals.size(), 2u);
  EXPECT_GT(heard.volatiles, 0);

  std::vector<std::string> said;
  std::vector<std::pair<std::string, double>> starts;
  for (const auto& r : heard.finals) {
    // 32000 samples is the 2 s offset, which is also why 2000 ms is taken off each start below.
    EXPECT_GE(r.range.start.value, 32000);
    for (size_t i = 0; i < r.runs.size(); ++i) {
      const auto& run = r.runs[i];
      ASSERT_TRUE(run.range);
      // Only the first run of a result starts without a space.
      EXPECT_EQ(run.text[0] == ' ', i > 0) << run.text;
      said.push_back(wordsOf(run.text).at(0));
      starts.emplace_back(said.back(), run.range->start.seconds() * 1000 - 2000);
    }
  }
  std::vector<std::string> truthWords;
  for (const auto& w : truth) truthWords.push_back(w.text);
  // A guard against regressions: on short scripts the recogniser's own error
  // rate varies between 5 and 20%.
  double wer = wordErrorRate(truthWords, said);
  EXPECT_LE(wer, 0.25) << ::testing::PrintToString(said);

  // Starts of the words heard right against the synthesiser's.
  std::vector<double> errors[2];
  // Matches from the second copy (truth index past the first copy's words) go to errors[1].
  for (auto [i, j] : test::matchedWords(truthWords, said))
    errors[i >= speech.words.size()].push_back(std::fabs(starts[j].second - truth[i].startMs));
  for (auto& e : errors) {
    // At least two thirds of each copy's words must be matched, and the median start error must
    // stay within 50 ms.
    ASSERT_GE(e.size(), speech.words.size() * 2 / 3);
    std::sort(e.begin(), e.end());
    EXPECT_LE(e[e.size() / 2], 50);
    std::printf("word start error: median %.0f ms, 90th percentile %.0f ms over %zu words\n",
                e[e.size() / 2], e[e.size() * 9 / 10], e.size());
  }
  std::printf("word error rate %.1f%%\n", wer * 100);
}

// de-de keeps its acoustic model in a subfolder, and pt_BR holds it in the locale folder itself
// under an underscore name. fr-fr has only a phone language model, and it-it's "means" lacks the
// header, so only de-DE and pt-BR count.
TEST(SphinxModels, InstalledAreCompleteModelFoldersAndSupportedAddsEnUs) {
  fs::path root = fs::temp_directory_path() / ("tavlo-models-" + std::to_string(getpid()));
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  // What pocketsphinx checks first in each file; the rest is never read.
  auto model = [&](const fs::path& acoustic, const fs::path& folder, const std::string& lm) {
    for (const char* f : {"means", "variances", "transition_matrices"}) write(acoustic / f, "s3\n");
    write(acoustic / "mdef", "BMDF");
    write(acoustic / "noisedict", "<s> SIL\n");
    write(acoustic / "feat.params", "-nfilt 25\n");
    write(folder / lm, "Trie Language Model");
    write(folder / "words.dict", "a AH\n");
  };
  model(root / "de-de" / "acoustic", root / "de-de", "de.lm.bin");
  model(root / "pt_BR", root / "pt_BR", "pt.lm.bin");
  model(root / "fr-fr" / "acoustic", root / "fr-fr", "fr-phone.lm.bin");  // phones only
  model(root / "it-it" / "acoustic", root / "it-it", "it.lm.bin");
  write(root / "it-it" / "acoustic" / "means", "garbage");
  auto speech = sphinxFramework(root);
  auto ids = [](const std::vector<Locale>& ls) {
    std::vector<std::string> out;
    for (const auto& l : ls) out.push_back(l.bcp47());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(speech->installedLocales()), (std::vector<std::string>{"de-DE", "pt-BR"}));
  EXPECT_EQ(ids(speech->supportedLocales()), (std::vector<std::string>{"de-DE", "en-US", "pt-BR"}));
  std::string error;
  auto module = speech->transcriber(localeOf("en-US"));
  // No installation request is made, since nothing is ever downloaded.
  EXPECT_FALSE(speech->installationRequest(*module, error));

  // A locale without a model fails to start.
  auto analyzer = speech->analyzer(speech->transcriber(localeOf("fr-FR")));
  // fr-FR has no model folder, so start fails and the analyzer never runs.
  EXPECT_FALSE(analyzer->start(std::make_shared<InputStream>(), error));
  EXPECT_EQ(error, "no speech model for fr-FR");
  analyzer->finalizeThroughEndOfInput();  // returns at once
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavlo
