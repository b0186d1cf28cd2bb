// `record --speech en-us` against the private sound server of
// scripts/test.sh: flite's speech played on "speakers" and into the "mic"
// comes back as transcripts of "them" and "me".
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/live_helper.h"
#include "tests/support/player.h"
#include "tests/support/run.h"
#include "tests/support/speech_fixture.h"

namespace tavlo {
namespace {

using test::HelperEvent;

const char* kMe =
    "Good morning everyone, and thank you for joining the weekly planning meeting. First, let "
    "us look at what we finished last week.";
const char* kThem =
    "Sarah will send the detailed report after lunch. Second, we need to talk about the release "
    "date for the mobile app.";

// Plays `wav` into `sink` from a process that is not in the helper's family.
bool playApart(const std::string& wav, const std::string& sink) {
  std::string cmd = "setsid -f paplay -d " + sink + " '" + wav + "' >/dev/null 2>&1 </dev/null";
  return std::system(cmd.c_str()) == 0;
}

std::vector<std::string> finalWords(const std::vector<HelperEvent>& events,
                                    const std::string& track) {
  std::vector<std::string> words;
  for (const auto& e : test::eventsOf(events, "speech"))
    if (e["track"] == track && e["final"])
      for (const auto& w : test::wordsOf(e["text"])) words.push_back(w);
  return words;
}

TEST(RecordSpeech, TranscribesBothTracksLive) {
  if (!test::pulseAvailable()) {
    if (test::pulseRequired()) FAIL() << "no sound server, and TAVLO_REQUIRE_PULSE=1";
    GTEST_SKIP() << "no sound server";
  }
  test::TempDir dir;
  auto me = test::fliteSpeech(kMe, dir / "me.wav");
  auto them = test::fliteSpeech(kThem, dir / "them.wav");
  ASSERT_TRUE(me && them) << "flite did not speak";

  test::LiveHelper helper({TAVLO_AUDIO_BIN, "record", "--dir", dir / "rec", "--speech", "en-us"});
  ASSERT_TRUE(helper.waitFor(
      [](const auto& events) { return !test::eventsOf(events, "speech-ready").empty(); }, 30))
      << helper.log();
  EXPECT_EQ(test::eventsOf(helper.events(), "speech-ready")[0],
            nlohmann::json({{"t", "speech-ready"}, {"tracks", {"me", "them"}}}));
  EXPECT_TRUE(test::eventsOf(helper.events(), "speech-off").empty());

  ASSERT_TRUE(playApart(them->wav, "speakers"));
  ASSERT_TRUE(playApart(me->wav, "micfeed"));
  // Each track's last words, once the 300 ms pause after them has passed.
  auto heardAll = [](const std::vector<HelperEvent>& events) {
    auto m = finalWords(events, "me"), t = finalWords(events, "them");
    return !m.empty() && m.back() == "week" && !t.empty() && t.back() == "app";
  };
  helper.waitFor(heardAll, 60);
  helper.send("stop");
  EXPECT_EQ(helper.wait(30), 0);

  auto events = helper.events();
  for (auto [track, said] : {std::pair{"me", &*me}, std::pair{"them", &*them}}) {
    std::vector<std::string> truth;
    for (const auto& w : said->words) truth.push_back(w.text);
    auto heard = finalWords(events, track);
    double wer = test::wordErrorRate(truth, heard);
    // The recogniser's accuracy is measured on files; this shows that both
    // tracks reach it through the sound server.
    EXPECT_LE(wer, 0.35) << track << ": " << ::testing::PrintToString(heard);
    std::printf("%s: word error rate %.1f%% over %zu words\n", track, wer * 100, truth.size());
  }
  EXPECT_NE(helper.log().find("speech: listening in en-US"), std::string::npos) << helper.log();
}

}  // namespace
}  // namespace tavlo
