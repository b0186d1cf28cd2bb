// The simulated sound server: what its record streams and taps deliver on
// the executor's clock, skewed clocks, devices that go, exclusions and
// failures to open; then the device services over it.
#include "platform/sim/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/dispatch.h"
#include "platform/server_devices.h"
#include "platform/server_engine.h"
#include "platform/sim/manual_executor.h"

namespace tavlo {
namespace {

constexpr double kPi = 3.14159265358979323846;

// An input-only device playing a sine of frequency at amplitude 0.5.
SimDevice mic(std::string uid, double frequency, uint32_t channels = 1, double rate = 48000) {
  SimDevice d;
  d.uid = uid;
  d.name = uid + " name";
  d.inputChannels = channels;
  d.rate = rate;
  d.source = SimSource{frequency, 0.5, ""};
  return d;
}

// An output-only stereo device: a sink with a monitor source, not a source itself.
SimDevice speakers(std::string uid, double rate = 48000) {
  SimDevice d;
  d.uid = uid;
  d.name = uid + " name";
  d.outputChannels = 2;
  d.rate = rate;
  return d;
}

// The largest difference between `got` (every `stride` floats) and a sine
// of `frequency` and amplitude `amp` whose frame 0 sounds at `t0` seconds.
double offSine(const float* got, uint32_t frames, size_t stride, double rate, double frequency,
               double amp, double t0) {
  // stride picks one channel out of interleaved frames; the result is the largest absolute error,
  // 0 for a perfect match.
  double worst = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    double want = amp * std::sin(2 * kPi * frequency * (t0 + i / rate));
    worst = std::max(worst, std::abs(double(got[i * stride]) - want));
  }
  return worst;
}

// data keeps copies of the samples, since the server's buffer is freed once its callback returns.
struct Got {
  std::vector<server::Chunk> chunks;
  std::vector<std::vector<float>> data;
  std::vector<std::string> ends;
};

class SimServerTest : public ::testing::Test {
 protected:
  // Installed before any stream opens, so the server's queue, made on its first schedule, and its
  // clock run on this ManualExecutor's virtual time.
  void SetUp() override { setExecutor(&clock); }
  void TearDown() override {
    // The server goes first, while the executor it scheduled on is still installed.
    server.reset();
    setExecutor(nullptr);
  }

  // The callbacks hold got by reference, so got must outlive the stream.
  std::unique_ptr<server::RecordStream> record(server::StreamOptions o, Got& got,
                                               std::string* why = nullptr) {
    return server->record(
        o,
        [&got](const server::Chunk& c) {
          got.chunks.push_back(c);
          got.data.emplace_back(c.data, c.data + size_t(c.frames) * c.channels);
        },
        [&got](const std::string& reason) { got.ends.push_back(reason); }, why);
  }

  ManualExecutor clock;
  // Shared so that OverSimServerTest can hand it out as a Connection.
  std::shared_ptr<SimServer> server = std::make_shared<SimServer>();
};

TEST_F(SimServerTest, ShowsDevicesMonitorsDefaultsAndPlayers) {
  server->addDevice(mic("mic", 440));
  server->addDevice(speakers("speakers", 44100));
  server->setDefaultSource("mic");
  server->setDefaultSink("speakers");
  server->addPlayer(4242, SimSource{1000, 0.1, ""});
  auto s = server->snapshot();
  EXPECT_TRUE(s.connected);
  ASSERT_EQ(s.sources.size(), 2u);
  EXPECT_EQ(s.sources[0].name, "mic");
  EXPECT_EQ(s.sources[0].description, "mic name");
  EXPECT_EQ(s.sources[1].name, "speakers.monitor");
  EXPECT_TRUE(s.sources[1].monitor);
  EXPECT_EQ(s.sources[1].rate, 44100);
  ASSERT_EQ(s.sinks.size(), 1u);
  EXPECT_EQ(s.sinks[0].channels, 2u);
  EXPECT_EQ(s.defaultSource, "mic");
  EXPECT_EQ(s.defaultSink, "speakers");
  ASSERT_EQ(s.players.size(), 1u);
  EXPECT_EQ(s.players[0].pid, 4242);
}

TEST_F(SimServerTest, AStreamDeliversItsSourceOnTheExecutorsClock) {
  // Two channels from the device; the stream asks for 16000 Hz, so each 100 ms delivery holds 1600
  // frames.
  server->addDevice(mic("mic", 440, 2));
  double t0 = clock.now();
  server::StreamOptions o;
  o.source = "mic";
  o.rate = 16000;
  o.fragmentMs = 100;
  Got got;
  auto stream = record(o, got);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->rate(), 16000);
  EXPECT_EQ(stream->channels(), 2u);
  clock.advance(0.05);
  EXPECT_TRUE(got.chunks.empty());  // the first 100 ms are not heard yet
  // One second in all: deliveries are due at 0.1, 0.2 and so on up to 1.0 s, ten of them.
  clock.advance(0.95);
  ASSERT_EQ(got.chunks.size(), 10u);
  for (size_t k = 0; k < got.chunks.size(); ++k) {
    auto& c = got.chunks[k];
    EXPECT_EQ(c.frames, 1600u);
    EXPECT_EQ(c.channels, 2u);
    EXPECT_EQ(c.rate, 16000);
    EXPECT_EQ(c.frame, int64_t(1600 * k));
    ASSERT_TRUE(c.heardNs);
    // Chunk k starts at frame 1600*k and was heard 0.1*k s after opening.
    double heard = t0 + 0.1 * double(k);
    EXPECT_NEAR(double(*c.heardNs), heard * 1e9, 1);
    // The first channel hears the tone; the second the same inverted.
    EXPECT_LT(offSine(got.data[k].data(), 1600, 2, 16000, 440, 0.5, heard), 1e-4) << k;
    EXPECT_LT(offSine(got.data[k].data() + 1, 1600, 2, 16000, 440, -0.5, heard), 1e-4) << k;
  }
  // Closed, it delivers nothing more.
  stream.reset();
  clock.advance(1);
  EXPECT_EQ(got.chunks.size(), 10u);
  // Closing is not an end: OnEnd comes only for streams the server ends.
  EXPECT_TRUE(got.ends.empty());
  auto opened = server->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_FALSE(opened[0].open);
}

TEST_F(SimServerTest, ASkewedClockDeliversMoreOrFewerFramesPerSecond) {
  struct Case {
    double ppm;
  } cases[] = {{0}, {+500}, {-300}};
  // Each case adds "mic" again; the previous case's handle is gone by then, so nothing is ended or
  // called.
  for (auto& c : cases) {
    SimDevice d = mic("mic", 440);
    d.skewPpm = c.ppm;
    server->addDevice(d);
    double t0 = clock.now();
    server::StreamOptions o;
    o.source = "mic";
    o.fragmentMs = 10;
    Got got;
    auto stream = record(o, got);
    ASSERT_TRUE(stream);
    clock.advance(100);
    // Frame k was heard at k / (rate * clock) seconds.
    double pace = 48000 * (1 + c.ppm * 1e-6);
    int64_t frames = got.chunks.back().frame + got.chunks.back().frames;
    // Within one 480-frame delivery: at +500 ppm that is about 4,802,400 frames in 100 s.
    EXPECT_NEAR(double(frames), 100 * pace, 480) << c.ppm;
    // Every 997th chunk, within 1 µs of frame / pace after opening.
    for (size_t k = 0; k < got.chunks.size(); k += 997)
      EXPECT_NEAR(double(*got.chunks[k].heardNs), (t0 + got.chunks[k].frame / pace) * 1e9, 1000)
          << c.ppm << " " << k;
  }
  // A new skew takes over from the delivery under way, with no gap in the
  // heard times.
  server->addDevice(mic("mic", 440));
  server::StreamOptions o;
  o.source = "mic";
  o.fragmentMs = 10;
  Got got;
  auto stream = record(o, got);
  // One second at the old pace delivers chunks 0 to 99; chunk 100 is already scheduled at that
  // pace and keeps it.
  clock.advance(1);
  server->setSkew("mic", 1000);
  clock.advance(10);
  double pace = 48000 * 1.001;
  // Each step is one delivery at one pace or the other: 10 ms before the switch, 480/48048 s after
  // it.
  for (size_t k = 1; k < got.chunks.size(); ++k) {
    double step = double(*got.chunks[k].heardNs - *got.chunks[k - 1].heardNs);
    EXPECT_TRUE(std::abs(step - 480 / 48000.0 * 1e9) < 2 || std::abs(step - 480 / pace * 1e9) < 2)
        << k << " " << step;
  }
  // From chunk 101 on, heard times follow the new pace with no gap.
  EXPECT_NEAR(double(*got.chunks.back().heardNs - *got.chunks[101].heardNs),
              double(got.chunks.back().frame - got.chunks[101].frame) / pace * 1e9, 1000);
}

TEST_F(SimServerTest, ADeviceThatGoesEndsItsStreamsAndMovesTheDefault) {
  server->addDevice(mic("usb", 440));
  server->addDevice(mic("builtin", 880));
  server->addDevice(speakers("speakers"));
  server->setDefaultSource("usb");
  server->setDefaultSink("speakers");
  int changes = 0;
  // Registered after setup, so the count starts at the unplug.
  server->onChange([&] { ++changes; });
  server::StreamOptions o;
  o.source = "usb";
  Got got;
  auto stream = record(o, got);
  int tapEnds = 0;
  auto tap = server->tap(
      "speakers", nullptr, [](const float*, uint32_t, uint32_t, double, int64_t) {},
      [&] { ++tapEnds; }, nullptr);
  ASSERT_TRUE(stream && tap);
  clock.advance(1);
  size_t before = got.chunks.size();
  EXPECT_GT(before, 0u);

  // Ends the usb stream once and moves the default source to builtin, the first remaining device
  // with inputs.
  server->unplug("usb");
  EXPECT_EQ(got.ends.size(), 1u);
  EXPECT_EQ(changes, 1);
  auto s = server->snapshot();
  EXPECT_EQ(s.defaultSource, "builtin");
  EXPECT_FALSE(s.sourceNamed("usb"));
  clock.advance(1);
  EXPECT_EQ(got.chunks.size(), before);
  // Once: the stream is over when its device comes back.
  server->addDevice(mic("usb", 440));
  EXPECT_EQ(got.ends.size(), 1u);
  // Adding it again tells the listeners but ends nothing: the stream had already ended.
  EXPECT_EQ(changes, 2);

  // The speakers go: the tap ends, and there is no default sink left.
  server->unplug("speakers");
  // No device left has outputs, so the default sink becomes empty.
  EXPECT_EQ(tapEnds, 1);
  EXPECT_EQ(server->snapshot().defaultSink, "");
  // A default, a rate, a player: listeners hear of each, streams go on.
  server->setDefaultSource("usb");
  server->setRate("builtin", 44100);
  server->addPlayer(7, {});
  // Three more changes on top of the unplug, the re-add and the speakers' unplug.
  EXPECT_EQ(changes, 6);
  EXPECT_EQ(server->snapshot().sourceNamed("builtin")->rate, 44100);
}

TEST_F(SimServerTest, ATapHearsItsSinksPlayersWithoutTheExcluded) {
  server->addDevice(speakers("speakers", 44100));
  server->addDevice(speakers("hdmi"));
  server->setDefaultSink("speakers");
  server->addPlayer(10, SimSource{1000, 0.2, ""});
  server->addPlayer(20, SimSource{300, 0.1, ""});
  // 441 frames at 44100 Hz: one buffer every 10 ms, 50 in 0.5 s.
  server->setTapFrames(441);
  double t0 = clock.now();
  struct Buffer {
    std::vector<float> data;
    uint32_t channels;
    double rate;
    int64_t heardNs;
  };
  auto tapOf = [&](const std::string& sink, std::vector<Buffer>& got, std::vector<int32_t>& asked,
                   std::string* why) {
    return server->tap(
        sink,
        [&asked](int32_t pid) {
          asked.push_back(pid);
          // Excludes pid 10, the 1000 Hz player.
          return pid == 10;
        },
        [&got](const float* d, uint32_t frames, uint32_t channels, double rate, int64_t heard) {
          got.push_back(
              Buffer{std::vector<float>(d, d + frames * channels), channels, rate, heard});
        },
        [] {}, why);
  };
  std::vector<Buffer> got, other;
  std::vector<int32_t> asked, otherAsked;
  auto tap = tapOf("speakers", got, asked, nullptr);
  // hdmi is not the default sink, so its tap mixes no player and never asks about one.
  auto quiet = tapOf("hdmi", other, otherAsked, nullptr);
  std::string why;
  // A missing sink fails before any Stream or opened entry is made.
  EXPECT_FALSE(tapOf("nowhere", other, otherAsked, &why));
  EXPECT_EQ(why, "No such entity");
  ASSERT_TRUE(tap && quiet);
  clock.advance(0.5);
  ASSERT_EQ(got.size(), 50u);
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].channels, 2u);
    EXPECT_EQ(got[k].rate, 44100);
    double heard = t0 + 0.01 * double(k);
    EXPECT_NEAR(double(got[k].heardNs), heard * 1e9, 1);
    // Only the 300 Hz player, in both channels.
    for (int c = 0; c < 2; ++c)
      EXPECT_LT(offSine(got[k].data.data() + c, 441, 2, 44100, 300, 0.1, heard), 1e-4) << k;
  }
  // Each player is asked about once.
  EXPECT_EQ(asked, (std::vector<int32_t>{10, 20}));
  // The other sink plays nothing; it is heard as silence.
  ASSERT_FALSE(other.empty());
  for (auto& b : other)
    for (float v : b.data) ASSERT_EQ(v, 0.0f);
  // A player that starts later is asked about too.
  server->addPlayer(30, SimSource{500, 0.1, ""});
  // Player 30 is asked on the first delivery after it was added.
  clock.advance(0.1);
  EXPECT_EQ(asked, (std::vector<int32_t>{10, 20, 30}));
}

TEST_F(SimServerTest, StreamsAndTapsFailToOpenAsTold) {
  server->addDevice(mic("mic", 440));
  server->addDevice(speakers("speakers"));
  // The cases run in order on one server, so a fault set in one case carries into the next.
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::string source;
    bool opens;
    std::string why;
  } cases[] = {
      {"no such source", [] {}, "usb", false, "No such entity"},
      {"a monitor", [] {}, "speakers.monitor", true, ""},
      {"once", [&] { server->failRecord(1, "Access denied"); }, "mic", false, "Access denied"},
      {"then it opens", [] {}, "mic", true, ""},
      {"every time", [&] { server->failRecord(-1, "Busy"); }, "mic", false, "Busy"},
      {"still", [] {}, "mic", false, "Busy"},
      {"cleared", [&] { server->failRecord(0); }, "mic", true, ""},
  };
  // A stream that opens leaves why empty: record writes it only on failure.
  for (auto& c : cases) {
    c.setUp();
    server::StreamOptions o;
    o.source = c.source;
    Got got;
    std::string why;
    auto stream = record(o, got, &why);
    EXPECT_EQ(stream != nullptr, c.opens) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
  }
  // The fault fails one tap; the next one opens.
  server->failTap(1, "Not supported");
  std::string why;
  auto none = [](const float*, uint32_t, uint32_t, double, int64_t) {};
  EXPECT_FALSE(server->tap(
      "speakers", nullptr, none, [] {}, &why));
  EXPECT_EQ(why, "Not supported");
  EXPECT_TRUE(server->tap(
      "speakers", nullptr, none, [] {}, &why));
}

// In real time, on the server's own thread: closing a stream while it
// delivers waits for the delivery in flight.
TEST(SimServerRealTime, ClosingWhileDeliveringIsSafe) {
  // No ManualExecutor here, so deliveries come in real time.
  auto server = std::make_shared<SimServer>();
  server->addDevice(mic("mic", 440));
  server::StreamOptions o;
  o.source = "mic";
  // 1 ms fragments give 48 frames a delivery, so a delivery is likely in flight when the stream
  // closes.
  o.fragmentMs = 1;
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> chunks{0};
    auto stream = server->record(
        o, [&](const server::Chunk&) { ++chunks; }, [](const std::string&) {}, nullptr);
    ASSERT_TRUE(stream);
    // Waits up to 10 s for three chunks.
    for (int i = 0; i < 1000 && chunks < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(chunks, 3);
    // Returns only once no delivery of this stream is running, so the count must not move
    // afterwards.
    stream.reset();
    int seen = chunks;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(chunks, seen);
  }
}

// The device services over the simulated server.
class OverSimServerTest : public SimServerTest {
 protected:
  // Two players, this process and pid 4242, so a tap can exclude this process alone.
  void SetUp() override {
    SimServerTest::SetUp();
    server->addDevice(mic("mic", 440));
    server->addDevice(speakers("speakers"));
    server->setDefaultSource("mic");
    server->setDefaultSink("speakers");
    server->addPlayer(getpid(), SimSource{660, 0.1, ""});
    server->addPlayer(4242, SimSource{1000, 0.1, ""});
  }
  // The device services get the same server through a factory.
  std::unique_ptr<ServerDevices> ds = std::make_unique<ServerDevices>(
      [this] { return std::shared_ptr<server::Connection>(server); });
};

TEST_F(OverSimServerTest, TheEngineRecordsTheMicUntilItGoes) {
  auto engine = ds->makeEngine();
  std::vector<AudioEnginePtr> changed;
  ds->observeEngineConfigurationChange([&](const AudioEnginePtr& e) { changed.push_back(e); });
  std::vector<std::pair<uint32_t, AudioTimeStamp>> blocks;
  // 4800 frames at 48000 Hz are 100 ms, so about 20 blocks in 2 s.
  engine->inputNode().installTap(0, 4800, [&](const PcmBuffer& b, const AudioTimeStamp& when) {
    blocks.emplace_back(b.frameLength(), when);
    EXPECT_LT(
        offSine(b.channel(0), b.frameLength(), 1, 48000, 440, 0.5, double(when.hostTime) / 1e9),
        1e-3);
  });
  double t0 = clock.now();
  std::string error;
  ASSERT_TRUE(engine->start(error)) << error;
  clock.advance(2);
  ASSERT_GE(blocks.size(), 19u);
  for (size_t k = 0; k < blocks.size(); ++k) {
    EXPECT_EQ(blocks[k].first, 4800u);
    EXPECT_EQ(blocks[k].second.sampleTime, 4800.0 * double(k));
    // Block k was heard 0.1*k s after the start.
    EXPECT_NEAR(double(blocks[k].second.hostTime), (t0 + 0.1 * double(k)) * 1e9, 1);
  }
  // Unplugging ends the record stream; the test expects the engine to stop and report one
  // configuration change.
  server->unplug("mic");
  EXPECT_FALSE(engine->isRunning());
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], engine);
  engine->stop();
  // Stopping the engine closes its record stream.
  EXPECT_FALSE(server->opened().back().open);
}

TEST_F(OverSimServerTest, AnAggregateHearsTheSpeakersWithoutThisProcess) {
  uint32_t size = 4;
  AudioObjectId self = 0;
  // Finds this process's object so that the tap below can exclude it.
  ASSERT_EQ(ds->getPropertyData(kAudioObjectSystemObject,
                                PropertyAddress{kAudioHardwarePropertyTranslatePIDToProcessObject,
                                                kAudioObjectPropertyScopeGlobal, 0},
                                int32_t(getpid()), size, &self),
            0);
  auto description = TapDescription::stereoMixdownExcluding({self});
  description.uuid = newUuid();
  AudioObjectId tap = 0, agg = 0;
  ASSERT_EQ(ds->createProcessTap(description, tap), 0);
  Dictionary d = {{kAudioAggregateDeviceNameKey, "agg"},
                  {kAudioAggregateDeviceMainSubDeviceKey, "speakers"},
                  {kAudioAggregateDeviceTapListKey, {{{kAudioSubTapUIDKey, description.uuid}}}}};
  ASSERT_EQ(ds->createAggregateDevice(d, agg), 0);
  double t0 = clock.now();
  size_t cycles = 0;
  IOProcId proc = 0;
  ASSERT_EQ(ds->createIOProc(
                agg,
                [&](const AudioBufferList& in, const AudioTimeStamp& when) {
                  ++cycles;
                  auto* f = static_cast<const float*>(in[0].data);
                  // Interleaved stereo floats: 8 bytes a frame.
                  uint32_t frames = in[0].bytes / 8;
                  EXPECT_NEAR(double(when.hostTime), (t0 + when.sampleTime / 48000) * 1e9, 1);
                  // The player's tone alone, on both sides.
                  for (int c = 0; c < 2; ++c)
                    EXPECT_LT(
                        offSine(f + c, frames, 2, 48000, 1000, 0.1, double(when.hostTime) / 1e9),
                        1e-4);
                },
                proc),
            0);
  ASSERT_EQ(ds->deviceStart(agg, proc), 0);
  // 100 cycles in 1 s: 480-frame tap buffers at 48000 Hz.
  clock.advance(1);
  EXPECT_EQ(cycles, 100u);
  ASSERT_EQ(ds->deviceStop(agg, proc), 0);
  // No cycles after the stop, and the tap is closed.
  clock.advance(1);
  EXPECT_EQ(cycles, 100u);
  EXPECT_FALSE(server->opened().back().open);
}

// What the server refuses reaches the device services' callers as a
// failure to start.
TEST_F(OverSimServerTest, ARefusedStreamOrTapFailsTheStart) {
  // Consumed by the first start, so the second start opens the stream.
  server->failRecord(1, "Access denied");
  auto engine = ds->makeEngine();
  std::string error;
  EXPECT_FALSE(engine->start(error));
  EXPECT_EQ(error, "the microphone mic can't be recorded: Access denied");
  EXPECT_FALSE(engine->isRunning());
  EXPECT_TRUE(engine->start(error)) << error;
  engine->stop();

  auto description = TapDescription::stereoMixdownExcluding({});
  description.uuid = newUuid();
  AudioObjectId tap = 0, agg = 0;
  ASSERT_EQ(ds->createProcessTap(description, tap), 0);
  Dictionary d = {{kAudioAggregateDeviceMainSubDeviceKey, "speakers"},
                  {kAudioAggregateDeviceTapListKey, {{{kAudioSubTapUIDKey, description.uuid}}}}};
  ASSERT_EQ(ds->createAggregateDevice(d, agg), 0);
  IOProcId proc = 0;
  ASSERT_EQ(ds->createIOProc(
                agg, [](const AudioBufferList&, const AudioTimeStamp&) {}, proc),
            0);
  // One failed tap makes one start fail with kBadDevice; the next start succeeds.
  server->failTap(1, "Access denied");
  EXPECT_EQ(ds->deviceStart(agg, proc), kBadDevice);
  EXPECT_EQ(ds->deviceStart(agg, proc), 0);
  EXPECT_EQ(ds->deviceStop(agg, proc), 0);
}

}  // namespace
}  // namespace tavlo
