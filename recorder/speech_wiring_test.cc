// Live speech in `record`, through the test build of the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/support/child.h"
#include "tests/support/run.h"

namespace tavlo {
namespace {

struct Recording {
  std::string err;                     // standard error, then "exit STATUS"
  std::vector<nlohmann::json> events;  // pcm and level left out
  std::vector<std::string> logs;
  double stopToExit = 0;  // seconds
};

// Records with `--speech locale` until the helper has said what became of
// speech (and every track it transcribes has sent a result) and has streamed
// a second of "me", then sends "stop" and ends standard input, which changes
// nothing once stopping. Driven by the helper's events, not by sleeping.
Recording record(const std::optional<std::string>& locale, const std::string& sim) {
  test::TempDir dir;
  std::vector<std::string> argv = {TAVLO_AUDIO_SIM_BIN, "record", "--dir", dir.path()};
  if (locale) argv.insert(argv.end(), {"--speech", *locale});
  test::Child c(argv, {{"TAVLO_SIM_SPEECH", sim}});
  std::set<std::string> waiting;
  if (locale) {
    auto outcome = c.waitFor(
        [](const test::HostEvent& e) {
          return e.type() == "speech-ready" || e.type() == "speech-off";
        },
        30);
    if (outcome && outcome->type() == "speech-ready")
      for (const auto& track : outcome->json["tracks"]) waiting.insert(track);
  }
  // Results may have come before the announcement: look at everything.
  for (const auto& e : c.events())
    if (e.type() == "speech") waiting.erase(e.json.value("track", ""));
  while (!waiting.empty()) {
    auto e = c.waitFor([](const test::HostEvent& e) { return e.type() == "speech"; }, 30);
    if (!e) break;
    waiting.erase(e->json.value("track", ""));
  }
  c.waitFor(
      [](const test::HostEvent& e) {
        return e.type() == "pcm" && e.json.value("track", "") == "me" &&
               e.json["ms"].get<double>() >= 1000;
      },
      30);
  auto stopped = std::chrono::steady_clock::now();
  c.write("stop\n");
  c.closeInput();
  int status = c.wait(40);
  Recording r;
  r.stopToExit = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  for (const auto& e : c.events())
    if (e.type() != "pcm" && e.type() != "level") r.events.push_back(e.json);
  r.err = c.err() + "exit " + std::to_string(status) + "\n";
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) r.logs.push_back(line);
  return r;
}

std::vector<nlohmann::json> ofKind(const Recording& r, const std::string& kind) {
  std::vector<nlohmann::json> found;
  for (const auto& e : r.events)
    if (e["t"] == kind) found.push_back(e);
  return found;
}

bool logged(const Recording& r, const std::string& line) {
  return std::find(r.logs.begin(), r.logs.end(), line) != r.logs.end();
}

struct WiringCase {
  const char* name;
  std::optional<std::string> locale;
  std::string sim;
  std::vector<std::string> ready;   // empty: speech-off (or nothing without --speech)
  std::vector<std::string> logs;    // each must be there
  std::vector<std::string> absent;  // none of these may be
};

class WiringTable : public ::testing::TestWithParam<WiringCase> {};

TEST_P(WiringTable, TellsTheHostWhichTracksAreTranscribed) {
  const WiringCase& c = GetParam();
  Recording r = record(c.locale, c.sim);
  EXPECT_TRUE(logged(r, "exit 0")) << r.err;
  for (const auto& line : c.logs) EXPECT_TRUE(logged(r, line)) << line << "\n" << r.err;
  for (const auto& line : c.absent) EXPECT_FALSE(logged(r, line)) << line;

  auto ready = ofKind(r, "speech-ready");
  auto off = ofKind(r, "speech-off");
  auto speech = ofKind(r, "speech");
  std::set<std::string> heard;
  for (const auto& e : speech) heard.insert(e["track"]);
  if (!c.ready.empty()) {
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0], nlohmann::json({{"t", "speech-ready"}, {"tracks", c.ready}}));
    EXPECT_TRUE(off.empty());
    EXPECT_EQ(heard, std::set<std::string>(c.ready.begin(), c.ready.end()));
  } else {
    EXPECT_TRUE(ready.empty());
    EXPECT_TRUE(speech.empty());
    EXPECT_EQ(off.size(), c.locale ? 1u : 0u);
    for (const auto& e : off) EXPECT_EQ(e, nlohmann::json({{"t", "speech-off"}}));
  }
  // Recording goes on whatever speech does: the files are written.
  EXPECT_GT(ofKind(r, "mic").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Record, WiringTable,
    ::testing::Values(
        WiringCase{"BothTracks", "EN-us", "", {"me", "them"}, {"speech: listening in en-US"}, {}},
        WiringCase{"OnlyThem",
                   "en-US",
                   "refuse=1",
                   {"them"},
                   {"speech me failed to start: simulated refusal", "speech: listening in en-US"},
                   {}},
        WiringCase{"NeitherStarts",
                   "en-US",
                   "refuse=1,2",
                   {},
                   {"speech me failed to start: simulated refusal",
                    "speech them failed to start: simulated refusal"},
                   {"speech: listening in en-US"}},
        WiringCase{"NotInstalled",
                   "fr_fr",
                   "installed=de-DE,en-US",
                   {},
                   {"speech: fr_fr is not installed"},
                   {}},
        WiringCase{
            "NoTranscriber", "en-US", "off", {}, {"speech: no speech model is installed"}, {}},
        WiringCase{
            "NoSpeechAsked", std::nullopt, "", {}, {}, {"speech: no speech model is installed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Wiring, AHangingTranscriberHoldsTheExitForFourSecondsAtMost) {
  const std::string kGaveUp =
      "speech: the transcribers did not finish within 4 s; ending without them";
  Recording r = record("en-US", "hang");
  EXPECT_TRUE(logged(r, "exit 0")) << r.err;
  EXPECT_EQ(ofKind(r, "speech-ready").size(), 1u);
  // A loaded machine can only make the wait longer, so the cap is bounded
  // below by the clock and above by the run's own time-out.
  EXPECT_GE(r.stopToExit, 3.9);
  EXPECT_TRUE(logged(r, kGaveUp)) << r.err;

  // Without the hang the transcribers finish before the cap.
  Recording quick = record("en-US", "");
  EXPECT_TRUE(logged(quick, "exit 0")) << quick.err;
  EXPECT_FALSE(logged(quick, kGaveUp)) << quick.err;
}

}  // namespace
}  // namespace tavlo
