// The shared device-object model: ids per key, the property switch of the
// system object, devices, processes, taps and aggregates, and the listener
// calls found by comparing views.
#include "platform/device_model.h"

#include <gtest/gtest.h>

#include "platform/sim/manual_executor.h"

namespace tavlo {
namespace {

// A four-character code as its characters.
std::string fourCCText(uint32_t code) {
  // Takes the bytes from the highest down, each char keeping the low 8 bits. Used in failure
  // messages and in the strings the listeners record.
  return {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
}

PropertyAddress at(uint32_t selector, uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  // Always the main element, with global scope unless another is given.
  return PropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

// The UID equals the key and the name is the key plus " name", so tests can predict both.
DeviceView device(std::string key, uint32_t in, uint32_t out, double rate = 48000) {
  DeviceView d;
  d.key = key;
  d.uid = key;
  d.name = key + " name";
  d.inputChannels = in;
  d.outputChannels = out;
  d.rate = rate;
  return d;
}

// A mic, speakers, and a headset with both; this process and a player.
SystemView usual() {
  // On a fresh model the first update allocates ids in this order, so mic < speakers < headset.
  // The headset's 44100 differs from the other devices' 48000.
  SystemView v;
  v.devices = {device("mic", 1, 0), device("speakers", 0, 2), device("headset", 2, 2, 44100)};
  v.processes = {10, 20};
  v.defaultInput = "mic";
  v.defaultOutput = "speakers";
  return v;
}

std::optional<AudioObjectId> idValue(const DeviceModel& m, AudioObjectId object, uint32_t selector,
                                     const Qualifier& q = {}) {
  // Any nonzero status becomes nullopt, so the tables can tell a failure from a successful 0,
  // which means none.
  AudioObjectId id = 0;
  uint32_t size = sizeof id;
  if (m.getPropertyData(object, at(selector), q, size, &id) != 0) return std::nullopt;
  return id;
}

std::vector<AudioObjectId> ids(const DeviceModel& m, AudioObjectId object, uint32_t selector,
                               uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  uint32_t size = 0;
  // Three devices give 12 here. The read then gets a 16-byte buffer and must report exactly 12, so
  // the size call and the data call have to agree.
  EXPECT_EQ(m.getPropertyDataSize(object, at(selector, scope), size), 0);
  std::vector<AudioObjectId> out(size / 4 + 1, 0);  // one spare: the read must not fill it
  uint32_t bytes = uint32_t(out.size() * 4);
  EXPECT_EQ(m.getPropertyData(object, at(selector, scope), {}, bytes, out.data()), 0);
  EXPECT_EQ(bytes, size);
  out.resize(bytes / 4);
  return out;
}

TEST(DeviceModel, IdsStayWithTheirKeysUntilForgotten) {
  DeviceModel m;
  m.update(usual());
  AudioObjectId mic = m.deviceId("mic");
  // Ids start at 100, above the system object.
  EXPECT_GE(mic, 100u);
  EXPECT_EQ(m.kindOf(mic), DeviceModel::Kind::device);
  EXPECT_EQ(m.kindOf(m.processId(20)), DeviceModel::Kind::process);
  EXPECT_EQ(m.kindOf(kAudioObjectSystemObject), DeviceModel::Kind::system);

  // Gone from the view: still its id, but not here.
  SystemView without = usual();
  without.devices.erase(without.devices.begin());
  m.update(without);
  EXPECT_EQ(m.deviceId("mic"), mic);
  EXPECT_FALSE(m.device(mic));
  double rate = 0;
  uint32_t size = sizeof rate;
  // A remembered device missing from the view fails as a bad device, not a bad object.
  EXPECT_EQ(m.getPropertyData(mic, at(kAudioDevicePropertyNominalSampleRate), {}, size, &rate),
            kBadDevice);
  std::optional<std::string> text;
  EXPECT_EQ(m.getPropertyText(mic, at(kAudioDevicePropertyDeviceUID), text), kBadDevice);
  m.update(usual());
  // idFor finds the remembered key, so the device returns under its old id.
  EXPECT_EQ(m.deviceId("mic"), mic);  // back under the same id

  // Forgotten: the old id names nothing and the key gets a new one.
  m.forgetDevice("mic");
  EXPECT_EQ(m.kindOf(mic), DeviceModel::Kind::none);
  // With the key forgotten, the same read now fails as a bad object.
  EXPECT_EQ(m.getPropertyData(mic, at(kAudioDevicePropertyNominalSampleRate), {}, size, &rate),
            kBadObject);
  m.update(usual());
  // The counter never reuses ids, so the key gets a fresh one.
  EXPECT_NE(m.deviceId("mic"), mic);
  AudioObjectId player = m.processId(20);
  m.forgetProcess(20);
  EXPECT_NE(m.processId(20), player);
}

TEST(DeviceModel, SystemObjectProperties) {
  DeviceModel m;
  SystemView v = usual();
  // Another device with the headset's UID, later in the view.
  DeviceView twin = device("headset-out", 0, 2);
  twin.uid = "headset";
  v.devices.push_back(twin);
  m.update(v);
  AudioObjectId mic = m.deviceId("mic"), speakers = m.deviceId("speakers");
  AudioObjectId headset = m.deviceId("headset"), headsetOut = m.deviceId("headset-out");

  // The device list is in ascending id order, which here matches the order ids were first given
  // out.
  EXPECT_EQ(ids(m, kAudioObjectSystemObject, kAudioHardwarePropertyDevices),
            (std::vector<AudioObjectId>{mic, speakers, headset, headsetOut}));
  EXPECT_EQ(ids(m, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList),
            (std::vector<AudioObjectId>{m.processId(10), m.processId(20)}));
  // A nullopt expectation is a failing status: a wrong qualifier type is refused as a bad size,
  // and a device selector on the system is unknown.
  struct Case {
    uint32_t selector;
    Qualifier qualifier;
    std::optional<AudioObjectId> expected;
  } cases[] = {
      {kAudioHardwarePropertyDefaultInputDevice, {}, mic},
      {kAudioHardwarePropertyDefaultOutputDevice, {}, speakers},
      {kAudioHardwarePropertyTranslateUIDToDevice, std::string("headset"), headset},
      {kAudioHardwarePropertyTranslateUIDToDevice, std::string("nobody"), 0},
      {kAudioHardwarePropertyTranslateUIDToDevice, {}, std::nullopt},  // needs a UID
      {kAudioHardwarePropertyTranslatePIDToProcessObject, int32_t(20), m.processId(20)},
      {kAudioHardwarePropertyTranslatePIDToProcessObject, int32_t(30), 0},
      {kAudioHardwarePropertyTranslatePIDToProcessObject, std::string("20"), std::nullopt},
      {kAudioDevicePropertyDeviceUID, {}, std::nullopt},  // not a property of the system
  };
  for (auto& c : cases)
    EXPECT_EQ(idValue(m, kAudioObjectSystemObject, c.selector, c.qualifier), c.expected)
        << fourCCText(c.selector);

  // A process that stopped playing: no longer translated, its pid still read.
  AudioObjectId player = m.processId(20);
  v.processes = {10};
  m.update(v);
  // Pid 20 still has an id, but it is no longer in the process list, so it translates to 0.
  EXPECT_EQ(idValue(m, kAudioObjectSystemObject, kAudioHardwarePropertyTranslatePIDToProcessObject,
                    int32_t(20)),
            0u);
  // pidOf and the pid property read the remembered key, not the view.
  EXPECT_EQ(m.pidOf(player), 20);
  int32_t pid = 0;
  uint32_t size = sizeof pid;
  EXPECT_EQ(m.getPropertyData(player, at(kAudioProcessPropertyPID), {}, size, &pid), 0);
  EXPECT_EQ(pid, 20);

  // Defaults that name no device here are none.
  v.defaultInput = "gone";
  v.defaultOutput.clear();
  m.update(v);
  EXPECT_EQ(idValue(m, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 0u);
  EXPECT_EQ(idValue(m, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), 0u);
}

TEST(DeviceModel, DeviceProperties) {
  DeviceModel m;
  SystemView v = usual();
  // The mic loses its name and the headset cannot be default, which the cases below depend on.
  v.devices[0].name.reset();
  v.devices[2].canBeDefault = false;
  m.update(v);
  AudioObjectId mic = m.deviceId("mic"), speakers = m.deviceId("speakers");
  AudioObjectId headset = m.deviceId("headset");
  const uint32_t in = kAudioObjectPropertyScopeInput, out = kAudioObjectPropertyScopeOutput,
                 global = kAudioObjectPropertyScopeGlobal;
  struct Case {
    AudioObjectId device;
    uint32_t scope;
    size_t streams;
    uint32_t canBeDefault;
  } cases[] = {
      {mic, in, 1, 1},       {mic, out, 0, 0},    {mic, global, 1, 1},     {speakers, in, 0, 0},
      {speakers, out, 1, 1}, {headset, in, 1, 0}, {headset, global, 2, 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ids(m, c.device, kAudioDevicePropertyStreams, c.scope).size(), c.streams)
        << c.device << " " << fourCCText(c.scope);
    // Starting at 7 shows that the read really wrote the 0 or 1.
    uint32_t flag = 7, size = sizeof flag;
    EXPECT_EQ(m.getPropertyData(c.device, at(kAudioDevicePropertyDeviceCanBeDefaultDevice, c.scope),
                                {}, size, &flag),
              0);
    EXPECT_EQ(flag, c.canBeDefault) << c.device << " " << fourCCText(c.scope);
  }
  double rate = 0;
  uint32_t size = sizeof rate;
  EXPECT_EQ(m.getPropertyData(headset, at(kAudioDevicePropertyNominalSampleRate), {}, size, &rate),
            0);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(size, 8u);

  std::optional<std::string> text;
  EXPECT_EQ(m.getPropertyText(speakers, at(kAudioObjectPropertyName), text), 0);
  EXPECT_EQ(text, "speakers name");
  // A device with no name still succeeds, with no text.
  EXPECT_EQ(m.getPropertyText(mic, at(kAudioObjectPropertyName), text), 0);
  EXPECT_EQ(text, std::nullopt);
  EXPECT_EQ(m.getPropertyText(mic, at(kAudioDevicePropertyDeviceUID), text), 0);
  EXPECT_EQ(text, "mic");
  EXPECT_EQ(m.getPropertyText(mic, at(kAudioTapPropertyFormat), text), kUnknownProperty);
  EXPECT_EQ(m.getPropertyText(4242, at(kAudioObjectPropertyName), text), kBadObject);

  // A buffer too small, or none, is refused.
  uint16_t small = 0;
  size = sizeof small;
  EXPECT_EQ(m.getPropertyData(mic, at(kAudioDevicePropertyNominalSampleRate), {}, size, &small),
            kBadSize);
  size = 8;
  EXPECT_EQ(m.getPropertyData(mic, at(kAudioDevicePropertyNominalSampleRate), {}, size, nullptr),
            kBadSize);
}

class ModelListeners : public ::testing::Test {
 protected:
  // The manual executor is installed before the queue is made; TearDown drops the queue before
  // removing it, in the reverse order.
  void SetUp() override {
    setExecutor(&clock);
    queue = makeQueue("listeners");
  }
  void TearDown() override {
    queue.reset();
    setExecutor(nullptr);
  }

  // Listens to `selector` of `object`; returns the listener to remove.
  ListenerPtr listen(AudioObjectId object, uint32_t selector) {
    // post() sends a one-address span, which the assertion checks. Each call records "<selector
    // text>@<object id>".
    auto fn = std::make_shared<const PropertyListener>(
        [this, object, selector](std::span<const PropertyAddress> changed) {
          ASSERT_EQ(changed.size(), 1u);
          EXPECT_EQ(changed[0].selector, selector);
          heard.push_back(fourCCText(selector) + "@" + std::to_string(object));
        });
    EXPECT_EQ(model.addPropertyListener(object, at(selector), *queue, fn), 0);
    return fn;
  }

  // Posts what `notices` holds and runs it.
  std::vector<std::string> run(Notices notices) {
    // Clears what earlier runs heard, queues the calls, then runs the executor until nothing is
    // left, so the result holds only these notices.
    heard.clear();
    notices.post();
    clock.runUntilIdle();
    return heard;
  }

  ManualExecutor clock;
  std::unique_ptr<Queue> queue;
  DeviceModel model;
  std::vector<std::string> heard;
};

TEST_F(ModelListeners, ComparingViewsCallsTheListenersOfWhatChanged) {
  model.update(usual());
  AudioObjectId speakers = model.deviceId("speakers");
  const AudioObjectId sys = kAudioObjectSystemObject;
  listen(sys, kAudioHardwarePropertyDefaultInputDevice);
  listen(sys, kAudioHardwarePropertyDefaultOutputDevice);
  listen(sys, kAudioHardwarePropertyDevices);
  listen(speakers, kAudioDevicePropertyNominalSampleRate);
  // These strings are the selector texts with "@" and the system object's id, as the listener
  // records them.
  auto dIn = "dIn @1", dOut = "dOut@1", devs = "dev#@1";
  auto rate = "nsrt@" + std::to_string(speakers);

  struct Case {
    const char* what;
    std::function<void(SystemView&)> change;
    std::vector<std::string> heard;
  } cases[] = {
      {"nothing", [](SystemView&) {}, {}},
      {"a process", [](SystemView& v) { v.processes.push_back(30); }, {}},
      {"default input", [](SystemView& v) { v.defaultInput = "headset"; }, {dIn}},
      {"default output", [](SystemView& v) { v.defaultOutput = "headset"; }, {dOut}},
      {"a device added", [](SystemView& v) { v.devices.push_back(device("usb", 1, 0)); }, {devs}},
      {"the default input unplugged",
       [](SystemView& v) { v.devices.erase(v.devices.begin()); },
       {dIn, devs}},
      {"a rate", [](SystemView& v) { v.devices[1].rate = 96000; }, {rate}},
      {"a name", [](SystemView& v) { v.devices[1].name = "other"; }, {}},
  };
  for (auto& c : cases) {
    SystemView v = usual();
    c.change(v);
    ModelChanges changes = model.update(v);
    EXPECT_EQ(run(std::move(changes.notices)), c.heard) << c.what;
    // Returning to the usual view must undo the change with as many calls as it made, e.g. a
    // device added fires the device list both ways.
    EXPECT_EQ(run(model.update(usual()).notices).size(), c.heard.size()) << c.what << ", back";
  }

  // The changes say what moved.
  SystemView v = usual();
  v.devices[1].rate = 44100;
  v.defaultInput = "headset";
  ModelChanges changes = model.update(v);
  EXPECT_TRUE(changes.defaultInput);
  EXPECT_FALSE(changes.defaultOutput);
  EXPECT_FALSE(changes.devices);
  EXPECT_EQ(changes.rerated, std::vector<AudioObjectId>{speakers});
}

TEST_F(ModelListeners, AddingAndRemovingListeners) {
  model.update(usual());
  AudioObjectId mic = model.deviceId("mic");
  auto fn = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  EXPECT_EQ(model.listenerCount(), 1u);
  // Only the same four values remove it.
  EXPECT_EQ(model.removePropertyListener(mic, at(kAudioHardwarePropertyDevices), *queue, fn),
            kBadObject);
  // Behaves like fn but is a different pointer, so it cannot remove fn.
  auto other = std::make_shared<const PropertyListener>([](std::span<const PropertyAddress>) {});
  EXPECT_EQ(model.removePropertyListener(kAudioObjectSystemObject,
                                         at(kAudioHardwarePropertyDevices), *queue, other),
            kBadObject);
  EXPECT_EQ(model.removePropertyListener(kAudioObjectSystemObject,
                                         at(kAudioHardwarePropertyDevices), *queue, fn),
            0);
  EXPECT_EQ(model.listenerCount(), 0u);
  // Nothing to call, or nothing to listen to.
  EXPECT_EQ(
      model.addPropertyListener(mic, at(kAudioDevicePropertyNominalSampleRate), *queue, nullptr),
      kInvalidValue);
  // Id 4242 was never given out, so there is nothing to listen to.
  EXPECT_EQ(
      model.addPropertyListener(4242, at(kAudioDevicePropertyNominalSampleRate), *queue, other),
      kBadObject);
}

TEST_F(ModelListeners, TapsAndAggregates) {
  TapDescription d = TapDescription::stereoMixdownExcluding({});
  d.uuid = "UUID-1";
  d.name = "the tap";
  AudioObjectId tap = model.addTap(d, AudioFormat{48000, 2, true});
  EXPECT_EQ(model.tapWithUuid("UUID-1"), tap);
  EXPECT_EQ(model.tapWithUuid("UUID-2"), 0u);
  EXPECT_EQ(model.kindOf(tap), DeviceModel::Kind::tap);
  // The UID value is a number, so the aggregate's UID text is empty, while the status is still 0.
  Dictionary desc = {{kAudioAggregateDeviceNameKey, "agg"}, {kAudioAggregateDeviceUIDKey, 7}};
  // Made at 48000, which also becomes its last rate.
  AudioObjectId agg = model.addAggregate(desc, 48000);
  EXPECT_EQ(model.kindOf(agg), DeviceModel::Kind::aggregate);

  struct Text {
    AudioObjectId object;
    uint32_t selector;
    std::optional<std::string> expected;
  } texts[] = {
      {tap, kAudioDevicePropertyDeviceUID, "UUID-1"},
      {tap, kAudioObjectPropertyName, "the tap"},
      {agg, kAudioObjectPropertyName, "agg"},
      {agg, kAudioDevicePropertyDeviceUID, std::nullopt},  // not a text in the description
  };
  for (auto& t : texts) {
    std::optional<std::string> text;
    EXPECT_EQ(model.getPropertyText(t.object, at(t.selector), text), 0);
    EXPECT_EQ(text, t.expected) << t.object << " " << fourCCText(t.selector);
  }

  listen(tap, kAudioTapPropertyFormat);
  listen(agg, kAudioDevicePropertyNominalSampleRate);
  std::string fmt = "tfmt@" + std::to_string(tap), rate = "nsrt@" + std::to_string(agg);
  // Same rate, channels and interleaving: nothing is stored or called.
  EXPECT_EQ(run(model.setTapFormat(tap, AudioFormat{48000, 2, true})), std::vector<std::string>{});
  EXPECT_EQ(run(model.setTapFormat(tap, AudioFormat{44100, 2, true})), std::vector{fmt});
  AudioStreamBasicDescription format;
  uint32_t size = sizeof format;
  ASSERT_EQ(model.getPropertyData(tap, at(kAudioTapPropertyFormat), {}, size, &format), 0);
  EXPECT_EQ(format.sampleRate, 44100);
  EXPECT_EQ(format.channelsPerFrame, 2u);

  // An aggregate whose device is not here has no rate, and tells nobody.
  EXPECT_EQ(run(model.setAggregateRate(agg, std::nullopt)), std::vector<std::string>{});
  double r = 0;
  size = sizeof r;
  EXPECT_EQ(model.getPropertyData(agg, at(kAudioDevicePropertyNominalSampleRate), {}, size, &r),
            kBadDevice);
  // Back at the rate it had: nothing; at another: its listeners.
  EXPECT_EQ(run(model.setAggregateRate(agg, 48000)), std::vector<std::string>{});
  EXPECT_EQ(run(model.setAggregateRate(agg, 96000)), std::vector{rate});
  EXPECT_EQ(model.getPropertyData(agg, at(kAudioDevicePropertyNominalSampleRate), {}, size, &r), 0);
  EXPECT_EQ(r, 96000);

  // Removing them drops their listeners.
  EXPECT_EQ(model.listenerCount(), 2u);
  EXPECT_TRUE(model.removeTap(tap));
  EXPECT_FALSE(model.removeTap(tap));
  EXPECT_TRUE(model.removeAggregate(agg));
  EXPECT_EQ(model.listenerCount(), 0u);
  EXPECT_EQ(model.tapCount() + model.aggregateCount(), 0u);
  // A removed tap names nothing; its id is not reused.
  EXPECT_EQ(model.kindOf(tap), DeviceModel::Kind::none);
}

TEST(DeviceModel, PutIdsWritesWhatFits) {
  std::vector<AudioObjectId> list = {5, 6, 7};
  AudioObjectId buffer[2] = {0, 0};
  uint32_t size = sizeof buffer;
  // Three ids into 8 bytes: two are written, 6 being the second.
  EXPECT_EQ(putIds(list, size, buffer), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(buffer[1], 6u);
  size = 8;
  // Something would be written but there is no buffer.
  EXPECT_EQ(putIds(list, size, nullptr), kBadSize);
  size = 0;
  EXPECT_EQ(putIds(list, size, nullptr), 0);  // nothing asked, nothing written
}

}  // namespace
}  // namespace tavlo
