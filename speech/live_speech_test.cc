/*
 * Tests LiveSpeech and speechEvent against the sim speech platform configured through
 * setSimSpeech. The parameterised table turns transcript results into the JSON events expected
 * from them, checking text trimming, runs without times and millisecond rounding on more than one
 * timescale. The fixture tests feed PCM tones at millisecond stamps and read back what each
 * analyzer received through simInputs, simCounts and the captured logs and events. They cover
 * placement on the sample timeline, restarts after failures, dropping input while not running,
 * format conversion and finish blocking on a hung finalisation. TearDown resets the sim so each
 * test begins from a default one.
 */
#include "speech/live_speech.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/process.h"
#include "platform/sim/speech.h"
#include "tests/support/output_capture.h"
#include "tests/support/tone_files.h"

namespace tavlo {
namespace {

using test::OutputCapture;

// Builds a range on a 16 kHz timeline, so 16000 samples are one second: samples(16000, 16000)
// spans 1000 to 2000 ms.
TimeRange samples(int64_t start, int64_t length) {
  return {MediaTime{start, 16000}, MediaTime{length, 16000}};
}

// Only channel 0 is filled, so callers keep to one-channel formats such as the default 16 kHz mono
// one.
PcmBuffer tone(uint32_t frames, float value, AudioFormat format = {16000, 1, false}) {
  PcmBuffer b(format, frames);
  for (uint32_t i = 0; i < frames; ++i) b.channel(0)[i] = value;
  b.setFrameLength(frames);
  return b;
}

// Polls `cond` up to 500 times, 10 ms apart, giving background threads about five seconds before
// reporting false.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One row of the result table: a transcript result and the JSON event it must turn into.
struct EventCase {
  const char* name;
  TranscriptResult result;
  nlohmann::json event;  // null: no event
};

class SpeechEventTable : public ::testing::TestWithParam<EventCase> {};

TEST_P(SpeechEventTable, TurnsAResultIntoAnEvent) {
  // The track name "me" passed here is expected back in every event's "track" field.
  auto event = speechEvent("me", GetParam().result);
  if (GetParam().event.is_null()) {
    EXPECT_FALSE(event) << event->dump();
  } else {
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, GetParam().event);
  }
}

// An expected speech event; `words` lists only the runs that carry a time range.
nlohmann::json speechJson(bool final, int64_t start, int64_t end, const char* text,
                          nlohmann::json words) {
  return {{"t", "speech"}, {"track", "me"}, {"final", final}, {"startMs", start},
          {"endMs", end},  {"text", text},  {"words", words}};
}

// Empty or whitespace-only text yields no event even when final; text is the runs joined and
// trimmed while each word keeps its own spaces; a run with no range stays in text but not in
// words; with no timed run, start and end come from the whole result's range; times round to whole
// milliseconds, e.g. 19752 samples at 16 kHz is 1234.5 ms, expected as 1235, and 441 of 44100 is
// 10 ms.
INSTANTIATE_TEST_SUITE_P(
    Results, SpeechEventTable,
    ::testing::Values(
        EventCase{"EmptyText", {{{"", samples(0, 16000)}}, samples(0, 16000), true}, nullptr},
        EventCase{"OnlyWhiteSpace",
                  {{{" \n\t", samples(0, 16000)}, {"\xc2\xa0", {}}}, samples(0, 16000), false},
                  nullptr},
        EventCase{"NoTimedRuns",
                  {{{"hello", {}}, {" there", {}}}, samples(16000, 16000), false},
                  speechJson(false, 1000, 2000, "hello there", nlohmann::json::array())},
        EventCase{"LeadingSpaceStaysOnTheWord",
                  {{{" hello", samples(19752, 4000)}, {" world ", samples(24000, 8000)}},
                   samples(19752, 12248),
                   true},
                  speechJson(true, 1235, 2000, "hello world",
                             {{{"text", " hello"}, {"startMs", 1235}, {"endMs", 1485}},
                              {{"text", " world "}, {"startMs", 1500}, {"endMs", 2000}}})},
        EventCase{"UntimedRunsArePassedOver",
                  {{{"a", samples(0, 800)}, {" b", {}}, {" c", samples(1600, 800)}},
                   samples(0, 2400),
                   true},
                  speechJson(true, 0, 150, "a b c",
                             {{{"text", "a"}, {"startMs", 0}, {"endMs", 50}},
                              {{"text", " c"}, {"startMs", 100}, {"endMs", 150}}})},
        EventCase{
            "OtherTimescales",
            {{{"x", TimeRange{MediaTime{441, 44100}, MediaTime{441, 44100}}}},
             TimeRange{MediaTime{441, 44100}, MediaTime{441, 44100}},
             true},
            speechJson(true, 10, 20, "x", {{{"text", "x"}, {"startMs", 10}, {"endMs", 20}}})}),
    [](const auto& info) { return std::string(info.param.name); });

class LiveSpeechTest : public ::testing::Test {
 protected:
  // Restores a default sim so a script, failure count or hang set by one test does not carry into
  // the next.
  void TearDown() override { setSimSpeech({}); }

  // The sim's inputs as (analyzer, start sample, frames).
  static std::vector<std::tuple<int, int64_t, uint32_t>> inputs() {
    std::vector<std::tuple<int, int64_t, uint32_t>> out;
    // Keeps only the analyzer number, the start sample value and the frame count of each input,
    // leaving out the timescale and the samples.
    for (const auto& in : simInputs()) out.emplace_back(in.analyzer, in.start.value, in.frames);
    return out;
  }
};

TEST_F(LiveSpeechTest, PlacesFedBuffersAndSendsEveryResult) {
  SimSpeech sim;
  // The first result has empty text and is not final, so it makes no event; the second makes the
  // one scripted event, with " there" left out of words for having no range.
  sim.script = {
      {{{"", samples(0, 100)}}, samples(0, 100), false},
      {{{"Hello", samples(19752, 4000)}, {" there", {}}}, samples(19752, 12248), true},
  };
  setSimSpeech(sim);
  OutputCapture capture(testProcess());
  auto speech = std::make_shared<LiveSpeech>(testProcess(), "them", localeOf("en-US"));
  speech->feed(tone(1600, 0.1f), 900);  // before start: dropped
  ASSERT_TRUE(speech->start());
  speech->feed(tone(1600, 0.1f), 1000);
  speech->feed(tone(1600, 0.1f), 1100);  // snapped onto the first
  speech->feed(tone(0, 0.1f), 1150);     // empty: dropped
  speech->feed(tone(1600, 0.1f), 2000);  // a real gap stays
  speech->finish();
  auto out = capture.take();

  using In = std::tuple<int, int64_t, uint32_t>;
  // 1000 ms is sample 16000; the buffer fed at 1100 follows the first directly at 17600; the one
  // at 2000 ms keeps its gap at 32000. All reach analyzer 1 since nothing restarts.
  EXPECT_EQ(inputs(), (std::vector<In>{{1, 16000, 1600}, {1, 17600, 1600}, {1, 32000, 1600}}));
  std::vector<nlohmann::json> want = {
      {{"t", "speech"},
       {"track", "them"},
       {"final", true},
       {"startMs", 1235},
       {"endMs", 2000},
       {"text", "Hello there"},
       {"words", {{{"text", "Hello"}, {"startMs", 1235}, {"endMs", 1485}}}}},
  };
  // After the script, each input is answered with a final "sim" event spanning that input: 1600
  // frames are 100 ms, so the buffer at 1000 ms gives 1000 to 1100.
  for (auto [start, end] : {std::pair{1000, 1100}, {1100, 1200}, {2000, 2100}})
    want.push_back({{"t", "speech"},
                    {"track", "them"},
                    {"final", true},
                    {"startMs", start},
                    {"endMs", end},
                    {"text", "sim"},
                    {"words", {{{"text", " sim"}, {"startMs", start}, {"endMs", end}}}}});
  EXPECT_EQ(out.events, want);
  EXPECT_TRUE(out.logs.empty()) << out.logs[0];
}

// Feeds `at` until analyzer `n` has a buffer; true if it got one.
bool fedTo(LiveSpeech& speech, int n, double at) {
  // Each attempt feeds a fresh 160-frame tone (10 ms at 16 kHz) at the same stamp, so retries made
  // while an analyzer is still starting all ask for the same timeline position.
  return eventually([&] {
    speech.feed(tone(160, 0.1f), at);
    for (const auto& in : simInputs())
      if (in.analyzer == n) return true;
    return false;
  });
}

// Start sample of analyzer `n`'s first input, or -1 when it received none.
int64_t firstPositionOf(int n) {
  for (const auto& in : simInputs())
    if (in.analyzer == n) return in.start.value;
  return -1;
}

TEST_F(LiveSpeechTest, RestartsFiveTimesThenStops) {
  SimSpeech sim;
  sim.failing = 6;  // every analyzer's stream fails at its first input
  setSimSpeech(sim);
  OutputCapture capture(testProcess());
  auto speech = std::make_shared<LiveSpeech>(testProcess(), "me", localeOf("en-US"));
  ASSERT_TRUE(speech->start());
  // 10000 ms times n at 16 kHz is sample 160000 times n, so each new analyzer's first input must
  // land on a multiple of 160000.
  for (int n = 1; n <= 6; ++n) {
    // Each restart begins a new clock: its first buffer lands at its own
    // stamp (a multiple of 10 s here), not after the previous one.
    ASSERT_TRUE(fedTo(*speech, n, 10000.0 * n)) << n;
    EXPECT_EQ(firstPositionOf(n) % 160000, 0) << n;
  }
  speech->finish();
  auto out = capture.take();
  std::vector<std::string> want;
  // Five failures each followed by a numbered restart; the sixth failure finds the limit reached.
  for (int n = 1; n <= 5; ++n) {
    want.push_back("speech me stopped: simulated failure");
    want.push_back("speech me started again (" + std::to_string(n) + " of 5)");
  }
  want.push_back("speech me stopped: simulated failure");
  want.push_back("speech me: not starting again");
  EXPECT_EQ(out.logs, want);
  // Six starts in all: the first plus five restarts, with none after the sixth failure.
  EXPECT_EQ(simCounts().starts, 6);
}

TEST_F(LiveSpeechTest, DropsWhatIsFedWhileNotRunning) {
  // A failed first start, a restart in progress, a failed restart: nothing
  // reaches an analyzer and the next start's clock begins at its own stamp.
  SimSpeech sim;
  // Starts 1 and 4 are refused and start 3 waits until releaseSimStart; start 1 belongs to the
  // first LiveSpeech, so the second one's start is start 2.
  sim.refuse = {1, 4};
  sim.hold = 3;
  sim.failing = 2;  // the analyzers of starts 2 and 3 fail
  setSimSpeech(sim);
  OutputCapture capture(testProcess());
  auto speech = std::make_shared<LiveSpeech>(testProcess(), "them", localeOf("en-US"));
  EXPECT_FALSE(speech->start());
  speech->feed(tone(1600, 0.1f), 1000);
  EXPECT_TRUE(simInputs().empty());
  speech->finish();  // finalises nothing

  speech = std::make_shared<LiveSpeech>(testProcess(), "them", localeOf("en-US"));
  ASSERT_TRUE(speech->start());
  // Analyzer 2 fails at its first input, which begins restart 3, held by the sim.
  ASSERT_TRUE(fedTo(*speech, 2, 2000));
  ASSERT_TRUE(eventually([] { return simCounts().starts == 3; }));  // held
  // Inputs recorded so far, so the next input can be read at index `before`.
  size_t before = simInputs().size();
  // Fed while the restart is held: neither buffer may reach an analyzer, so the next input
  // recorded must be analyzer 3's.
  speech->feed(tone(1600, 0.1f), 3000);
  speech->feed(tone(1600, 0.1f), 3100);
  releaseSimStart();
  ASSERT_TRUE(fedTo(*speech, 3, 5000));
  EXPECT_EQ(simInputs()[before].analyzer, 3);
  // 5000 ms at 16 kHz is sample 80000: the new clock begins at the stamp of its first buffer, not
  // after the buffers dropped at 3000 and 3100.
  EXPECT_EQ(simInputs()[before].start.value, 80000) << "the clock did not move while held";

  ASSERT_TRUE(eventually([] { return simCounts().starts == 4; }));  // refused
  before = simInputs().size();
  // Gives the refused restart time to settle, so the last feed meets a stopped stream and is
  // dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  speech->feed(tone(1600, 0.1f), 6000);
  speech->finish();
  EXPECT_EQ(simInputs().size(), before);
  auto out = capture.take();
  EXPECT_EQ(out.logs, (std::vector<std::string>{
                          "speech them failed to start: simulated refusal",
                          "speech them stopped: simulated failure",
                          "speech them started again (1 of 5)",
                          "speech them stopped: simulated failure",
                          "speech them failed to start: simulated refusal",
                      }));
}

TEST_F(LiveSpeechTest, ConvertsOnlyForAnotherFormat) {
  // At 48 kHz every buffer passes through the converter and is placed on a
  // 48 kHz timeline; at 16 kHz the samples arrive as they were.
  SimSpeech sim;
  sim.echo = false;
  // The analyzer asks for 48 kHz while the tones are 16 kHz, so every fed buffer needs converting.
  sim.format = AudioFormat{48000, 1, false};
  setSimSpeech(sim);
  auto speech = std::make_shared<LiveSpeech>(testProcess(), "me", localeOf("en-US"));
  ASSERT_TRUE(speech->start());
  // Ten 100 ms buffers from 1000 ms: one second of contiguous audio.
  for (int i = 0; i < 10; ++i) speech->feed(tone(1600, 0.25f), 1000 + 100 * i);
  speech->finish();
  auto in = simInputs();
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(in[0].start.timescale, 48000);
  // 1000 ms on a 48 kHz timeline is sample 48000.
  EXPECT_EQ(in[0].start.value, 48000);
  // One second at 48 kHz is 48000 frames in total.
  uint32_t frames = 0;
  for (const auto& i : in) frames += i.frames;
  EXPECT_NEAR(frames, 48000, 300);  // the converter holds back a few

  sim.format = AudioFormat{16000, 1, false};
  setSimSpeech(sim);
  speech = std::make_shared<LiveSpeech>(testProcess(), "me", localeOf("en-US"));
  ASSERT_TRUE(speech->start());
  speech->feed(tone(1600, 0.25f), 1000);
  speech->finish();
  // A single input with the same frame count and first sample value shows a 16 kHz buffer goes
  // through unchanged.
  ASSERT_EQ(simInputs().size(), 1u);
  EXPECT_EQ(simInputs()[0].start.timescale, 16000);
  EXPECT_EQ(simInputs()[0].frames, 1600u);
  EXPECT_EQ(simInputs()[0].first, 0.25f);
}

TEST_F(LiveSpeechTest, NoAudioFormatMeansNoStart) {
  SimSpeech sim;
  // With no format, start fails before the sim is asked to start any analyzer.
  sim.format.reset();
  setSimSpeech(sim);
  OutputCapture capture(testProcess());
  auto speech = std::make_shared<LiveSpeech>(testProcess(), "me", localeOf("en-US"));
  EXPECT_FALSE(speech->start());
  EXPECT_EQ(simCounts().starts, 0);
  speech->finish();
  EXPECT_EQ(capture.take().logs, std::vector<std::string>{"speech: no audio format"});
}

TEST_F(LiveSpeechTest, AFailureAfterFinishDoesNotRestart) {
  SimSpeech sim;
  // The stream fails only while finishing; one start and the "not starting again" line show that
  // finish does not restart it.
  sim.failAtEnd = true;
  setSimSpeech(sim);
  OutputCapture capture(testProcess());
  auto speech = std::make_shared<LiveSpeech>(testProcess(), "me", localeOf("en-US"));
  ASSERT_TRUE(speech->start());
  speech->finish();
  speech->feed(tone(1600, 0.1f), 1000);  // into the ended stream: no effect
  EXPECT_EQ(simCounts().starts, 1);
  EXPECT_TRUE(simInputs().empty());
  EXPECT_EQ(capture.take().logs,
            (std::vector<std::string>{"speech me stopped: simulated failure at the end",
                                      "speech me: not starting again"}));
}

TEST_F(LiveSpeechTest, FinishWaitsForAHangingFinalisation) {
  SimSpeech sim;
  sim.hang = true;
  setSimSpeech(sim);
  auto speech = std::make_shared<LiveSpeech>(testProcess(), "me", localeOf("en-US"));
  ASSERT_TRUE(speech->start());
  // finish runs on another thread because it is expected to block while the sim hangs.
  auto finished = std::async(std::launch::async, [&] { speech->finish(); });
  // Still blocked after 200 ms.
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  setSimSpeech({});  // lets it go
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace tavlo
