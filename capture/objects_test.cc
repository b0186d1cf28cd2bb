/*
 * Checks the property reads against the simulated device services that each test's SimEnv sets up.
 * The tests cover which devices micDevice accepts, how the defaults and names read before and
 * after devices exist, and which process objects tavloProcesses counts as family, both with and
 * without an object for the host.
 */
#include "capture/objects.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/sim_env.h"

namespace tavlo {
namespace {

using test::SimEnv;

// The device name is the uid plus " name", so name reads can be checked against the uid.
SimDevice device(const std::string& uid, uint32_t in, uint32_t out, bool canBeDefault = true) {
  SimDevice d;
  d.uid = uid;
  d.name = uid + " name";
  d.inputChannels = in;
  d.outputChannels = out;
  d.canBeDefault = canBeDefault;
  return d;
}

TEST(Objects, MicDeviceIsOnlyAUsableInput) {
  SimEnv env;
  auto mic = sim().addDevice(device("usb-mic", 1, 0));
  sim().addDevice(device("hdmi", 0, 2));
  sim().addDevice(device("aggregate-only", 2, 0, false));
  struct Case {
    const char* uid;
    std::optional<AudioObjectId> expected;
  } cases[] = {
      {"usb-mic", mic},
      {"hdmi", std::nullopt},            // output only: no input streams
      {"aggregate-only", std::nullopt},  // cannot be the default input
      {"nobody", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(micDevice(c.uid), c.expected) << c.uid;
}

TEST(Objects, DefaultsAndNames) {
  SimEnv env;
  // Before any device is added, both defaults read as absent.
  EXPECT_EQ(defaultOutputUID(), std::nullopt);
  EXPECT_EQ(defaultInput(), std::nullopt);
  auto mic = sim().addDevice(device("mic", 1, 0));
  auto speakers = sim().addDevice(device("speakers", 0, 2));
  sim().setDefaultInput("mic");
  sim().setDefaultOutput("speakers");
  EXPECT_EQ(defaultOutputUID(), "speakers");
  EXPECT_EQ(defaultInput(), mic);
  EXPECT_EQ(stringProp(speakers, kAudioObjectPropertyName), "speakers name");
  auto nameless = device("nameless", 1, 0);
  nameless.hasName = false;
  EXPECT_EQ(stringProp(sim().addDevice(nameless), kAudioObjectPropertyName), std::nullopt);
  // An id that names no object reads as absent, like a device without a name.
  EXPECT_EQ(stringProp(4242, kAudioObjectPropertyName), std::nullopt);
}

TEST(Objects, FamilyIsSelfHostAndTheHostsOtherChildren) {
  SimEnv env;
  sim().setSelf(100, 50);
  auto self = sim().addProcess(100, 50);
  auto host = sim().addProcess(50, 1);
  auto sibling = sim().addProcess(200, 50);
  sim().addProcess(300, 200);  // started by the sibling
  sim().addProcess(400, 1);    // unrelated
  sim().addProcess(0, 50);     // a process whose id reads as 0: no object
  // Self (100) and sibling (200) share the host 50 as parent. 300 is the host's grandchild and 400
  // is unrelated, so only three objects are family.
  auto family = tavloProcesses();
  std::sort(family.begin(), family.end());
  std::vector<AudioObjectId> expected = {self, host, sibling};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(family, expected);
  // The process whose pid reads as 0 gets no object, so five of the six added are listed.
  EXPECT_EQ(audioProcesses().size(), 5u);
  EXPECT_EQ(pidOf(sibling), 200);
  EXPECT_EQ(pidOf(9999), 0);
  EXPECT_EQ(processObject(400).has_value(), true);
  EXPECT_EQ(processObject(12345), std::nullopt);
  EXPECT_EQ(parentPid(300), 200);
}

// The host plays nothing, so it has no object; its other children are
// still family.
TEST(Objects, FamilyWithoutTheHostsProcessObject) {
  SimEnv env;
  sim().setSelf(100, 50);
  auto sibling = sim().addProcess(200, 50);
  // processObject(100) succeeds after setSelf alone, with no addProcess for pid 100.
  auto self = processObject(100);
  ASSERT_TRUE(self);
  auto family = tavloProcesses();
  std::sort(family.begin(), family.end());
  std::vector<AudioObjectId> expected = {*self, sibling};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(family, expected);
}

}  // namespace
}  // namespace tavlo
