#include "track/track.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "base/channel.h"
#include "base/process.h"
#include "platform/audio_file.h"
#include "platform/sim/manual_executor.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/captured_fd.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/signal.h"
#include "tests/support/small_disk.h"
#include "track/convert.h"

namespace tavlo {
namespace {

using test::CapturedFd;

struct PcmEvent {
  Event event;
  std::vector<float> samples;
};

// Splits what `send` wrote into events and their payloads.
std::vector<PcmEvent> parsedEvents(const std::string& bytes) {
  std::vector<PcmEvent> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t nl = bytes.find('\n', at);
    if (nl == std::string::npos) break;
    PcmEvent e;
    e.event = Event::parse(bytes.substr(at, nl - at));
    at = nl + 1;
    if (e.event.value("t", "") == "pcm") {
      size_t n = e.event.value("n", size_t(0));
      e.samples.resize(n);
      std::memcpy(e.samples.data(), bytes.data() + at, n * 4);
      at += n * 4;
    }
    out.push_back(std::move(e));
  }
  return out;
}

PcmBuffer filled(double rate, uint32_t frames, float value) {
  PcmBuffer b(AudioFormat{rate, 1, false}, frames);
  for (uint32_t i = 0; i < frames; ++i) b.channel(0)[i] = value;
  b.setFrameLength(frames);
  return b;
}

PcmBuffer tone(double rate, uint32_t frames, double frequency, double amplitude, int64_t at) {
  PcmBuffer b(AudioFormat{rate, 1, false}, frames);
  for (uint32_t i = 0; i < frames; ++i)
    b.channel(0)[i] = float(amplitude * std::sin(2 * M_PI * frequency * double(at + i) / rate));
  b.setFrameLength(frames);
  return b;
}

class TrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setExecutor(&clock);
    setWriterFaults({});
  }
  void TearDown() override {
    clock.runUntilIdle();
    setWriterFaults({});
    setExecutor(nullptr);
  }
  // Runs the queued writes of `send` and returns the events they wrote.
  std::vector<PcmEvent> events() {
    CapturedFd out(1);
    clock.runUntilIdle();
    return parsedEvents(out.text());
  }
  bool finished(Track& track) {
    auto group = std::make_shared<Group>();
    track.finish(group);
    return group->wait(30) && track.writerCompleted();
  }

  // A new process with `args`, starting now on the virtual clock.
  void restart(std::vector<std::string> args) {
    clock.runUntilIdle();
    process = std::make_unique<Process>(clock, std::move(args), "1");
  }

  ManualExecutor clock;
  std::unique_ptr<Process> process =
      std::make_unique<Process>(clock, std::vector<std::string>{"tavlo-audio"}, "1");
  ScratchDir dir{"track"};
};

TEST_F(TrackTest, FileNamesAndFreshness) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    const char* file;
    bool fresh;
  } cases[] = {
      {{"tavlo-audio", "record"}, "me", "me.m4a", true},
      {{"tavlo-audio", "record", "--part", "3"}, "them", "them.3.m4a", false},
  };
  for (auto& c : cases) {
    restart(c.args);
    auto t = Track::inDirectory(*process, c.name, "/rec");
    EXPECT_EQ(t->url, std::filesystem::path("/rec") / c.file);
    EXPECT_EQ(t->fresh, c.fresh);
  }
  auto f = Track::forFile(*process, "me", "/x/y.m4a");
  EXPECT_EQ(f->url, "/x/y.m4a");
  EXPECT_TRUE(f->fresh);
}

TEST_F(TrackTest, OnlyAFreshTrackReplacesAnExistingFile) {
  struct Case {
    std::vector<std::string> args;
    const char* file;
    bool opens;
  } cases[] = {
      {{"tavlo-audio", "record"}, "me.m4a", true},
      {{"tavlo-audio", "record", "--part", "3"}, "me.3.m4a", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    restart(c.args);
    writeText(dir / c.file, "an earlier recording");
    auto t = Track::inDirectory(*process, "me", dir.path());
    CapturedFd err(2);
    t->openWriter();
    EXPECT_EQ(t->hasWriter(), c.opens);
    if (c.opens) {
      std::ifstream in(t->url);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(text, "an earlier recording");
      t->cancel();
    } else {
      EXPECT_EQ(err.text(), "can't write " + t->url.string() + "\n");
      EXPECT_EQ(std::filesystem::file_size(t->url), 20u);
    }
  }
}

TEST_F(TrackTest, AnchorsOnTheProgramClockWithSilenceBefore) {
  struct Case {
    const char* what;
    double nowSeconds;
    std::optional<double> heard;
    double baseMs;
    int64_t silence;
    std::optional<double> clock = std::nullopt;
  } cases[] = {
      {"microphone buffer at 2000 ms", 2.0, std::nullopt, 1990, 95520},
      {"start before the program began", 0.005, std::nullopt, 0, 0},
      {"stamped buffer", 0, 1000.0, 1000, 48000},
      {"negative stamp", 0, -20.0, 0, 0},
      {"stamp that is not a number", 0, std::numeric_limits<double>::quiet_NaN(), 0, 0},
      // A new stream's first block arrives late: its clock time places it.
      {"microphone block heard 300 ms before it arrived", 2.0, std::nullopt, 1700, 81600, 1700.0},
      {"stamp and clock time", 2.0, 1500.0, 1500, 72000, 1700.0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart({"tavlo-audio"});
    clock.advance(c.nowSeconds);
    auto t = Track::forFile(*process, "me", dir / "a.m4a");
    t->setStreaming(false);
    t->openWriter();
    ASSERT_TRUE(t->writing());
    t->append(filled(48000, 480, 0.1f), c.heard, c.clock);
    ASSERT_TRUE(t->anchorMs());
    EXPECT_DOUBLE_EQ(*t->anchorMs(), c.baseMs);
    EXPECT_EQ(t->frames(), c.silence + 480);
    t->cancel();
    EXPECT_FALSE(std::filesystem::exists(t->url));
  }
}

TEST_F(TrackTest, RecordedTrackIsHeAacAlignedOnItsClock) {
  clock.advance(2.0);
  auto t = Track::forFile(*process, "me", dir / "me.m4a");
  t->setStreaming(false);
  t->openWriter();
  // 1 s of tone in 10 ms buffers, the first arriving at 2000 ms.
  for (int i = 0; i < 100; ++i) t->append(tone(48000, 480, 440, 0.4, i * 480), std::nullopt);
  const int64_t written = t->frames();
  EXPECT_EQ(written, 95520 + 48000);
  ASSERT_TRUE(finished(*t));

  auto probe = test::ffprobe(t->url);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->codec, "aac");
  EXPECT_EQ(probe->profile, "HE-AAC");
  EXPECT_EQ(probe->sampleRate, 48000);
  EXPECT_EQ(probe->channels, 1);
  EXPECT_NEAR(probe->duration, double(written) / 48000, 0.001);
  EXPECT_NEAR(probe->bitRate, 16000, 3000);

  auto decoded = test::decoded48(t->url);
  ASSERT_TRUE(decoded);
  EXPECT_NEAR(double(decoded->size()), double(written), 1);
  size_t onset = 0;
  while (onset < decoded->size() && std::fabs((*decoded)[onset]) < 0.1f) ++onset;
  EXPECT_NEAR(double(onset), 95520, 96);
  EXPECT_LT(test::rms(*decoded, 0, 94000), 0.005);
  EXPECT_GT(test::rms(*decoded, 100000, 140000), 0.2);
}

TEST_F(TrackTest, TimestampGapsOfMoreThan250MsReanchor) {
  struct Case {
    const char* what;
    std::vector<double> stamps;  // 10 ms buffers
    double baseMs;
    int64_t pts;
    bool flushed;  // the gap sent the pending samples
  } cases[] = {
      {"steady", {1000, 1010, 1020}, 1000, 48000 + 1440, false},
      {"exactly 250 ms", {1000, 1010, 1020, 1280}, 1000, 48000 + 1920, false},
      {"251 ms", {1000, 1010, 1020, 1281}, 1281, 61488 + 480, true},
      {"backwards", {1000, 1010, 990}, 1000, 48000 + 1440, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = Track::forFile(*process, "them", dir / "them.m4a");
    t->openWriter();
    size_t pendingBeforeLast = 0;
    for (double s : c.stamps) {
      pendingBeforeLast = t->pendingSamples();
      t->append(filled(48000, 480, 0.2f), s);
    }
    EXPECT_DOUBLE_EQ(*t->anchorMs(), c.baseMs);
    EXPECT_EQ(t->frames(), c.pts);
    auto sent = events();
    ASSERT_EQ(sent.size(), c.flushed ? 1u : 0u);
    if (c.flushed) {
      EXPECT_EQ(sent[0].event["n"], pendingBeforeLast);
      EXPECT_EQ(sent[0].event["ms"], 1000);  // the old anchor
      // The new anchor counts its samples from zero.
      size_t waiting = t->pendingSamples();
      t->flushPending();
      sent = events();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].event["n"], waiting);
      EXPECT_EQ(sent[0].event["ms"], c.baseMs);
    }
    t->cancel();
  }
}

TEST_F(TrackTest, ReanchoringBehindTheFileWritesNoSilence) {
  auto t = Track::forFile(*process, "them", dir / "them.m4a");
  t->setStreaming(false);
  t->openWriter();
  t->append(filled(48000, 480, 0.2f), 1000.0);
  t->resync();
  t->append(filled(48000, 480, 0.2f), 500.0);
  EXPECT_DOUBLE_EQ(*t->anchorMs(), 500);
  EXPECT_EQ(t->frames(), 48000 + 960);
  t->cancel();
}

TEST_F(TrackTest, WithoutWriterTheTapStillRuns) {
  auto t = Track::forFile(*process, "me", dir / "none.m4a");
  t->padTo(96000);
  EXPECT_EQ(t->frames(), 0);
  int calls = 0;
  t->setPcmTap([&](const PcmBuffer& b, double) { calls += b.frameLength() > 0; });
  t->append(filled(16000, 1600, 0.1f), 0.0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(t->frames(), 0);
  EXPECT_EQ(events().size(), 1u);
  t->finish(std::make_shared<Group>());
  EXPECT_FALSE(std::filesystem::exists(t->url));
}

TEST_F(TrackTest, OpenWriterInAMissingDirectory) {
  auto t = Track::forFile(*process, "me", dir / "no" / "such" / "me.m4a");
  CapturedFd err(2);
  t->openWriter();
  EXPECT_FALSE(t->hasWriter());
  EXPECT_EQ(err.text(), "can't write " + t->url.string() + "\n");
}

TEST_F(TrackTest, CutsPcmEventsOf1600Samples) {
  auto t = Track::forFile(*process, "me", dir / "x.m4a");
  t->append(filled(16000, 1000, 0.25f), 0.0);
  EXPECT_EQ(t->pendingSamples(), 1000u);
  EXPECT_TRUE(events().empty());
  t->append(filled(16000, 1000, 0.25f), 62.5);
  EXPECT_EQ(t->pendingSamples(), 400u);
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, (Event{{"t", "pcm"}, {"track", "me"}, {"ms", 0}, {"n", 1600}}));
  ASSERT_EQ(sent[0].samples.size(), 1600u);
  EXPECT_FLOAT_EQ(sent[0].samples[1599], 0.25f);

  t->flushPending();
  sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event["n"], 400);
  EXPECT_EQ(sent[0].event["ms"], 100);
  t->flushPending();
  EXPECT_TRUE(events().empty());
}

TEST_F(TrackTest, PcmTimesOnTheRecordingTimeline) {
  struct Case {
    double baseMs;
    int64_t sentSince;  // 16 kHz samples sent before
    double startOffsetMs;
    int64_t ms;    // the time of the next 10 samples
    int64_t next;  // and of those after them
  } cases[] = {
      {1990, 3200, 60000, 62190, 62191},
      {1000.03125, 0, 0, 1000, 1001},
      {1000.5, 0, 0, 1001, 1001},
      {0, 8, 0, 1, 1},  // 0.5 ms rounds away from zero
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.baseMs);
    restart({"tavlo-audio", "record", "--start-ms", std::to_string(c.startOffsetMs)});
    auto t = Track::forFile(*process, "me", dir / "x.m4a");
    // Anchored at baseMs by the first buffer's heard time; each buffer
    // follows the one before without a gap.
    if (c.sentSince > 0) {
      t->append(filled(16000, uint32_t(c.sentSince), 0.5f), c.baseMs);
      t->flushPending();
      events();
    }
    t->append(filled(16000, 10, 0.5f), c.baseMs + double(c.sentSince) / 16);
    t->emit(10);
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event["ms"], c.ms);
    EXPECT_EQ(sent[0].event["n"], 10);
    t->append(filled(16000, 16, 0.5f), c.baseMs + double(c.sentSince + 10) / 16);
    t->flushPending();
    sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event["ms"], c.next);
  }
}

TEST_F(TrackTest, EmitWithoutStreamOrAnchor) {
  auto t = Track::forFile(*process, "me", dir / "x.m4a");
  t->emit(500);  // unanchored: nothing goes out
  EXPECT_TRUE(events().empty());
  t->setStreaming(false);
  t->append(filled(16000, 500, 0.1f), 0.0);
  EXPECT_EQ(t->pendingSamples(), 500u);
  t->emit(300);
  EXPECT_EQ(t->pendingSamples(), 200u);
  EXPECT_TRUE(events().empty());
  // The samples not streamed still count on the timeline.
  t->setStreaming(true);
  t->emit(100);
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event["ms"], 19);  // 300 samples: 18.75 ms
  EXPECT_EQ(sent[0].event["n"], 100);
  t->setStreaming(false);
  t->flushPending();
  EXPECT_EQ(t->pendingSamples(), 0u);
  EXPECT_TRUE(events().empty());
  t->setStreaming(true);
  t->append(filled(16000, 16, 0.1f), 500.0 / 16);
  t->flushPending();
  sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event["ms"], 31);  // 500 samples: 31.25 ms
}

TEST_F(TrackTest, TapTimesFollowTheAnchor) {
  auto t = Track::forFile(*process, "me", dir / "x.m4a");
  t->setStreaming(false);
  std::vector<double> times;
  t->setPcmTap([&](const PcmBuffer&, double ms) { times.push_back(ms); });
  t->append(filled(16000, 800, 0.1f), 300.0);
  t->append(filled(16000, 800, 0.1f), 350.0);
  t->append(filled(16000, 800, 0.1f), 400.0);
  EXPECT_EQ(times, (std::vector<double>{300, 350, 400}));
}

TEST_F(TrackTest, LevelIsLinearInDecibels) {
  struct Case {
    float value;
    double level;
  } cases[] = {{0.5f, 0.9}, {0.1f, 0.667}, {0.0f, 0}, {1.5f, 1}, {0.0005f, 0}};
  for (auto& c : cases) {
    auto t = Track::forFile(*process, "me", dir / "x.m4a");
    t->setStreaming(false);
    t->append(filled(16000, 1600, c.value), 0.0);
    EXPECT_DOUBLE_EQ(t->level(), c.level) << c.value;
    EXPECT_EQ(t->level(), 0);  // nothing new since
  }
  EXPECT_EQ(rounded(0.66666, 3), 0.667);
  EXPECT_EQ(rounded(-2.5, 0), -3);
}

TEST_F(TrackTest, ACaptureRateChangeRebuildsTheConverters) {
  auto t = Track::forFile(*process, "me", dir / "x.m4a");
  t->setStreaming(false);
  std::vector<std::pair<double, uint32_t>> taps;  // time and length of each tap buffer
  t->setPcmTap([&](const PcmBuffer& b, double ms) { taps.emplace_back(ms, b.frameLength()); });
  t->openWriter();
  for (int i = 0; i < 10; ++i) t->append(filled(48000, 480, 0.2f), 1000.0 + 10 * i);
  const double base = *t->anchorMs();
  const int64_t pts = t->frames();
  int64_t tapped = 0;
  for (auto& [ms, n] : taps) tapped += n;
  const size_t tapsBefore = taps.size();
  EXPECT_GT(t->pendingSamples(), 0u);
  t->append(filled(44100, 441, 0.2f), 1100.0);
  EXPECT_DOUBLE_EQ(*t->anchorMs(), base);
  // The pending samples were kept, and the new ones follow them.
  ASSERT_GT(taps.size(), tapsBefore);
  EXPECT_DOUBLE_EQ(taps[tapsBefore].first, base + double(tapped) / 16);
  EXPECT_GT(t->frames(), pts);  // written right after
  EXPECT_LE(t->frames(), pts + 480);
  // 100 ms more at the new rate lands where it should: a 48 kHz converter
  // left in place would make 441 frames of each buffer.
  for (int i = 1; i <= 10; ++i) t->append(filled(44100, 441, 0.2f), 1100.0 + 10 * i);
  EXPECT_NEAR(double(t->frames()), double(pts) + 11 * 480, 96);
  t->cancel();
}

TEST_F(TrackTest, TrackWithoutFramesLeavesNoFile) {
  auto t = Track::forFile(*process, "me", dir / "empty.m4a");
  t->openWriter();
  ASSERT_TRUE(t->writing());
  auto group = std::make_shared<Group>();
  group->enter();  // stays entered: finish must not add to it
  t->finish(group);
  group->leave();
  EXPECT_TRUE(group->wait(0));
  EXPECT_FALSE(std::filesystem::exists(t->url));
  EXPECT_FALSE(t->writerCompleted());
}

TEST_F(TrackTest, FallsBackTo32kHz) {
  struct Case {
    WriterFaults faults;
    std::string log;
  } cases[] = {
      {{.refuse48000 = true}, ""},
      {{.failStart48000 = true}, "can't start HE-AAC at 48000: "},
  };
  for (auto& c : cases) {
    setWriterFaults(c.faults);
    auto t = Track::forFile(*process, "me", dir / "fb.m4a");
    t->setStreaming(false);
    std::string logged;
    {
      CapturedFd err(2);
      t->openWriter();
      logged = err.text();
    }
    if (c.log.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_EQ(logged.rfind(c.log, 0), 0u) << logged;
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    }
    setWriterFaults({});
    ASSERT_TRUE(t->writing());
    for (int i = 0; i < 50; ++i) t->append(tone(48000, 960, 300, 0.3, i * 960), 20.0 * i);
    ASSERT_TRUE(finished(*t));
    auto probe = test::ffprobe(t->url);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->sampleRate, 32000);
    EXPECT_EQ(probe->channels, 1);
    EXPECT_NEAR(probe->duration, double(t->frames()) / 48000, 0.001);
  }
}

TEST_F(TrackTest, BusyWriterDropsTheBufferAfterASecond) {
  auto t = Track::forFile(*process, "me", dir / "busy.m4a");
  t->openWriter();
  t->append(filled(48000, 480, 0.1f), 0.0);
  ASSERT_EQ(t->frames(), 480);
  setWriterFaults({.busy = true});
  CapturedFd err(2);
  auto before = std::chrono::steady_clock::now();
  t->write(filled(48000, 480, 0.1f));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  EXPECT_EQ(err.text(), "me: writer busy, dropped 480 samples\n");
  EXPECT_EQ(t->frames(), 480);
  EXPECT_GE(waited, 0.9);
  setWriterFaults({});
  t->cancel();
}

// A full disk is said once, in one log line and one call, and the tap goes
// on: the host keeps its pcm events.
TEST_F(TrackTest, AFullDiskIsReportedOnceWhileTheTapGoesOn) {
  test::SmallDisk disk(16 * 1024);
  TAVLO_NEED_SMALL_DISK(disk);
  auto t = Track::forFile(*process, "me", disk / "me.m4a");
  int failures = 0;
  t->setOnWriteFailed([&] { ++failures; });
  t->openWriter();
  ASSERT_TRUE(t->writing());
  std::string logged;
  std::vector<PcmEvent> sent;
  int failedAt = -1;
  {
    CapturedFd err(2);
    // 100 ms buffers at their heard times; 16 KB hold about 7 s.
    for (int i = 0; i < 600 && (failedAt < 0 || i < failedAt + 10); ++i) {
      t->append(tone(48000, 4800, 300, 0.3, i * 4800), 100.0 * i);
      if (failures > 0 && failedAt < 0) failedAt = i;
    }
    auto group = std::make_shared<Group>();
    t->finish(group);
    EXPECT_TRUE(group->wait(0)) << "a failed writer has nothing to finish";
    sent = events();
    logged = err.text();
  }
  ASSERT_GT(failedAt, 0) << "the disk never filled";
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(logged, "me: can't write " + t->url.string() + ": No space left on device\n");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().event["t"], "pcm");
  EXPECT_GE(sent.back().event["ms"].get<double>(), 100.0 * failedAt + 900);
  // The first 5 s fragment; ffprobe counts the priming of a fragmented file.
  auto probe = test::ffprobe(t->url);
  ASSERT_TRUE(probe);
  EXPECT_GE(probe->duration, 5);
  EXPECT_LE(probe->duration, 5.2);
}

TEST_F(TrackTest, CancelDeletesTheFile) {
  auto t = Track::forFile(*process, "me", dir / "c.m4a");
  t->openWriter();
  t->append(filled(48000, 4800, 0.1f), 0.0);
  t->cancel();
  EXPECT_FALSE(std::filesystem::exists(t->url));
  EXPECT_FALSE(t->writing());
}

// ---------------------------------------------------------------------------
// convert and mono

// A source whose clock runs `ppm` fast (above 0) or slow: `seconds` of a
// tone in 100 ms buffers, buffer k heard at 5000 ms + k x 100 / (1 + ppm),
// given as the placing time (`placed`, system audio) or as the clock time
// only (the microphone). What came out: the file's end and the tap.
struct Followed {
  double fileEndMs = 0;   // pts / 48 after the last buffer
  double heardEndMs = 0;  // where the host heard the end of the last buffer
  double baseMs = 0;
  std::vector<std::pair<double, uint32_t>> taps;  // time and length of each tap buffer
  std::vector<float> tapped;
  double ppmMeasured = 0;
  bool engaged = false;
};

// Lets the writer's queue empty, so that no buffer is dropped however
// loaded the machine.
void waitForWriter(ManualExecutor& clock, Track& t) {
  clock.runUntilIdle();
  // Generous: a loaded machine can starve the encoder for seconds, and a
  // buffer the track cannot hand on within a second is dropped.
  t.waitUntilReady(60);
}

Followed follow(Process& process, ManualExecutor& clock, const std::filesystem::path& file,
                double ppm, bool placed, double seconds, double hz = 440) {
  auto t = Track::forFile(process, placed ? "them" : "me", file);
  t->setStreaming(false);
  t->openWriter();
  Followed out;
  t->setPcmTap([&](const PcmBuffer& b, double ms) {
    out.taps.emplace_back(ms, b.frameLength());
    out.tapped.insert(out.tapped.end(), b.channel(0), b.channel(0) + b.frameLength());
  });
  const uint32_t frames = 4800;
  double heard = 5000;
  for (int64_t k = 0; k < int64_t(seconds * 10); ++k) {
    auto b = tone(48000, frames, hz, 0.5, k * frames);
    if (placed)
      t->append(b, heard);
    else
      t->append(b, std::nullopt, heard);
    heard += 100 / (1 + ppm * 1e-6);
    waitForWriter(clock, *t);
  }
  out.fileEndMs = double(t->frames()) / 48;
  out.heardEndMs = heard;
  out.baseMs = *t->anchorMs();
  out.ppmMeasured = t->drift().ppm();
  out.engaged = t->drift().engaged();
  t->cancel();
  return out;
}

TEST_F(TrackTest, ADriftingSourceIsFollowedOnTheHostClockInTheFileAndTheTap) {
  // Against the same source with an exact clock: where the file ends and
  // where the last tap buffer lies relative to the heard times must not
  // move, although uncorrected 80 s at 500 ppm would move them 40 ms.
  for (bool placed : {true, false}) {
    SCOPED_TRACE(placed ? "placed by its heard times" : "clock times only");
    auto exact = follow(*process, clock, dir / "exact.m4a", 0, placed, 80);
    EXPECT_FALSE(exact.engaged);
    auto endOf = [](const Followed& f) { return f.fileEndMs - f.baseMs - (f.heardEndMs - 5000); };
    auto tapOf = [](const Followed& f) {
      return f.taps.back().first - f.baseMs - (f.heardEndMs - 5000) +
             double(f.taps.back().second) / 16;
    };
    for (double ppm : {500.0, -300.0}) {
      SCOPED_TRACE(ppm);
      auto f = follow(*process, clock, dir / "drifting.m4a", ppm, placed, 80);
      EXPECT_TRUE(f.engaged);
      EXPECT_NEAR(f.ppmMeasured, ppm, 2);
      EXPECT_NEAR(endOf(f), endOf(exact), 3);
      EXPECT_NEAR(tapOf(f), tapOf(exact), 3);
      // The tap's times run on without a break.
      for (size_t i = 1; i < f.taps.size(); ++i)
        ASSERT_DOUBLE_EQ(f.taps[i].first, f.taps[i - 1].first + double(f.taps[i - 1].second) / 16);
    }
  }
}

TEST_F(TrackTest, WithoutDriftTheAudioIsUntouched) {
  // The same tone with exact clock times and with none at all: the same
  // samples, bit for bit, and the same length after the anchor (the clock
  // times place the first one later).
  auto timed = follow(*process, clock, dir / "timed.m4a", 0, false, 120);
  EXPECT_FALSE(timed.engaged);
  auto t = Track::forFile(*process, "me", dir / "plain.m4a");
  t->setStreaming(false);
  t->openWriter();
  std::vector<float> tapped;
  t->setPcmTap([&](const PcmBuffer& b, double) {
    tapped.insert(tapped.end(), b.channel(0), b.channel(0) + b.frameLength());
  });
  for (int64_t k = 0; k < 1200; ++k) {
    t->append(tone(48000, 4800, 440, 0.5, k * 4800), std::nullopt);
    waitForWriter(clock, *t);
  }
  ASSERT_TRUE(t->anchorMs());
  EXPECT_EQ(double(t->frames()) / 48 - *t->anchorMs(), timed.fileEndMs - timed.baseMs);
  ASSERT_EQ(tapped.size(), timed.tapped.size());
  EXPECT_TRUE(std::equal(tapped.begin(), tapped.end(), timed.tapped.begin()));
  t->cancel();
}

TEST_F(TrackTest, AFollowedToneHasNoSpur) {
  // 1 kHz from a source 500 ppm fast: the correction engages after about
  // ten seconds and ramps up; before, during and after that, nothing in the
  // tap's spectrum comes within 70 dB of the tone.
  auto f = follow(*process, clock, dir / "tone.m4a", 500, true, 90, 1000);
  ASSERT_TRUE(f.engaged);
  const size_t n = 1 << 16;  // 4.1 s at 16 kHz
  for (double from : {4.0, 8.0, 10.0, 12.0, 16.0, 40.0, 80.0}) {
    size_t at = size_t(from * 16000);
    ASSERT_LE(at + n, f.tapped.size());
    double spur = test::worstSpurDb(f.tapped.data() + at, n, 16000, 1000);
    EXPECT_LT(spur, -70) << from << " s";
    std::cout << "tap from " << from << " s: worst spur " << spur << " dB\n";
  }
}

TEST(Convert, AllocatesRatioPlus256) {
  struct Case {
    double from, to;
    uint32_t frames, capacity;
  } cases[] = {{48000, 16000, 480, 416}, {44100, 48000, 480, 778}, {16000, 16000, 0, 256}};
  for (auto& c : cases) {
    auto conv = Converter::make({c.from, 1, false}, {c.to, 1, false});
    ASSERT_TRUE(conv);
    PcmBuffer in(AudioFormat{c.from, 1, false}, c.frames ? c.frames : 1);
    in.setFrameLength(c.frames);
    auto out = convert(*conv, in);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frameCapacity(), c.capacity);
  }
}

TEST(Convert, StreamsWithoutGapsAndLogsErrors) {
  auto conv = Converter::make({44100, 1, false}, {48000, 1, false});
  auto in = test::sine(1000, 0.5, 1.0, 44100);
  std::vector<float> out;
  for (size_t at = 0; at < in.size(); at += 441) {
    PcmBuffer b(AudioFormat{44100, 1, false}, 441);
    std::copy(in.begin() + long(at), in.begin() + long(at + 441), b.channel(0));
    b.setFrameLength(441);
    auto o = convert(*conv, b);
    ASSERT_TRUE(o);
    out.insert(out.end(), o->channel(0), o->channel(0) + o->frameLength());
  }
  auto tail = drained(*conv);
  ASSERT_TRUE(tail);
  out.insert(out.end(), tail->channel(0), tail->channel(0) + tail->frameLength());
  EXPECT_EQ(out.size(), 48000u);
  // No seam: every step of the 1 kHz sine is as small as a sine allows.
  double worst = 0;
  for (size_t i = 100; i + 100 < out.size(); ++i)
    worst = std::max(worst, double(std::fabs(out[i] - out[i - 1])));
  EXPECT_LT(worst, 0.5 * 2 * M_PI * 1000 / 48000 * 1.05);

  PcmBuffer wrong(AudioFormat{16000, 1, false}, 10);
  wrong.setFrameLength(10);
  CapturedFd err(2);
  EXPECT_FALSE(convert(*Converter::make({44100, 1, false}, {48000, 1, false}), wrong));
  EXPECT_EQ(err.text().rfind("convert failed: ", 0), 0u);
}

TEST(Mono, Layouts) {
  struct Case {
    const char* what;
    bool interleaved;
    bool firstOnly;
    float expected;
  } cases[] = {
      {"planar, mixed", false, false, 0.5f},
      {"planar, first only", false, true, 1.0f},
      {"interleaved, mixed", true, false, 0.5f},
      {"interleaved, first only", true, true, 1.0f},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    PcmBuffer b(AudioFormat{44100, 2, c.interleaved}, 4);
    for (int i = 0; i < 4; ++i) {
      if (c.interleaved) {
        b.interleavedData()[2 * i] = 1.0f;
        b.interleavedData()[2 * i + 1] = 0.0f;
      } else {
        b.channel(0)[i] = 1.0f;
        b.channel(1)[i] = 0.0f;
      }
    }
    b.setFrameLength(4);
    auto m = mono(b, c.firstOnly);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->format(), (AudioFormat{44100, 1, false}));
    EXPECT_EQ(m->frameLength(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(m->channel(0)[i], c.expected);
  }
  PcmBuffer empty(AudioFormat{48000, 2, false}, 4);
  EXPECT_FALSE(mono(empty, false));
}

}  // namespace
}  // namespace tavlo
