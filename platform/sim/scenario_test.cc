// Scenarios of the simulated platform: how text splits into commands, what
// each command does to the platform, and timed commands on the virtual clock.
#include "platform/sim/scenario.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/sim/manual_executor.h"

namespace tavlo {
namespace {

// Builds an address on the main element, in the global scope unless told otherwise.
PropertyAddress at(uint32_t selector, uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  return PropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

// Parsed lines keep surrounding spaces (trailing ones before a comment, leading ones after a
// time), so comparisons use trimmed text.
std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Covers empty text, comment-only and blank lines, inline comments, and "1e1", which strtod reads
// as 10.
TEST(ParseScenario, SplitsCommandsAndTimes) {
  struct Case {
    const char* text;
    std::vector<std::string> now;
    std::vector<std::pair<double, std::string>> timed;
  } cases[] = {
      {"", {}, {}},
      {"# only a comment\n\n   \n", {}, {}},
      {"defaults", {"defaults"}, {}},
      {"device usb in=1  # a mic\nunplug usb", {"device usb in=1", "unplug usb"}, {}},
      {"at 2.5 unplug usb-mic", {}, {{2.5, "unplug usb-mic"}}},
      {"at 0 stop-engine\ndefaults\nat 1e1 answer granted # late",
       {"defaults"},
       {{0, "stop-engine"}, {10, "answer granted"}}},
  };
  for (auto& c : cases) {
    Scenario s;
    std::string error;
    ASSERT_TRUE(parseScenario(c.text, s, &error)) << c.text << ": " << error;
    for (auto& line : s.now) line = trimmed(line);
    for (auto& [t, line] : s.timed) line = trimmed(line);
    EXPECT_EQ(s.now, c.now) << c.text;
    EXPECT_EQ(s.timed, c.timed) << c.text;
  }
}

// The error quotes the line after comment stripping, so "at 3   " keeps its spaces; blank lines
// still count toward the line number.
TEST(ParseScenario, NamesTheLineOfABadTime) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"at -1 unplug usb", "line 1: at -1 unplug usb"},
      {"defaults\nat soon unplug usb", "line 2: at soon unplug usb"},
      {"defaults\n\nat 3   # nothing to run", "line 3: at 3   "},
      {"at", "line 1: at"},
  };
  for (auto& c : cases) {
    Scenario s;
    std::string error;
    EXPECT_FALSE(parseScenario(c.text, s, &error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

// The virtual clock becomes the global executor for each test, so timed commands and engine cycles
// move only when the test advances it.
class ScenarioCommands : public ::testing::Test {
 protected:
  void SetUp() override { setExecutor(&clock); }
  void TearDown() override { setExecutor(nullptr); }

 public:  // for the checks of the table
  // Gives nullopt for an unknown device or a failed read.
  std::optional<double> rateOf(const std::string& uid) {
    auto id = p->deviceId(uid);
    double rate = 0;
    uint32_t size = sizeof rate;
    if (!id ||
        p->getPropertyData(*id, at(kAudioDevicePropertyNominalSampleRate), {}, size, &rate) != 0)
      return std::nullopt;
    return rate;
  }
  std::optional<std::string> nameOf(const std::string& uid) {
    std::optional<std::string> text;
    // An unknown uid queries object 0.
    p->getPropertyText(p->deviceId(uid).value_or(0), at(kAudioObjectPropertyName), text);
    return text;
  }
  AudioObjectId systemId(uint32_t selector, const Qualifier& q = {}) {
    AudioObjectId id = 0;
    uint32_t size = sizeof id;
    // The qualifier carries the pid for the PID-to-process translation.
    p->getPropertyData(kAudioObjectSystemObject, at(selector), q, size, &id);
    return id;
  }
  AudioFormat tapFormat() {
    AudioObjectId tap = 0;
    // Creates a tap only to read the format it would deliver.
    EXPECT_EQ(p->createProcessTap(TapDescription::stereoMixdownExcluding({}), tap), 0);
    AudioStreamBasicDescription d;
    uint32_t size = sizeof d;
    EXPECT_EQ(p->getPropertyData(tap, at(kAudioTapPropertyFormat), {}, size, &d), 0);
    return audioFormat(d).value_or(AudioFormat{0, 0, false});
  }

  ManualExecutor clock;
  std::unique_ptr<SimPlatform> p = std::make_unique<SimPlatform>();
};

TEST_F(ScenarioCommands, EachCommandDoesWhatItSays) {
  using Check = std::function<void(ScenarioCommands&)>;
  const char* usb = "device usb in=2 rate=44100";
  struct Case {
    std::vector<std::string> before;
    std::string command;
    bool reads;
    Check check;
  } cases[] = {
      {{},
       "device usb in=2 rate=44100 name=USB Mic  Pro",
       true,
       [](ScenarioCommands& t) {
         EXPECT_EQ(t.rateOf("usb"), 44100);
         // The double space survives because a name takes the rest of the line verbatim.
         EXPECT_EQ(t.nameOf("usb"), "USB Mic  Pro");
       }},
      {{},
       "device quiet in=1 noname",
       true,
       [](ScenarioCommands& t) { EXPECT_EQ(t.nameOf("quiet"), std::nullopt); }},
      {{},
       "device plain out=2",
       true,
       [](ScenarioCommands& t) {
         EXPECT_EQ(t.nameOf("plain"), "plain");
         // A device given no rate gets 48000.
         EXPECT_EQ(t.rateOf("plain"), 48000);
       }},
      {{}, "device", false, nullptr},
      {{usb},
       "unplug usb",
       true,
       [](ScenarioCommands& t) { EXPECT_EQ(t.p->deviceId("usb"), std::nullopt); }},
      {{usb},
       "default-input usb",
       true,
       [](ScenarioCommands& t) {
         EXPECT_EQ(t.systemId(kAudioHardwarePropertyDefaultInputDevice), t.p->deviceId("usb"));
       }},
      {{"defaults"},
       "default-output none",
       true,
       [](ScenarioCommands& t) {
         // "none" clears the default, which then reads as id 0.
         EXPECT_EQ(t.systemId(kAudioHardwarePropertyDefaultOutputDevice), 0u);
       }},
      {{usb},
       "rate usb 96000",
       true,
       [](ScenarioCommands& t) { EXPECT_EQ(t.rateOf("usb"), 96000); }},
      {{usb}, "rate usb fast", false, nullptr},
      {{usb},
       "client-rate usb 16000",
       true,
       [](ScenarioCommands& t) {
         auto engine = t.p->makeEngine();
         AudioObjectId id = *t.p->deviceId("usb");
         // Binding explicitly makes usb the in-use device whatever the defaults are.
         ASSERT_EQ(engine->inputNode().audioUnit()->setProperty(
                       kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &id, 4),
                   0);
         // The client rate of 16000 is reported instead of the 44100 hardware rate.
         EXPECT_EQ(engine->inputNode().inputFormat(0).sampleRate, 16000);
       }},
      {{"self 100 host=50"},
       "process 200 parent=host tone=300",
       true,
       [](ScenarioCommands& t) {
         // parent=host resolves to the host given by the earlier self command.
         EXPECT_EQ(t.p->parentProcessId(200), 50);
         // A nonzero object means the process was registered.
         EXPECT_NE(t.systemId(kAudioHardwarePropertyTranslatePIDToProcessObject, int32_t(200)), 0u);
       }},
      {{"self 100 host=50"},
       "process 300 parent=self",
       true,
       [](ScenarioCommands& t) { EXPECT_EQ(t.p->parentProcessId(300), 100); }},
      {{},
       "self 77 host=66",
       true,
       [](ScenarioCommands& t) {
         EXPECT_EQ(t.p->currentProcessId(), 77);
         EXPECT_EQ(t.p->parentProcessId(77), 66);
       }},
      {{},
       "fail tap -50 times=1",
       true,
       [](ScenarioCommands& t) {
         AudioObjectId tap = 0;
         auto d = TapDescription::stereoMixdownExcluding({});
         EXPECT_EQ(t.p->createProcessTap(d, tap), -50);
         // With times=1 only the first call fails.
         EXPECT_EQ(t.p->createProcessTap(d, tap), 0);
       }},
      {{},
       "fail engine-start 1 error=no engine today",
       true,
       [](ScenarioCommands& t) {
         t.p->useDefaults();
         std::string error;
         EXPECT_FALSE(t.p->makeEngine()->start(error));
         // The text after error= reaches start's message word for word, spaces included.
         EXPECT_EQ(error, "no engine today");
       }},
      {{}, "fail nosuch 1", false, nullptr},
      {{},
       "permission missing",
       true,
       [](ScenarioCommands& t) { EXPECT_EQ(t.p->privacyLibrary().has_value(), false); }},
      {{},
       "permission 1",
       true,
       [](ScenarioCommands& t) {
         auto lib = t.p->privacyLibrary();
         ASSERT_TRUE(lib);
         // Preflight returns the stored permission value.
         EXPECT_EQ(lib->preflight("kTCCServiceAudioCapture"), 1);
       }},
      {{}, "request maybe", false, nullptr},
      {{}, "answer later", false, nullptr},
      {{}, "mic-auth 2", true, [](ScenarioCommands& t) { EXPECT_EQ(t.p->micAuth(), MicAuth(2)); }},
      {{}, "mic-auth 9", false, nullptr},
      {{}, "mic-answer no", true, [](ScenarioCommands& t) { EXPECT_FALSE(t.p->micAnswer()); }},
      {{"defaults"},
       "tap-format channels=1 interleaved=0",
       true,
       [](ScenarioCommands& t) {
         AudioFormat f = t.tapFormat();
         EXPECT_EQ(f.channels, 1u);
         EXPECT_FALSE(f.interleaved);
       }},
      {{"defaults"},
       "tap-rate 32000",
       true,
       [](ScenarioCommands& t) { EXPECT_EQ(t.tapFormat().sampleRate, 32000); }},
      {{"defaults", "tap-rate 32000"},
       "tap-rate auto",
       true,
       [](ScenarioCommands& t) { EXPECT_EQ(t.tapFormat().sampleRate, 48000); }},
      {{}, "stop-engine", true, nullptr},
      {{}, "io-frames 960", true, nullptr},
      {{}, "host-time 0", true, nullptr},
      {{}, "bogus", false, nullptr},
      {{}, "", false, nullptr},
  };
  for (auto& c : cases) {
    // Each case gets a fresh platform so no state leaks between cases.
    p = std::make_unique<SimPlatform>();
    // Setup commands must read, or the case stops here.
    for (auto& b : c.before) ASSERT_TRUE(runScenarioCommand(*p, b)) << b;
    EXPECT_EQ(runScenarioCommand(*p, c.command), c.reads) << c.command;
    if (c.check) {
      // Tags any failure inside the check with the command under test.
      SCOPED_TRACE(c.command);
      c.check(*this);
    }
  }
}

TEST_F(ScenarioCommands, TimedCommandsRunOnTheClock) {
  std::string error;
  // The device exists at once; the unplug is due at 1.5 s and the unreadable command at 2 s.
  ASSERT_TRUE(p->loadScenario("device usb in=1\nat 1.5 unplug usb\nat 2 bogus", &error)) << error;
  EXPECT_TRUE(p->deviceId("usb"));
  clock.advance(1.4);
  // At 1.4 s the unplug is not yet due.
  EXPECT_TRUE(p->deviceId("usb"));
  clock.advance(0.2);
  // At 1.6 s the unplug has run.
  EXPECT_FALSE(p->deviceId("usb"));
  // The clock passes 2 s here, so the unreadable timed command runs.
  clock.advance(1);  // a timed command that does not read is logged, nothing more

  // A command run at once that does not read fails the load.
  EXPECT_FALSE(p->loadScenario("defaults\nbogus line", &error));
  // The error names the immediate line that failed.
  EXPECT_EQ(error, "can't run: bogus line");
  EXPECT_FALSE(p->loadScenarioFile("/nonexistent/scenario", &error));
  EXPECT_EQ(error, "can't read /nonexistent/scenario");
}

}  // namespace
}  // namespace tavlo
