// The shipped program's transcriber (pocketsphinx) on speech from flite's
// voice "slt", with the synthesiser's own word times as the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/run.h"
#include "tests/support/speech_fixture.h"

namespace tavlo {
namespace {

using test::Speech;
using test::wordErrorRate;
using test::wordsOf;

// The first two sentences of the meeting script; the benchmark says all
// of it.
const char* kScript =
    "Good morning everyone, and thank you for joining the weekly planning meeting. First, let "
    "us look at what we finished last week.";

// The script, 12 s of silence and the script again: long enough for --break
// at the 20 s mark, with speech after it.
std::optional<Speech> twice(const test::TempDir& dir) {
  auto once = test::fliteSpeech(kScript, dir / "once.wav");
  if (!once) return std::nullopt;
  std::string silence = dir / "silence.wav", both = dir / "twice.wav";
  std::string cmd = "sox -n -r 16000 -c 1 -b 16 '" + silence + "' trim 0 12 && sox '" + once->wav +
                    "' '" + silence + "' '" + once->wav + "' '" + both + "'";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  Speech speech = *once;
  speech.wav = both;
  speech.samples.resize(once->samples.size() + 12 * 16000, 0.0f);
  speech.samples.insert(speech.samples.end(), once->samples.begin(), once->samples.end());
  double secondMs = double(once->samples.size()) / 16 + 12000;
  for (auto w : once->words) {
    w.startMs += secondMs;
    w.endMs += secondMs;
    speech.words.push_back(w);
  }
  return speech;
}

struct Transcript {
  test::RunResult run;
  std::vector<std::string> words;  // of the final results
  std::vector<double> startMs;     // of each word
  int volatiles = 0;
};

Transcript transcribe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TAVLO_AUDIO_BIN, "speech-file"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::RunOptions options;
  options.timeoutSeconds = 300;
  Transcript t;
  t.run = test::runProgram(argv, options);
  std::istringstream out(t.run.out);
  for (std::string line; std::getline(out, line);) {
    auto e = nlohmann::json::parse(line);
    EXPECT_EQ(e["t"], "speech");
    EXPECT_EQ(e["track"], "them");
    if (!e["final"]) {
      ++t.volatiles;
      continue;
    }
    for (const auto& w : e["words"]) {
      t.words.push_back(wordsOf(w["text"]).at(0));
      t.startMs.push_back(w["startMs"]);
    }
  }
  return t;
}

// Differences between heard and said starts of the words heard right.
std::vector<double> startErrors(const Transcript& t, const Speech& speech) {
  std::vector<std::string> truth;
  for (const auto& w : speech.words) truth.push_back(w.text);
  std::vector<double> d;
  for (auto [i, j] : test::matchedWords(truth, t.words))
    d.push_back(t.startMs[j] - speech.words[i].startMs);
  return d;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

TEST(RealSpeech, TranscribesAFileDirectlyAndThroughATrack) {
  test::TempDir dir;
  auto said = twice(dir);
  ASSERT_TRUE(said) << "flite or sox did not make the speech";
  std::vector<std::string> truth;
  for (const auto& w : said->words) truth.push_back(w.text);

  // Both at once: the machine has two cores.
  auto live = std::async(std::launch::async, [&] {
    return transcribe({"en-US", said->wav, "--live", "--break"});
  });
  Transcript plain = transcribe({"en-us", said->wav});
  Transcript track = live.get();

  for (const Transcript* t : {&plain, &track}) {
    EXPECT_EQ(t->run.status, 0) << t->run.err;
    EXPECT_EQ(t->run.err, "");
    EXPECT_GT(t->volatiles, 0);
    double wer = wordErrorRate(truth, t->words);
    EXPECT_LE(wer, 0.15) << ::testing::PrintToString(t->words);
    std::printf("%s: word error rate %.1f%%\n", t == &plain ? "plain" : "live", wer * 100);
  }

  // Plain mode stamps the file's own time: starts match the synthesiser's.
  auto d = startErrors(plain, *said);
  ASSERT_GE(d.size(), truth.size() * 3 / 4);
  std::vector<double> abs;
  for (double x : d) abs.push_back(std::fabs(x));
  EXPECT_LE(median(abs), 50);
  std::printf("plain: word start error median %.0f ms over %zu words\n", median(abs), abs.size());

  // Through a track the times are program time: the file's time plus the
  // track's anchor. Around that offset the starts are as close, also after
  // the buffer from the past that --break put in at 20 s.
  auto e = startErrors(track, *said);
  ASSERT_GE(e.size(), truth.size() * 3 / 4);
  double offset = median(e);
  EXPECT_GE(offset, -50);
  std::vector<double> around;
  for (double x : e) around.push_back(std::fabs(x - offset));
  EXPECT_LE(median(around), 50);
  std::printf("live: anchor %.0f ms, word start error median %.0f ms\n", offset, median(around));
}

TEST(RealSpeech, ListsAndInstallsTheModelsOnDisk) {
  auto locales = test::runProgram({TAVLO_AUDIO_BIN, "speech-locales", "extra"});
  EXPECT_EQ(locales.status, 0);
  EXPECT_EQ(locales.err, "");
  auto answer = nlohmann::json::parse(locales.out);
  EXPECT_EQ(answer["available"], true);
  EXPECT_NE(std::find(answer["supported"].begin(), answer["supported"].end(), "en-US"),
            answer["supported"].end());
  EXPECT_EQ(answer["installed"], nlohmann::json({"en-US"}));  // pocketsphinx-en-us

  for (auto [locale, out] : std::vector<std::pair<const char*, const char*>>{
           {"EN_us", "{\"installed\":true}\n"},
           {"en-GB", "{\"installed\":true}\n"},  // the nearest supported: en-US
           {"fr-FR", "{\"installed\":false}\n"}}) {
    auto r = test::runProgram({TAVLO_AUDIO_BIN, "speech-install", locale});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out) << locale;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace tavlo
