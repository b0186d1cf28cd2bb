// Live speech in `record`, through the test build of the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/support/run.h"

namespace tavlo {
namespace {

using test::RunResult;

// What one run of the program gave: the raw result, the parsed events other than pcm and level,
// stderr split into lines, and the time from the scheduled stop to exit.
struct Recording {
  RunResult run;
  std::vector<nlohmann::json> events;  // pcm and level left out
  std::vector<std::string> logs;
  double stopToExit = 0;  // seconds
};

// Records with `--speech locale` for a second, then sends "stop" (and ends
// standard input, which changes nothing once stopping).
Recording record(const std::optional<std::string>& locale, const std::string& sim) {
  test::TempDir dir;
  // The shell prints the program's exit status to stderr after it ends, so a run's status appears
  // as the log line "exit 0".
  std::string command = "(sleep 1; echo stop) |  '" TAVLO_AUDIO_SIM_BIN "' record --dir '" +
                        dir.path() + "'" + (locale ? " --speech '" + *locale + "'" : "") +
                        "; echo \"exit $?\" >&2";
  test::RunOptions options;
  options.env["TAVLO_SIM_SPEECH"] = sim;
  options.timeoutSeconds = 40;
  auto began = std::chrono::steady_clock::now();
  Recording r;
  r.run = test::runProgram({"/bin/sh", "-c", command}, options);
  // Subtracts the one-second sleep before "stop", leaving roughly the time from stop to exit,
  // shell start-up included.
  r.stopToExit =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() - 1;
  // The payload of a pcm event follows its line; only lines that start an
  // event are read.
  std::istringstream out(r.run.out);
  for (std::string line; std::getline(out, line);) {
    // Keeps only lines beginning with '{', so the payload lines after pcm events are skipped.
    if (line.rfind("{", 0) != 0) continue;
    // Parsing without exceptions: a malformed line comes back discarded and is passed over.
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_discarded() || e["t"] == "pcm" || e["t"] == "level") continue;
    r.events.push_back(e);
  }
  std::istringstream err(r.run.err);
  for (std::string line; std::getline(err, line);) r.logs.push_back(line);
  return r;
}

std::vector<nlohmann::json> ofKind(const Recording& r, const std::string& kind) {
  std::vector<nlohmann::json> found;
  for (const auto& e : r.events)
    if (e["t"] == kind) found.push_back(e);
  return found;
}

// Exact whole-line match against the lines of stderr.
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
  EXPECT_TRUE(logged(r, "exit 0")) << r.run.err;
  for (const auto& line : c.logs) EXPECT_TRUE(logged(r, line)) << line << "\n" << r.run.err;
  for (const auto& line : c.absent) EXPECT_FALSE(logged(r, line)) << line;

  auto ready = ofKind(r, "speech-ready");
  auto off = ofKind(r, "speech-off");
  auto speech = ofKind(r, "speech");
  std::set<std::string> heard;
  // Tracks that produced at least one speech event; they must be exactly the tracks reported
  // ready.
  for (const auto& e : speech) heard.insert(e["track"]);
  if (!c.ready.empty()) {
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0], nlohmann::json({{"t", "speech-ready"}, {"tracks", c.ready}}));
    EXPECT_TRUE(off.empty());
    EXPECT_EQ(heard, std::set<std::string>(c.ready.begin(), c.ready.end()));
  } else {
    EXPECT_TRUE(ready.empty());
    EXPECT_TRUE(speech.empty());
    // A speech-off event is expected only when --speech was given and no track started.
    EXPECT_EQ(off.size(), c.locale ? 1u : 0u);
    for (const auto& e : off) EXPECT_EQ(e, nlohmann::json({{"t", "speech-off"}}));
  }
  // Recording goes on whatever speech does: the files are written.
  EXPECT_GT(ofKind(r, "mic").size(), 0u);
}

// refuse=1 refuses the first start, the "me" one, leaving "them"; refuse=1,2 refuses both; the
// not-installed line repeats the request as typed, fr_fr, while "EN-us" is reported in its
// normalised form.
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
        WiringCase{"NoTranscriber", "en-US", "off", {}, {"speech: needs macOS 26"}, {}},
        WiringCase{"NoSpeechAsked", std::nullopt, "", {}, {}, {"speech: needs macOS 26"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Wiring, AHangingTranscriberHoldsTheExitForFourSecondsAtMost) {
  Recording r = record("en-US", "hang");
  EXPECT_TRUE(logged(r, "exit 0")) << r.run.err;
  EXPECT_EQ(ofKind(r, "speech-ready").size(), 1u);
  // With the transcriber hanging, exit must come at least 3.9 s after stop but before 7 s; without
  // the hang, within 3 s.
  EXPECT_GE(r.stopToExit, 3.9);
  EXPECT_LT(r.stopToExit, 7.0);

  // Without the hang the transcribers finish at once.
  Recording quick = record("en-US", "");
  EXPECT_LT(quick.stopToExit, 3.0);
}

}  // namespace
}  // namespace tavlo
