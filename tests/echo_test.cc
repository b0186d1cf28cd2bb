// `record --echo-cancel` against the private sound server: a far-end voice
// plays on the speakers while the microphone hears it through a room
// (delayed, 10 dB quieter, coloured by sox's reverb) and a near-end voice
// alone and over it. Two helpers record the same sound at once, one with
// the option and one without, so each window is measured against exactly
// the same input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tests/support/audio_fixtures.h"
#include "tests/support/live_helper.h"
#include "tests/support/player.h"
#include "tests/support/run.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/speech_fixture.h"

namespace tavlo {
namespace {

using test::HelperEvent;
constexpr double kRate = 48000;

const char* kFarText =
    "Sarah will send the detailed report after lunch. Second, we need to talk about the release "
    "date for the mobile app. The design team has finished the new screens, and the testers "
    "found only three problems last week.";
const char* kNearText =
    "Good morning everyone, and thank you for joining. First, let us look at what we finished "
    "last week. I think the budget is fine.";

// dst[a, b) (seconds) = src from `from` seconds on, `delayMs` later.
void put(std::vector<float>& dst, const std::vector<float>& src, double a, double b, double from,
         double delayMs = 0) {
  const size_t d = size_t(delayMs * kRate / 1000);
  for (size_t i = size_t(a * kRate); i < size_t(b * kRate); ++i) {
    const size_t j = i - size_t(a * kRate) + size_t(from * kRate);
    if (j < src.size() && i + d < dst.size()) dst[i + d] += src[j];
  }
}

// The speakers' and the microphone's sound (seconds in the files): the far
// end alone 0.5-7.5, the near end alone 7.8-10.3, both 10.5-13.5, the far
// end alone again 13.5-16.5.
struct Material {
  std::vector<float> spk, feed, nearEnd;
};
const double kEnd = 17;
Material material(double delayMs, bool echo) {
  static const auto farTalk = test::espeakVoice("en-us", kFarText);
  static const auto farRoom = test::espeakVoice("en-us", kFarText, true);
  static const auto nearTalk = test::espeakVoice("en-gb+f3", kNearText);
  Material m;
  m.spk.assign(size_t(kEnd * kRate), 0);
  m.feed = m.nearEnd = m.spk;
  put(m.spk, farTalk, 0.5, 7.5, 0);
  put(m.spk, farTalk, 10.5, 16.5, 7);
  if (echo) {
    put(m.feed, farRoom, 0.5, 7.5, 0, delayMs);
    put(m.feed, farRoom, 10.5, 16.5, 7, delayMs);
  }
  put(m.nearEnd, nearTalk, 7.8, 10.3, 0);
  put(m.nearEnd, nearTalk, 10.5, 13.5, 2.5);
  for (size_t i = 0; i < m.feed.size(); ++i) m.feed[i] += m.nearEnd[i];
  return m;
}

double db(double meanSquare) {
  return 10 * std::log10(meanSquare + 1e-20);
}

// Mean square of `x` (at `perMs` samples a millisecond) over [a, b) ms.
double power(const std::vector<float>& x, double perMs, double a, double b) {
  double sum = 0;
  size_t n = 0;
  for (auto i = int64_t(a * perMs); i < int64_t(b * perMs); ++i, ++n)
    if (i >= 0 && size_t(i) < x.size()) sum += double(x[size_t(i)]) * x[size_t(i)];
  return n ? sum / double(n) : 0;
}

// Where a signal first reaches -40 dB over 10 ms, in ms from its start.
std::optional<double> onsetMs(const std::vector<float>& x, double perMs) {
  const size_t block = size_t(10 * perMs);
  for (size_t i = 0; i + block <= x.size(); i += block / 4)
    if (db(power(x, 1, double(i), double(i + block))) > -40) return double(i) / perMs;
  return std::nullopt;
}

// One helper's recording of the material: its "me" and "them" pcm events
// and where file time 0 falls on its recording clock.
struct Take {
  test::PcmTimeline me, them;
  double zeroMs = 0;
  std::string dir, log;
  std::vector<HelperEvent> events;
  // "me" over [a, b) seconds of the material, in dB (pcm events).
  double meDb(double a, double b) const {
    return db(
        power(me.samples, 16, zeroMs + a * 1000 - me.firstMs, zeroMs + b * 1000 - me.firstMs));
  }
};

// Plays both files from one shell that is not in the helpers' family, so the
// two start within a few milliseconds of each other even on a busy machine.
bool playApart(const std::string& speakers, const std::string& micfeed) {
  std::string cmd = "setsid -f sh -c \"paplay -d micfeed '" + micfeed + "' & paplay -d speakers '" +
                    speakers + "' & wait\" >/dev/null 2>&1 </dev/null";
  return std::system(cmd.c_str()) == 0;
}

// Records `m` with two helpers at once, with and without --echo-cancel.
std::pair<Take, Take> record(const Material& m, const test::TempDir& dir,
                             std::vector<std::string> extra = {}) {
  test::writeWav(dir / "spk.wav", m.spk, kRate, 1);
  test::writeWav(dir / "feed.wav", m.feed, kRate, 1);
  auto args = [&](const std::string& name, bool echo) {
    std::vector<std::string> a = {TAVLO_AUDIO_BIN, "record", "--dir", dir / name};
    if (echo) a.push_back("--echo-cancel");
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  test::LiveHelper with(args("with", true)), without(args("without", false));
  auto started = [](const std::vector<HelperEvent>& e) {
    return !test::eventsOf(e, "level").empty();
  };
  EXPECT_TRUE(with.waitFor(started, 30) && without.waitFor(started, 30));
  if (!extra.empty()) {
    auto ready = [](const std::vector<HelperEvent>& e) {
      return !test::eventsOf(e, "speech-ready").empty();
    };
    with.waitFor(ready, 30);
    without.waitFor(ready, 30);
  }
  EXPECT_TRUE(playApart(dir / "spk.wav", dir / "feed.wav"));
  // The helpers' own clock says when the material has played.
  auto heardMs = [](const std::vector<HelperEvent>& e) {
    auto t = test::pcmTimeline(e, "them");
    return t.samples.empty() ? 0.0 : t.msOf(t.samples.size());
  };
  const double from = heardMs(without.events());
  without.waitFor([&](const auto& e) { return heardMs(e) > from + (kEnd + 2) * 1000; }, 60);
  if (!extra.empty()) without.waitFor([](const auto&) { return false; }, 3);
  with.send("stop");
  without.send("stop");
  EXPECT_EQ(with.wait(30), 0);
  EXPECT_EQ(without.wait(30), 0);
  auto take = [&](test::LiveHelper& h, const std::string& name) {
    Take t;
    auto events = h.events();
    t.me = test::pcmTimeline(events, "me");
    t.them = test::pcmTimeline(events, "them");
    t.dir = dir / name;
    t.log = h.log();
    t.events = events;
    auto heard = onsetMs(t.them.samples, 16), played = onsetMs(m.spk, 48);
    EXPECT_TRUE(heard && played) << name << " heard nothing on the speakers";
    if (heard && played) t.zeroMs = t.them.firstMs + *heard - *played;
    return t;
  };
  auto a = take(with, "with"), b = take(without, "without");
  return {a, b};
}

class EchoCancel : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    if (!test::pulseAvailable()) {
      if (test::pulseRequired()) FAIL() << "no sound server, and TAVLO_REQUIRE_PULSE=1";
      GTEST_SKIP() << "no sound server";
    }
    // On a loaded machine "them" can come later than "me" may wait for it,
    // and those seconds pass through: not yet steady enough for every run.
    if (!std::getenv("TAVLO_ECHO_REAL")) GTEST_SKIP() << "a measured run: TAVLO_ECHO_REAL=1";
  }
};

TEST_P(EchoCancel, RemovesTheSpeakersFromMeAndKeepsTheVoice) {
  const double delay = GetParam();
  test::TempDir dir;
  Material m = material(delay, true);
  ASSERT_GT(m.spk.size(), 0u);
  auto [with, without] = record(m, dir);
  ASSERT_FALSE(with.me.samples.empty() || without.me.samples.empty());

  // Far end alone, whole seconds from 2 s after it starts.
  std::vector<double> windows = {2.5, 3.5, 4.5, 5.5, 6.5, 14, 15};
  double sum = 0, worst = 1e9;
  int n = 0;
  std::string seen;
  for (double a : windows) {
    const double before = without.meDb(a, a + 1);
    if (before < -55) continue;  // a pause
    const double erle = before - with.meDb(a, a + 1);
    sum += erle;
    worst = std::min(worst, erle);
    ++n;
    seen += " " + std::to_string(int(std::lround(erle)));
  }
  ASSERT_GT(n, 3) << with.log;
  const double nearOnly = with.meDb(8, 10.2) - without.meDb(8, 10.2);
  // The near end in double talk, against its own level in the input
  // (the microphone's gain comes from the near-end-only window).
  const double gain = without.meDb(8, 10.2) - db(power(m.nearEnd, 48, 8000, 10200));
  const double doubleTalk = with.meDb(10.6, 13.4) - gain - db(power(m.nearEnd, 48, 10600, 13400));
  const double doubleTalkBefore =
      without.meDb(10.6, 13.4) - gain - db(power(m.nearEnd, 48, 10600, 13400));
  std::printf(
      "echo %.0f ms: ERLE mean %.1f dB, worst %.1f dB (per second:%s); near end alone "
      "%+.2f dB; in double talk %+.2f dB (without the option %+.2f dB)\n",
      delay, sum / n, worst, seen.c_str(), nearOnly, doubleTalk, doubleTalkBefore);
  EXPECT_GE(sum / n, 30) << with.log;
  EXPECT_GE(worst, 20) << with.log;
  EXPECT_NEAR(nearOnly, 0, 1);
  EXPECT_NEAR(doubleTalk, 0, 3);

  // The file holds what the pcm events carried: the same levels where
  // there is sound, and the echo as far down.
  auto file = test::decoded48(std::filesystem::path(with.dir) / "me.m4a");
  auto fileBefore = test::decoded48(std::filesystem::path(without.dir) / "me.m4a");
  ASSERT_TRUE(file && fileBefore);
  auto fileDb = [&](const std::vector<float>& f, const Take& t, double a, double b) {
    return db(power(f, 48, t.zeroMs + a * 1000, t.zeroMs + b * 1000));
  };
  for (auto [a, b] : {std::pair{8.0, 10.2}, std::pair{10.6, 13.4}})
    EXPECT_NEAR(fileDb(*file, with, a, b), with.meDb(a, b), 1) << a;
  double fileSum = 0;
  int fileN = 0;
  for (double a : windows) {
    if (without.meDb(a, a + 1) < -55) continue;
    fileSum += fileDb(*fileBefore, without, a, a + 1) - fileDb(*file, with, a, a + 1);
    ++fileN;
  }
  std::printf("echo %.0f ms: in the files, ERLE mean %.1f dB\n", delay, fileSum / fileN);
  EXPECT_GE(fileSum / fileN, 30);
}

INSTANTIATE_TEST_SUITE_P(Delays, EchoCancel, ::testing::Values(30.0, 120.0, 250.0));

TEST_F(EchoCancel, WithHeadphonesMeKeepsItsLevel) {
  // The speakers play, the microphone hears only the near end.
  test::TempDir dir;
  Material m = material(0, false);
  for (size_t i = 0; i < m.nearEnd.size(); ++i) m.feed[i] = 0;
  std::fill(m.nearEnd.begin(), m.nearEnd.end(), 0.0f);
  static const auto nearTalk = test::espeakVoice("en-gb+f3", kNearText);
  put(m.nearEnd, nearTalk, 1, 9, 0);
  put(m.nearEnd, nearTalk, 10, 16.5, 0);
  m.feed = m.nearEnd;
  auto [with, without] = record(m, dir);
  for (auto [a, b] : {std::pair{1.0, 5.0}, std::pair{5.0, 9.0}, std::pair{10.0, 16.5}}) {
    const double change = with.meDb(a, b) - without.meDb(a, b);
    std::printf("headphones %.0f-%.0f s: %+.2f dB\n", a, b, change);
    EXPECT_NEAR(change, 0, 0.5) << with.log;
  }
}

// A measured run, not part of CI (the recogniser's load makes it slow on a
// busy machine): TAVLO_ECHO_SPEECH=1. flite's far end (which the recogniser
// reads well) echoes into the microphone 120 ms late; how many of its words
// reach the transcript of "me", with the option and without.
TEST_F(EchoCancel, FarEndWordsInTheTranscriptOfMe) {
  if (!std::getenv("TAVLO_ECHO_SPEECH")) GTEST_SKIP() << "a measured run: TAVLO_ECHO_SPEECH=1";
  test::TempDir dir;
  auto far = test::fliteSpeech(
      "Sarah will send the detailed report after lunch. Second, we need to talk about the "
      "release date for the mobile app, and the testers found three problems last week.",
      dir / "far16.wav");
  ASSERT_TRUE(far);
  auto clip =
      test::floatSamplesOf("sox '" + far->wav + "' -t raw -e floating-point -b 32 -r 48000 -c 1 -");
  auto room =
      test::floatSamplesOf("sox '" + far->wav +
                           "' -t raw -e floating-point -b 32 -r 48000 -c 1 - highpass 120 lowpass "
                           "5000 reverb 40 50 30 100 0 0 vol -10dB");
  ASSERT_LT(clip.size(), size_t(15 * kRate));
  Material m;
  m.spk.assign(size_t(kEnd * kRate), 0);
  m.feed = m.nearEnd = m.spk;
  put(m.spk, clip, 0.5, 16, 0);
  put(m.feed, room, 0.5, 16, 0, 120);
  auto [with, without] = record(m, dir, {"--speech", "en-us"});
  std::vector<std::string> truth;
  for (const auto& w : far->words) truth.push_back(w.text);
  auto count = [&](const std::vector<HelperEvent>& events) {
    std::vector<std::string> heard;
    for (const auto& e : test::eventsOf(events, "speech"))
      if (e["track"] == "me" && e["final"])
        for (const auto& w : test::wordsOf(e["text"])) heard.push_back(w);
    return test::matchedWords(truth, heard).size();
  };
  const size_t a = count(with.events), b = count(without.events);
  std::printf("far-end words in the transcript of me: %zu of %zu with the option, %zu without\n", a,
              truth.size(), b);
  EXPECT_LE(double(a), 0.1 * double(truth.size()));
}

}  // namespace
}  // namespace tavlo
