// The device services over a sound server, on a fake server: which devices
// and processes it shows, what its listeners hear, the tap's exclusions and
// stereo downmix through an aggregate device's IO proc, and the engine's
// blocks and configuration changes.
#include "platform/server_devices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/server_engine.h"
#include "platform/sim/manual_executor.h"

namespace tavlo {
namespace {

using server::Position;

// Every address built here uses the main element, and the scope is global unless a test passes
// one.
PropertyAddress at(uint32_t selector, uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  return PropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

// The description differs from the name, so tests can tell the UID (the name) from the name
// property (the description). Positions are left empty, so downmixing uses the position-less
// rules.
server::Device dev(std::string name, uint32_t channels, double rate = 48000, bool monitor = false) {
  return server::Device{name, name + " desc", rate, channels, {}, monitor};
}

// A mic, speakers with their monitor, and a player.
server::Snapshot usual() {
  // The players hold pid 4242 twice plus a 0; the first test expects just two process objects,
  // this one and 4242.
  server::Snapshot s;
  s.connected = true;
  s.sinks = {dev("speakers", 2)};
  s.sources = {dev("speakers.monitor", 2, 48000, true), dev("mic", 1)};
  s.defaultSink = "speakers";
  s.defaultSource = "mic";
  s.players = {{4242}, {0}, {4242}};
  return s;
}

// A server whose mirror the test sets; it records what is opened on it.
class FakeServer : public server::Connection {
 public:
  // A record of what a server tap was opened with. It is shared with the fake tap handle, whose
  // destructor clears `open`, so tests can tell when the devices have closed it.
  struct Tapping {
    std::string sink;
    server::Tap::Excluded excluded;
    server::Tap::OnBuffer onBuffer;
    bool open = true;
  };
  // The same for a record stream: the test keeps `onData` to push chunks by hand, and `open`
  // clears when the engine drops the stream.
  struct Recording {
    server::StreamOptions options;
    server::RecordStream::OnData onData;
    server::RecordStream::OnEnd onEnd;
    bool open = true;
  };

  // Listeners are called synchronously, so the devices compare views inside `set`. Property
  // listeners they queue still need `hear()` to run, while engine stops show up at once.
  void set(server::Snapshot s) {
    snap = std::move(s);
    for (auto& fn : listeners) fn();
  }

  server::Snapshot snapshot() const override { return snap; }
  void onChange(std::function<void()> changed) override { listeners.push_back(changed); }
  // Any non-null token will do; the engine only holds it from start until settling or stopping.
  std::shared_ptr<void> prompt() override { return std::make_shared<int>(0); }

  // Fails the way the server does for an unknown source. Otherwise the stream reports the rate and
  // channels it was asked for, 0 when unset.
  std::unique_ptr<server::RecordStream> record(const server::StreamOptions& options,
                                               server::RecordStream::OnData onData,
                                               server::RecordStream::OnEnd onEnd,
                                               std::string* why) override {
    if (!snap.sourceNamed(options.source)) {
      if (why) *why = "No such entity";
      return nullptr;
    }
    recordings.push_back(std::make_shared<Recording>(Recording{options, onData, onEnd}));
    return std::make_unique<Stream>(recordings.back(), options.rate.value_or(0),
                                    options.channels.value_or(0));
  }

  // A tap can only be opened on a sink the mirror shows; the fourth callback is ignored.
  std::unique_ptr<server::Tap> tap(const std::string& sink, server::Tap::Excluded excluded,
                                   server::Tap::OnBuffer onBuffer, std::function<void()>,
                                   std::string* why) override {
    if (!snap.sinkNamed(sink)) {
      if (why) *why = "No such entity";
      return nullptr;
    }
    taps.push_back(std::make_shared<Tapping>(Tapping{sink, excluded, onBuffer}));
    return std::make_unique<Tap>(taps.back());
  }

  // A fresh fake server already shows the usual devices, which is what the reconnect test hears
  // come back.
  server::Snapshot snap = usual();
  std::vector<std::function<void()>> listeners;
  std::vector<std::shared_ptr<Tapping>> taps;
  std::vector<std::shared_ptr<Recording>> recordings;

 private:
  struct Stream : server::RecordStream {
    Stream(std::shared_ptr<Recording> r, double rate, uint32_t channels)
        : r(std::move(r)), rate_(rate), channels_(channels) {}
    ~Stream() override { r->open = false; }
    double rate() const override { return rate_; }
    uint32_t channels() const override { return channels_; }
    std::shared_ptr<Recording> r;
    double rate_;
    uint32_t channels_;
  };
  struct Tap : server::Tap {
    explicit Tap(std::shared_ptr<Tapping> t) : t(std::move(t)) {}
    ~Tap() override { t->open = false; }
    std::shared_ptr<Tapping> t;
  };
};

class ServerDevicesTest : public ::testing::Test {
 protected:
  // With a manual executor, queued listener calls run only when `hear()` drains it.
  void SetUp() override {
    setExecutor(&clock);
    queue = makeQueue("listeners");
  }
  // The queue is released while its executor is still set.
  void TearDown() override {
    queue.reset();
    setExecutor(nullptr);
  }

  // Reads one id. The qualifier carries the UID string or the pid for the translate selectors; a
  // failure leaves the id at 0 and fails the expectation.
  AudioObjectId systemId(uint32_t selector, const Qualifier& q = {}) {
    AudioObjectId id = 0;
    uint32_t size = sizeof id;
    EXPECT_EQ(ds.getPropertyData(kAudioObjectSystemObject, at(selector), q, size, &id), 0);
    return id;
  }
  // There is room for 16 ids; the size comes back as the bytes written, so dividing by 4 gives the
  // count.
  std::vector<AudioObjectId> list(uint32_t selector) {
    std::vector<AudioObjectId> ids(16);
    uint32_t size = uint32_t(ids.size() * 4);
    EXPECT_EQ(ds.getPropertyData(kAudioObjectSystemObject, at(selector), {}, size, ids.data()), 0);
    ids.resize(size / 4);
    return ids;
  }
  std::optional<std::string> text(AudioObjectId object, uint32_t selector) {
    std::optional<std::string> t;
    ds.getPropertyText(object, at(selector), t);
    return t;
  }
  void listen(AudioObjectId object, uint32_t selector, std::string name) {
    auto fn = std::make_shared<const PropertyListener>(
        [this, name](std::span<const PropertyAddress>) { heard.push_back(name); });
    ASSERT_EQ(ds.addPropertyListener(object, at(selector), *queue, fn), 0);
  }
  // Only the names delivered since this call, in the order their listeners ran.
  std::vector<std::string> hear() {
    heard.clear();
    clock.runUntilIdle();
    return heard;
  }

  ManualExecutor clock;
  std::unique_ptr<Queue> queue;
  // The source reads `server` and `up` on every call, so tests can take the server away or swap
  // it. `ds` is declared after both, so it is destroyed first and its retry thread never reads
  // them dead.
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::atomic<bool> up{true};  // read by the devices' retry thread too
  ServerDevices ds{
      [this]() -> std::shared_ptr<server::Connection> { return up ? server : nullptr; }};
  std::vector<std::string> heard;
};

TEST_F(ServerDevicesTest, ShowsSinksAndMicrophonesAndThePlayingProcesses) {
  AudioObjectId mic = systemId(kAudioHardwarePropertyDefaultInputDevice);
  AudioObjectId speakers = systemId(kAudioHardwarePropertyDefaultOutputDevice);
  EXPECT_EQ(text(mic, kAudioDevicePropertyDeviceUID), "mic");
  EXPECT_EQ(text(speakers, kAudioObjectPropertyName), "speakers desc");
  // The monitor is no device.
  EXPECT_EQ(list(kAudioHardwarePropertyDevices).size(), 2u);
  // A monitor's name translates to no device, just as it is missing from the list.
  EXPECT_EQ(systemId(kAudioHardwarePropertyTranslateUIDToDevice, std::string("speakers.monitor")),
            0u);
  // This process and the one that plays, once each.
  auto processes = list(kAudioHardwarePropertyProcessObjectList);
  ASSERT_EQ(processes.size(), 2u);
  AudioObjectId self =
      systemId(kAudioHardwarePropertyTranslatePIDToProcessObject, int32_t(getpid()));
  EXPECT_NE(self, 0u);
  EXPECT_NE(systemId(kAudioHardwarePropertyTranslatePIDToProcessObject, int32_t(4242)), 0u);

  struct Case {
    const char* what;
    std::function<void(server::Snapshot&)> change;
    bool input, output;
  } cases[] = {
      {"a monitor as the default source", [](auto& s) { s.defaultSource = "speakers.monitor"; },
       false, true},
      {"PipeWire's missing default sink", [](auto& s) { s.defaultSink = "@DEFAULT_SINK@"; }, true,
       false},
      {"the usual", [](auto&) {}, true, true},
  };
  for (auto& c : cases) {
    server::Snapshot s = usual();
    c.change(s);
    server->set(s);
    EXPECT_EQ(systemId(kAudioHardwarePropertyDefaultInputDevice) != 0, c.input) << c.what;
    EXPECT_EQ(systemId(kAudioHardwarePropertyDefaultOutputDevice) != 0, c.output) << c.what;
  }

  // A sink sharing the microphone's name: the UID names the microphone.
  server::Snapshot s = usual();
  // The sink named "mic" adds a third device, but the UID still resolves to the id the microphone
  // already had.
  s.sinks.push_back(dev("mic", 2));
  server->set(s);
  EXPECT_EQ(systemId(kAudioHardwarePropertyTranslateUIDToDevice, std::string("mic")), mic);
  EXPECT_EQ(list(kAudioHardwarePropertyDevices).size(), 3u);

  // Without a server, nothing answers.
  up = false;
  // With the source returning nothing, property reads and tap creation both answer kNotRunning.
  uint32_t size = 4;
  AudioObjectId id;
  EXPECT_EQ(ds.getPropertyData(kAudioObjectSystemObject,
                               at(kAudioHardwarePropertyDefaultInputDevice), {}, size, &id),
            kNotRunning);
  EXPECT_EQ(ds.createProcessTap(TapDescription::stereoMixdownExcluding({}), id), kNotRunning);
}

TEST_F(ServerDevicesTest, ListenersHearWhatTheServerChanged) {
  AudioObjectId speakers = systemId(kAudioHardwarePropertyDefaultOutputDevice);
  listen(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, "dOut");
  listen(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, "dIn");
  listen(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, "devices");
  listen(speakers, kAudioDevicePropertyNominalSampleRate, "rate");
  // A new player touches no watched property, and a rate change reaches only the listener on that
  // device. Losing everything is heard on all three system properties.
  struct Case {
    const char* what;
    std::function<void(server::Snapshot&)> change;
    std::vector<std::string> heard;
  } cases[] = {
      {"a player", [](auto& s) { s.players.push_back({77}); }, {}},
      {"a sink plugged", [](auto& s) { s.sinks.push_back(dev("hdmi", 2)); }, {"devices"}},
      {"the default sink",
       [](auto& s) {
         s.sinks.push_back(dev("hdmi", 2));
         s.defaultSink = "hdmi";
       },
       {"dOut", "devices"}},
      {"the mic unplugged", [](auto& s) { s.sources.pop_back(); }, {"dIn", "devices"}},
      {"the speakers' rate", [](auto& s) { s.sinks[0].rate = 44100; }, {"rate"}},
      {"the server gone", [](auto& s) { s = server::Snapshot(); }, {"dOut", "dIn", "devices"}},
  };
  for (auto& c : cases) {
    server::Snapshot s = usual();
    c.change(s);
    server->set(s);
    EXPECT_EQ(hear(), c.heard) << c.what;
    // Restoring the usual view and draining its notices keeps each case from leaking into the
    // next.
    server->set(usual());
    hear();
  }
}

TEST_F(ServerDevicesTest, AServerThatWentAwayIsFoundAgainWithoutAsking) {
  listen(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, "output");
  listen(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, "devices");
  AudioObjectId speakers = systemId(kAudioHardwarePropertyDefaultOutputDevice);
  // The connection is lost: its mirror empties and no server answers.
  up = false;
  // Emptying the mirror stands for the connection dropping; the devices must notice it through the
  // change callback alone.
  server->set(server::Snapshot{});
  EXPECT_EQ(hear(), (std::vector<std::string>{"output", "devices"}));
  uint32_t size = 0;
  EXPECT_NE(
      ds.getPropertyDataSize(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), size), 0);
  // A new server answers; nothing here asks for it, the devices look.
  server = std::make_shared<FakeServer>();
  up = true;
  std::vector<std::string> back;
  // Polls for up to 5 s, far beyond the 0.5 s longest back-off, until the retry thread's new
  // connection reports its view.
  for (int i = 0; i < 500 && back.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    back = hear();
  }
  EXPECT_EQ(back, (std::vector<std::string>{"output", "devices"}));
  // The same ids as before, on the new connection.
  EXPECT_EQ(systemId(kAudioHardwarePropertyDefaultOutputDevice), speakers);
  // The new connection is hooked exactly once.
  EXPECT_EQ(server->listeners.size(), 1u);
}

TEST_F(ServerDevicesTest, AnAggregateRecordsItsSinkWithoutTheFamilyMixedToStereo) {
  // A 5.1 sink: left and right to their sides, the centre to both, the LFE
  // to neither.
  server::Snapshot s = usual();
  // Four channels: left, right, middle and LFE.
  s.sinks[0] = dev("speakers", 4, 44100);
  s.sinks[0].positions = {Position::left, Position::right, Position::middle, Position::lfe};
  server->set(s);
  AudioObjectId self =
      systemId(kAudioHardwarePropertyTranslatePIDToProcessObject, int32_t(getpid()));
  auto description = TapDescription::stereoMixdownExcluding({self});
  // The aggregate finds the tap by this UUID in its tap list.
  description.uuid = newUuid();
  AudioObjectId tap = 0, agg = 0;
  ASSERT_EQ(ds.createProcessTap(description, tap), 0);
  Dictionary d = {
      {kAudioAggregateDeviceNameKey, "agg"},
      {kAudioAggregateDeviceMainSubDeviceKey, "speakers"},
      {kAudioAggregateDeviceTapListKey,
       {{{kAudioSubTapUIDKey, description.uuid}, {kAudioSubTapDriftCompensationKey, true}}}}};
  // A description without a main sub-device names no sink to record.
  EXPECT_EQ(ds.createAggregateDevice(Dictionary{{"name", "no main"}}, agg), kInvalidValue);
  ASSERT_EQ(ds.createAggregateDevice(d, agg), 0);
  EXPECT_EQ(text(agg, kAudioObjectPropertyName), "agg");
  EXPECT_EQ(text(tap, kAudioDevicePropertyDeviceUID), description.uuid);
  AudioStreamBasicDescription format;
  uint32_t size = sizeof format;
  // The tap takes its rate from its aggregate's sink (44100 here) and always shows two channels.
  ASSERT_EQ(ds.getPropertyData(tap, at(kAudioTapPropertyFormat), {}, size, &format), 0);
  EXPECT_EQ(format.sampleRate, 44100);
  EXPECT_EQ(format.channelsPerFrame, 2u);

  std::vector<std::pair<std::vector<float>, AudioTimeStamp>> got;
  IOProcId proc = 0;
  ASSERT_EQ(ds.createIOProc(
                agg,
                [&](const AudioBufferList& in, const AudioTimeStamp& when) {
                  auto* f = static_cast<const float*>(in[0].data);
                  got.emplace_back(std::vector<float>(f, f + in[0].bytes / 4), when);
                },
                proc),
            0);
  // The server tap opens only when a proc starts, on the aggregate's main sink.
  ASSERT_EQ(ds.deviceStart(agg, proc), 0);
  ASSERT_EQ(server->taps.size(), 1u);
  auto& tapping = *server->taps[0];
  EXPECT_EQ(tapping.sink, "speakers");
  // Left out: this process, its host, and the host's other children.
  EXPECT_TRUE(tapping.excluded(getpid()));
  EXPECT_TRUE(tapping.excluded(getppid()));
  EXPECT_FALSE(tapping.excluded(4242));

  // Each side gets half of its own channel plus half of the centre; the 9.0 LFE samples count for
  // nothing. Frame 1: (0.4 + 0.1) / 2 = 0.25 and (0.2 + 0.1) / 2 = 0.15.
  float frames[2 * 4] = {0.4f, 0.2f, 0.1f, 9.0f, -0.4f, 0, 0, 9.0f};
  // Arguments are frames, channels, rate, and the heard time in nanoseconds.
  tapping.onBuffer(frames, 2, 4, 44100, 5'000'000);
  tapping.onBuffer(frames, 1, 4, 44100, 6'000'000);
  ASSERT_EQ(got.size(), 2u);
  std::vector<float> expected = {0.25f, 0.15f, -0.2f, 0};  // (L + C) / 2, (R + C) / 2
  ASSERT_EQ(got[0].first.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(got[0].first[i], expected[i]);
  // The heard time becomes the host time, and the second buffer's sample time counts on from the 2
  // frames before it.
  EXPECT_EQ(got[0].second.hostTime, 5'000'000u);
  EXPECT_EQ(got[1].second.sampleTime, 2);

  // The sink's rate: the tap and the aggregate follow and say so.
  listen(tap, kAudioTapPropertyFormat, "tap");
  listen(agg, kAudioDevicePropertyNominalSampleRate, "agg");
  s.sinks[0].rate = 48000;
  server->set(s);
  // The aggregate's rate listener is heard before the tap's format listener.
  EXPECT_EQ(hear(), (std::vector<std::string>{"agg", "tap"}));
  // Gone, the aggregate has no rate.
  server::Snapshot gone = s;
  gone.sinks.clear();
  server->set(gone);
  double rate = 0;
  size = sizeof rate;
  // With its sink gone, the aggregate cannot answer for its rate.
  EXPECT_EQ(ds.getPropertyData(agg, at(kAudioDevicePropertyNominalSampleRate), {}, size, &rate),
            kBadDevice);

  // Stopped, the server's tap is closed and the proc hears nothing more.
  ASSERT_EQ(ds.deviceStop(agg, proc), 0);
  EXPECT_FALSE(tapping.open);
  ASSERT_EQ(ds.destroyIOProc(agg, proc), 0);
  EXPECT_EQ(ds.destroyAggregateDevice(agg), 0);
  // Destroying twice answers kBadObject the second time, for aggregates and taps alike.
  EXPECT_EQ(ds.destroyAggregateDevice(agg), kBadObject);
  EXPECT_EQ(ds.destroyProcessTap(tap), 0);
  EXPECT_EQ(ds.destroyProcessTap(tap), kBadObject);
}

TEST_F(ServerDevicesTest, TheEngineRecordsItsInputInBlocksAndStopsWhenItChanges) {
  auto engine = ds.makeEngine();
  std::vector<AudioEnginePtr> changed;
  uint64_t token =
      ds.observeEngineConfigurationChange([&](const AudioEnginePtr& e) { changed.push_back(e); });
  AudioUnit* unit = engine->inputNode().audioUnit();
  // Setting 16 kHz mono on element 1, output scope, makes the stream ask the server for that rate.
  AudioStreamBasicDescription client = streamDescription(AudioFormat{16000, 1, false});
  ASSERT_EQ(unit->setProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &client,
                              sizeof client),
            0);
  EXPECT_EQ(engine->inputNode().inputFormat(0).sampleRate, 16000);
  std::vector<std::pair<uint32_t, AudioTimeStamp>> blocks;
  engine->inputNode().installTap(0, 160, [&](const PcmBuffer& b, const AudioTimeStamp& when) {
    blocks.emplace_back(b.frameLength(), when);
  });
  std::string error;
  ASSERT_TRUE(engine->start(error)) << error;
  ASSERT_EQ(server->recordings.size(), 1u);
  auto& rec = *server->recordings[0];
  EXPECT_EQ(rec.options.source, "mic");
  EXPECT_EQ(rec.options.rate, 16000);
  EXPECT_EQ(rec.options.channels, 1u);

  // The first 400 ms (6400 frames, 40 blocks) are held while the heard
  // times settle, then placed by the earliest: here the chunk at frame 400,
  // heard 10 ms after the first one though 25 ms of audio later.
  std::vector<float> samples(6000, 0.5f);
  // Block 0 starts here, heard at 1.000 s. Blocks 1 and 2 start in the untimed chunk. Block 3
  // starts 80 frames into the third chunk: 1.015 s − 480/16000 s gives the earliest origin, 0.985
  // s.
  rec.onData(server::Chunk{samples.data(), 100, 1, 16000, 0, 1'000'000'000});
  rec.onData(server::Chunk{samples.data(), 300, 1, 16000, 100, std::nullopt});
  EXPECT_TRUE(blocks.empty());
  rec.onData(server::Chunk{samples.data(), 6000, 1, 16000, 400, 1'010'000'000});
  ASSERT_EQ(blocks.size(), 40u);
  for (size_t k = 0; k < blocks.size(); ++k) {
    EXPECT_EQ(blocks[k].first, 160u);
    EXPECT_EQ(blocks[k].second.sampleTime, double(160 * k));
    ASSERT_TRUE(blocks[k].second.flags & kAudioTimeStampHostTimeValid);
    // Each block sits 160 frames, or 10 ms, after the one before it.
    EXPECT_EQ(blocks[k].second.hostTime, 985'000'000u + 10'000'000u * k);
  }
  // Then each block goes on at once with its own time, or none.
  rec.onData(server::Chunk{samples.data(), 160, 1, 16000, 6400, 2'000'000'000});
  rec.onData(server::Chunk{samples.data(), 160, 1, 16000, 6560, std::nullopt});
  ASSERT_EQ(blocks.size(), 42u);
  EXPECT_EQ(blocks[40].second.hostTime, 2'000'000'000u);
  EXPECT_FALSE(blocks[41].second.flags & kAudioTimeStampHostTimeValid);

  // The default input moves: the engine that follows it stops and says so.
  server::Snapshot s = usual();
  s.sources.push_back(dev("usb", 2));
  s.defaultSource = "usb";
  // The engine follows the default input, so a new default stops it synchronously and reports it
  // once.
  server->set(s);
  EXPECT_FALSE(engine->isRunning());
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], engine);

  // Bound to the USB mic, it records it; the mic's rate changes: stopped again.
  AudioObjectId usb = systemId(kAudioHardwarePropertyTranslateUIDToDevice, std::string("usb"));
  AudioObjectId speakers = systemId(kAudioHardwarePropertyDefaultOutputDevice);
  // A sink has no input channels, so it cannot be bound.
  EXPECT_EQ(unit->setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                              &speakers, 4),
            kInvalidValue);
  ASSERT_EQ(
      unit->setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &usb, 4),
      0);
  ASSERT_TRUE(engine->start(error)) << error;
  EXPECT_EQ(server->recordings.back()->options.source, "usb");
  EXPECT_EQ(server->recordings.back()->options.rate, 48000);  // the client rate was the mic's
  // A rate change on the bound device stops the engine as well.
  s.sources.back().rate = 96000;
  server->set(s);
  EXPECT_FALSE(engine->isRunning());
  EXPECT_EQ(changed.size(), 2u);

  // The observer is removed before stopping; stopping closes the server stream.
  ds.removeEngineObserver(token);
  engine->stop();
  EXPECT_FALSE(server->recordings.back()->open);
}

TEST(StereoWeights, SidesMiddleAndLfe) {
  using W = std::vector<std::pair<float, float>>;
  struct Case {
    uint32_t channels;
    std::vector<Position> positions;
    W expected;
  } cases[] = {
      {1, {}, {{1, 1}}},
      {2, {}, {{1, 0}, {0, 1}}},
      {3, {}, {{0.5f, 0}, {0, 0.5f}, {0.5f, 0.5f}}},
      {2, {Position::middle, Position::middle}, {{0.5f, 0.5f}, {0.5f, 0.5f}}},
      {4,
       {Position::left, Position::right, Position::lfe, Position::left},
       {{0.5f, 0}, {0, 1}, {0, 0}, {0.5f, 0}}},
  };
  for (auto& c : cases) EXPECT_EQ(stereoWeights(c.channels, c.positions), c.expected);
}

}  // namespace
}  // namespace tavlo
