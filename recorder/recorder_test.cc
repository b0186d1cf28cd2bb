/*
 * Exercises the Recorder through RecorderRig on simulated devices and a virtual clock, checking
 * the events sent to the host (mic, level, pcm, warnings and log lines), the tracks' frame counts
 * and files, and the simulator's counters. The groups cover the lifecycle, the line commands,
 * system-audio recovery, microphone recovery and the echo option. Many timings here follow from
 * recorder.cc: the 0.3 s coalescing of rebuilds, the 1, 2, 4, 5 s microphone back-off and the 0.1
 * s level timer. Each test builds its own rig; tests that loop over cases build one per case.
 */
#include "recorder/recorder.h"

#include <gtest/gtest.h>

#include "tests/support/recorder_rig.h"
#include "tests/support/run.h"

namespace tavlo {
namespace {

using test::HostEvent;
using test::warnCodes;

// Lifecycle

TEST(RecorderLifecycle, RecordsBothTracksAndFinishesOnce) {
  RecorderRig rig;
  rig.start();
  // Exactly one mic event right after start, for the default input with a null uid since no --mic
  // was given.
  auto mic = rig.channel().events("mic");
  ASSERT_EQ(mic.size(), 1u);
  EXPECT_EQ(mic[0].json.dump(), R"({"name":"Sim Microphone","t":"mic","uid":null})");
  // The level timer has not fired yet at start.
  EXPECT_EQ(rig.channel().count("level"), 0);
  rig.advance(0.1);
  // The first tick comes 0.1 s after start.
  EXPECT_EQ(rig.channel().count("level"), 1);  // the first 100 ms after start
  rig.advance(1.9);
  // 2 s at one level per 0.1 s gives 20, or 19 when the last tick falls on the edge.
  EXPECT_GE(rig.channel().count("level"), 19);
  EXPECT_LE(rig.channel().count("level"), 20);
  for (auto& l : rig.channel().events("level")) {
    EXPECT_GE(l.json["me"].get<double>(), 0);
    EXPECT_LE(l.json["them"].get<double>(), 1);
  }
  EXPECT_NEAR(rig.channel().events("level").back().json["me"].get<double>(), 0.616, 0.002);

  // pcm: 1600 samples per event, ms advancing by 100 per event and track.
  for (std::string track : {"me", "them"}) {
    std::vector<int64_t> ms;
    for (auto& e : rig.channel().events("pcm"))
      if (e.json["track"] == track) {
        EXPECT_EQ(e.json["n"], 1600);
        EXPECT_EQ(e.samples.size(), 1600u);
        ms.push_back(e.json["ms"]);
      }
    // About 20 events in 2 s; 18 leaves room at both edges.
    ASSERT_GE(ms.size(), 18u) << track;
    for (size_t i = 1; i < ms.size(); ++i) EXPECT_EQ(ms[i] - ms[i - 1], 100) << track;
  }

  ASSERT_TRUE(rig.finish());
  size_t levels = rig.channel().events("level").size();
  // A second finish on `work` and a "stop" command after the first finish must both do nothing, so
  // ended stays 1.
  rig.onWork([](Recorder& r) { r.finish(); });
  rig.command("stop");
  rig.advance(1);
  EXPECT_EQ(rig.ended, 1);
  // finish cancelled the level timer.
  EXPECT_EQ(rig.channel().events("level").size(), levels);  // none after finish
  EXPECT_EQ(rig.rec->me->frames(), rig.rec->them->frames());
  // Both tracks are padded to one length, about the 2 s that ran.
  EXPECT_NEAR(double(rig.rec->me->frames()) / 48000, 2.0, 0.11);
  EXPECT_TRUE(rig.rec->me->writerCompleted());
  EXPECT_TRUE(rig.rec->them->writerCompleted());
  // finish stops every engine and device it started.
  EXPECT_EQ(sim().counts().runningEngines + sim().counts().runningDevices, 0);
}

TEST(RecorderLifecycle, PausedLevelsAreIntegerZerosAndPauseBecomesSilence) {
  RecorderRig rig;
  rig.start();
  rig.advance(1);
  // While paused only level events go out, with integer zeros for both tracks.
  rig.command("pause");
  size_t before = rig.channel().events().size();
  rig.advance(2);
  auto all = rig.channel().events();
  for (size_t i = before; i < all.size(); ++i) {
    EXPECT_EQ(all[i].type(), "level");
    EXPECT_EQ(all[i].json.dump(), R"({"me":0,"t":"level","them":0})");
  }
  rig.command("resume");
  rig.advance(1);
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.rec->me->frames(), rig.rec->them->frames());
  // 1 s, 2 s paused and 1 s: the files are 4 s long, so the paused span is kept as silence.
  EXPECT_NEAR(double(rig.rec->me->frames()) / 48000, 4.0, 0.11);
}

TEST(RecorderLifecycle, AMicThatNeverDeliveredIsPaddedToTheOtherTrack) {
  // With no microphone, "me" never receives a buffer, yet finish pads it to the length of "them".
  RecorderRig rig;
  sim().unplug("sim-mic");
  rig.start();
  // The failed first start logs once and schedules a retry instead of stopping the recording.
  EXPECT_EQ(rig.channel().logged("no microphone"), 1);
  EXPECT_EQ(rig.channel().logged("recording without the microphone for now: trying again"), 1);
  EXPECT_EQ(rig.channel().events("mic")[0].json.dump(), R"({"name":null,"t":"mic","uid":null})");
  rig.advance(1.5);
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.rec->me->frames(), rig.rec->them->frames());
  EXPECT_GT(rig.rec->them->frames(), 48000);
}

TEST(RecorderLifecycle, NothingCapturedLeavesNoFilesAndEndsAtOnce) {
  // With neither microphone nor output device, finish writes no files and still ends.
  RecorderRig rig;
  sim().unplug("sim-mic");
  sim().setDefaultOutput("");
  rig.start();
  ASSERT_TRUE(rig.finish());
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "me.m4a"));
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "them.m4a"));
}

TEST(RecorderLifecycle, WithoutSpeechNoSpeechEvent) {
  RecorderRig rig;
  rig.start();
  rig.advance(0.5);
  ASSERT_TRUE(rig.finish());
  for (auto& e : rig.channel().events()) EXPECT_EQ(e.type().rfind("speech", 0), std::string::npos);
}

TEST(RecorderLifecycle, AChosenMicThatIsNotHereFallsBackAtStart) {
  // An absent chosen microphone is dropped at start, so the mic event shows the default and a null
  // uid.
  RecorderRig rig({"--mic", "gone-mic"});
  rig.start();
  EXPECT_EQ(rig.channel().logged("the chosen microphone isn't here: using the default microphone"),
            1);
  EXPECT_EQ(rig.channel().events("mic")[0].json.dump(),
            R"({"name":"Sim Microphone","t":"mic","uid":null})");
  EXPECT_EQ(rig.rec->micUID, std::nullopt);
}

// Commands

TEST(RecorderCommands, LinesAndWhatTheyDo) {
  RecorderRig rig;
  sim().addDevice(usbMic());
  rig.start();
  // Commands are case-sensitive, "mic" needs a space after it, and the test commands are unknown
  // without the testing switch.
  for (std::string line :
       {"PAUSE", "Stop", "mic", "mic\tusb", "test-mic-restart", "test-mic-rebuild"})
    rig.command(line);
  for (std::string line :
       {"PAUSE", "Stop", "mic", "mic\tusb", "test-mic-restart", "test-mic-rebuild"})
    EXPECT_EQ(rig.channel().logged("unknown command: " + line), 1) << line;
  // "PAUSE" did not pause.
  EXPECT_FALSE(rig.rec->paused);

  // Extra spaces are trimmed; ABC-123 is not present, so only the current microphone is reported.
  rig.command("mic    ABC-123  ");
  EXPECT_EQ(rig.channel().logged("no microphone ABC-123 here"), 1);
  rig.command("mic usb");
  EXPECT_EQ(rig.rec->micUID, "usb");
  EXPECT_EQ(rig.channel().warnings("device-changed"), 1);
  rig.command("mic ABC-123");
  // mic[0] at start, mic[1] the answer to ABC-123, mic[2] after the move to usb, mic[3] the answer
  // to the second ABC-123, which still shows usb.
  auto mic = rig.channel().events("mic");
  ASSERT_EQ(mic.size(), 4u);
  EXPECT_EQ(mic[1].json.dump(), R"({"name":"Sim Microphone","t":"mic","uid":null})");
  EXPECT_EQ(mic[2].json.dump(), R"({"name":"USB Mic","t":"mic","uid":"usb"})");
  EXPECT_EQ(mic[3].json.dump(), R"({"name":"USB Mic","t":"mic","uid":"usb"})");

  // Back to the default: the choice is cleared and the microphone has no device of its own.
  rig.command("mic auto");
  EXPECT_EQ(rig.rec->micUID, std::nullopt);
  EXPECT_EQ(rig.rec->mic->device, std::nullopt);
  EXPECT_EQ(rig.channel().warnings("device-changed"), 2);
  // Already following the default with a running engine: only the answer.
  rig.command("mic auto");
  EXPECT_EQ(rig.channel().warnings("device-changed"), 2);
  // Two more mic events, one per "mic auto".
  EXPECT_EQ(rig.channel().count("mic"), 6);
}

TEST(RecorderCommands, TestCommandsNeedTheSwitch) {
  // With the rig's second argument the test commands are accepted.
  RecorderRig rig({}, "1");
  rig.start();
  // A restart in place: one device-changed and the engine runs again at once.
  rig.command("test-mic-restart");
  EXPECT_EQ(rig.channel().warnings("device-changed"), 1);
  EXPECT_TRUE(rig.rec->mic->engine->isRunning());
  // A rebuild waits 0.3 s, so the stopped engine stays stopped until then.
  rig.command("test-mic-rebuild");
  EXPECT_EQ(rig.channel().warnings("device-changed"), 1);
  EXPECT_FALSE(rig.rec->mic->engine->isRunning());
  rig.advance(0.3);
  EXPECT_EQ(rig.channel().warnings("device-changed"), 2);
  EXPECT_TRUE(rig.rec->mic->engine->isRunning());
  // Mic events from start, the restart and the rebuild.
  EXPECT_EQ(rig.channel().count("mic"), 3);
}

TEST(RecorderCommands, NothingChangesAfterStop) {
  RecorderRig rig;
  sim().addDevice(usbMic());
  rig.start();
  rig.advance(1);
  ASSERT_TRUE(rig.finish());
  int64_t pts = rig.rec->me->frames();
  size_t events = rig.channel().events().size();
  // Pause, resume and stop change nothing after finish; "mic auto" cannot move the stopped
  // microphone, and the rebuild it schedules does nothing while finishing.
  for (std::string line : {"pause", "resume", "stop", "mic auto"}) rig.command(line);
  EXPECT_EQ(rig.channel().logged("moving the microphone failed: building it again"), 1);
  rig.advance(2);
  EXPECT_EQ(rig.rec->me->frames(), pts);
  EXPECT_EQ(rig.channel().events().size(), events);
  EXPECT_EQ(rig.ended, 1);
  // A device that is not here is still answered.
  rig.command("mic nothing");
  EXPECT_EQ(rig.channel().logged("no microphone nothing here"), 1);
  EXPECT_EQ(rig.channel().events().size(), events + 1);
}

// System audio recovery

TEST(SystemRecovery, ABurstOfOutputChangesRebuildsOnce) {
  RecorderRig rig;
  sim().addDevice(hdmi());
  rig.start();
  rig.advance(1);
  ASSERT_EQ(sim().counts().tapsCreated, 1);
  // Three output changes 0.1 s apart: only the last one's rebuild runs, 0.3 s after it.
  sim().setDefaultOutput("hdmi");
  rig.advance(0.1);
  sim().setDefaultOutput("sim-speakers");
  rig.advance(0.1);
  sim().setDefaultOutput("hdmi");
  rig.advance(0.299);
  EXPECT_EQ(sim().counts().tapsCreated, 1);
  EXPECT_EQ(rig.channel().warnings("device-changed"), 0);
  // The rebuild runs between 0.299 and 0.301 s after the last change.
  rig.advance(0.002);
  EXPECT_EQ(sim().counts().tapsCreated, 2);
  EXPECT_EQ(rig.channel().warnings("device-changed"), 1);
  EXPECT_EQ(sim().lastAggregate()["master"], "hdmi");
  rig.advance(2);
  EXPECT_EQ(sim().counts().tapsCreated, 2);
  EXPECT_EQ(rig.channel().warnings("device-changed"), 1);
  auto c = sim().counts();
  // The old tap and aggregate are gone: one of each is left.
  EXPECT_EQ(c.taps, 1);
  EXPECT_EQ(c.aggregates, 1);
}

TEST(SystemRecovery, AFailedRebuildWarnsTwiceAndWaitsForTheNextChange) {
  RecorderRig rig;
  sim().addDevice(hdmi());
  rig.start();
  rig.advance(0.5);
  // The next aggregate creation fails once, so the rebuild fails and sends "no-system-audio" then
  // "device-changed".
  sim().fail(SimOp::aggregate, -66, 1);
  sim().setDefaultOutput("hdmi");
  rig.advance(0.3);
  EXPECT_EQ(warnCodes(rig.channel().events()),
            (std::vector<std::string>{"no-system-audio", "device-changed"}));
  EXPECT_EQ(rig.channel().logged("aggregate device failed: -66"), 1);
  EXPECT_EQ(sim().counts().taps, 0);
  // Nothing retries on a timer; the capture stays down until the next change of the devices.
  rig.advance(5);  // no retry on a timer
  EXPECT_EQ(sim().counts().tapsCreated, 2);
  // The next output change rebuilds successfully and sends only "device-changed".
  sim().setDefaultOutput("sim-speakers");
  rig.advance(0.3);
  EXPECT_EQ(sim().counts().taps, 1);
  EXPECT_EQ(warnCodes(rig.channel().events()),
            (std::vector<std::string>{"no-system-audio", "device-changed", "device-changed"}));
}

TEST(SystemRecovery, RateChangesRebuildOnce) {
  RecorderRig rig;
  rig.start();
  rig.advance(0.5);
  // The device and the tap both change rate, but the coalescing gives a single rebuild.
  sim().setRate("sim-speakers", 44100);  // both the device and the tap change
  rig.advance(0.3);
  EXPECT_EQ(rig.channel().warnings("device-changed"), 1);
  EXPECT_EQ(sim().counts().tapsCreated, 2);
  EXPECT_EQ(rig.rec->sys->rate, 44100);
}

TEST(SystemRecovery, PermissionAnswers) {
  struct Case {
    std::optional<int> preflight;
    SimRequest request;
    bool starts;
    int requests;
  } cases[] = {
      {0, SimRequest::refused, true, 0},
      {1, SimRequest::granted, false, 0},
      {2, SimRequest::granted, true, 1},
      {2, SimRequest::refused, false, 1},
      {std::nullopt, SimRequest::refused, true, 0},  // no privacy service: granted
  };
  for (auto& c : cases) {
    RecorderRig rig;
    sim().addDevice(hdmi());
    sim().setCapturePermission(c.preflight);
    sim().setRequestAnswer(c.request);
    rig.start();
    rig.advance(0.5);
    std::string label = std::to_string(c.preflight.value_or(-1));
    EXPECT_EQ(sim().counts().taps, c.starts ? 1 : 0) << label;
    EXPECT_EQ(sim().counts().requests, c.requests) << label;
    EXPECT_EQ(rig.channel().warnings("no-system-audio"), c.starts ? 0 : 1) << label;
    EXPECT_EQ(rig.rec->sysAllowed, c.starts) << label;
    // Refused for good: output changes do nothing.
    sim().setDefaultOutput("hdmi");
    rig.advance(0.5);
    EXPECT_EQ(rig.channel().warnings("device-changed"), c.starts ? 1 : 0) << label;
  }
}

TEST(SystemRecovery, AnOutputChangeBeforeTheAnswerDoesNotStartTheCapture) {
  RecorderRig rig;
  sim().addDevice(hdmi());
  sim().setCapturePermission(2);
  sim().setRequestAnswer(SimRequest::later);
  rig.start();
  // The change comes while the request is outstanding, so its rebuild does nothing.
  sim().setDefaultOutput("hdmi");
  rig.advance(1);
  EXPECT_EQ(sim().counts().tapsCreated, 0);
  EXPECT_EQ(rig.channel().warnings("device-changed"), 0);
  // The grant starts the capture once, on the output current at that moment (hdmi).
  sim().answerRequest(true);
  rig.advance(0.1);
  auto c = sim().counts();
  EXPECT_EQ(c.tapsCreated, 1);
  EXPECT_EQ(c.aggregates, 1);
  EXPECT_EQ(c.runningDevices, 1);
  EXPECT_EQ(sim().lastAggregate()["master"], "hdmi");
  // Later changes rebuild as usual.
  sim().setDefaultOutput("sim-speakers");
  rig.advance(0.3);
  EXPECT_EQ(sim().counts().tapsCreated, 2);
  // The rebuild replaced the aggregate instead of adding one.
  EXPECT_EQ(sim().counts().aggregates, 1);
}

TEST(SystemRecovery, AfterFinishOnlyARefusalStillSpeaks) {
  for (bool granted : {true, false}) {
    RecorderRig rig;
    sim().addDevice(hdmi());
    sim().setCapturePermission(2);
    sim().setRequestAnswer(SimRequest::later);
    rig.start();
    rig.advance(0.5);
    // Pending rebuilds and retries are queued just before finish; none of them may start anything
    // afterwards.
    rig.onWork([](Recorder& r) {
      r.rebuildSystem();
      r.rebuildMic(0.3);
      r.retryMic();
    });
    ASSERT_TRUE(rig.finish());
    size_t events = rig.channel().events().size();
    int starts = sim().counts().enginesStarted;
    sim().answerRequest(granted);
    rig.advance(10);
    EXPECT_EQ(sim().counts().tapsCreated, 0);
    EXPECT_EQ(sim().counts().enginesStarted, starts);
    // A grant after finish is silent; a refusal still warns and is recorded.
    if (granted) {
      EXPECT_EQ(rig.channel().events().size(), events);
    } else {
      EXPECT_EQ(warnCodes(rig.channel().events()), std::vector<std::string>{"no-system-audio"});
      EXPECT_FALSE(rig.rec->sysAllowed);
    }
  }
}

// Microphone recovery

TEST(MicRecovery, RetriesBackOffAndSayMicrophoneLostThreeTimes) {
  RecorderRig rig;
  rig.start();
  rig.advance(1);
  sim().unplug("sim-mic");  // no input device at all now
  // The unplug makes the restart fail, and a rebuild is scheduled 0.3 s later.
  rig.env.clock.runUntilIdle();
  EXPECT_EQ(rig.channel().logged("restarting the microphone failed: building it again"), 1);
  auto attempts = [&] { return rig.channel().logged("no microphone"); };
  int before = attempts();
  // Attempts 0.3 s after the loss, then 1, 2, 4, 5, 5 s apart.
  double at[] = {0.3, 1.3, 3.3, 7.3, 12.3, 17.3};
  double now = 0;
  for (int i = 0; i < 6; ++i) {
    rig.advance(at[i] - 0.01 - now);
    EXPECT_EQ(attempts(), before + i) << i;
    rig.advance(0.02);
    now = at[i] + 0.01;
    EXPECT_EQ(attempts(), before + i + 1) << i;
  }
  // Logged only for the first three failed attempts.
  EXPECT_EQ(rig.channel().logged("microphone lost"), 3);
  EXPECT_EQ(rig.rec->micTries, 6);
  // No chosen microphone, so nothing to give up.
  EXPECT_EQ(rig.channel().warnings("mic-gone"), 0);

  // A microphone comes back: the new default rebuilds at once, 0.3 s later.
  sim().addDevice(usbMic());
  sim().setDefaultInput("usb");
  rig.advance(0.31);
  EXPECT_EQ(rig.rec->micTries, 0);
  EXPECT_EQ(rig.channel().warnings("device-changed"), 1);
  EXPECT_EQ(rig.channel().events("mic").back().json.dump(),
            R"({"name":"USB Mic","t":"mic","uid":null})");
  // No further rebuild follows the success.
  rig.advance(10);
  EXPECT_EQ(rig.channel().warnings("device-changed"), 1);
}

TEST(MicRecovery, AFailedFirstStartCountsWithoutMicrophoneLost) {
  RecorderRig rig;
  sim().unplug("sim-mic");
  rig.start();
  // The failed first start already counted one try, so only two later failures log "microphone
  // lost".
  rig.advance(30);
  EXPECT_EQ(rig.channel().logged("microphone lost"), 2);
}

TEST(MicRecovery, AChosenMicThatWontStartIsGivenUpOnTheSecondFailure) {
  RecorderRig rig({"--mic", "usb"});
  sim().addDevice(usbMic());
  // The engine fails to start twice: at start (retry after 1 s) and on that retry.
  sim().fail(SimOp::engineStart, -1, 2, "busy");
  rig.start();
  EXPECT_EQ(rig.rec->micUID, "usb");
  EXPECT_EQ(rig.channel().events("mic")[0].json.dump(),
            R"({"name":"USB Mic","t":"mic","uid":"usb"})");
  rig.advance(0.99);
  EXPECT_EQ(rig.channel().warnings("mic-gone"), 0);
  // The second failure makes micTries 2 with a chosen microphone, so the choice is dropped and the
  // next rebuild, 2 s later, uses the default.
  rig.advance(0.02);  // the second failure
  EXPECT_EQ(rig.channel().logged("microphone lost"), 1);
  EXPECT_EQ(rig.channel().logged("the chosen microphone won't start: using the default microphone"),
            1);
  EXPECT_EQ(rig.channel().warnings("mic-gone"), 1);
  EXPECT_EQ(rig.rec->micUID, std::nullopt);
  rig.advance(2);  // the default input starts
  EXPECT_EQ(warnCodes(rig.channel().events()),
            (std::vector<std::string>{"mic-gone", "device-changed"}));
  EXPECT_EQ(rig.channel().events("mic").back().json.dump(),
            R"({"name":"Sim Microphone","t":"mic","uid":null})");
}

TEST(MicRecovery, UnpluggingTheChosenMic) {
  RecorderRig rig({"--mic", "usb"});
  sim().addDevice(usbMic());
  rig.start();
  rig.advance(1);
  // The devices listener sees the chosen microphone gone and schedules a rebuild 0.3 s later,
  // without a failed restart.
  sim().unplug("usb");
  rig.advance(0.29);
  EXPECT_EQ(rig.channel().warnings("mic-gone"), 0);
  rig.advance(0.02);
  EXPECT_EQ(rig.channel().logged("the chosen microphone went away: using the default microphone"),
            1);
  EXPECT_EQ(rig.channel().logged("restarting the microphone failed: building it again"), 0);
  EXPECT_EQ(warnCodes(rig.channel().events()),
            (std::vector<std::string>{"mic-gone", "device-changed"}));
  EXPECT_EQ(rig.channel().events("mic").back().json.dump(),
            R"({"name":"Sim Microphone","t":"mic","uid":null})");
  // The default input took over and runs.
  EXPECT_TRUE(rig.rec->mic->engine->isRunning());
}

TEST(MicRecovery, DefaultInputChangesMatterOnlyWhileFollowingTheDefault) {
  for (bool chosen : {false, true}) {
    RecorderRig rig(chosen ? std::vector<std::string>{"--mic", "sim-mic"}
                           : std::vector<std::string>{});
    sim().addDevice(usbMic());
    rig.start();
    rig.advance(1);
    int starts = sim().counts().enginesStarted;
    sim().setDefaultInput("usb");
    rig.advance(1);
    // Following the default: the engine's own change restarts it at once,
    // and the rebuild 0.3 s later builds it again.
    EXPECT_EQ(sim().counts().enginesStarted - starts, chosen ? 0 : 2) << chosen;
    EXPECT_EQ(rig.channel().warnings("device-changed"), chosen ? 0 : 2) << chosen;
  }
}

TEST(MicRecovery, OnlyTheMicsOwnEngineCounts) {
  RecorderRig rig;
  sim().addDevice(usbMic());
  rig.start();
  rig.advance(0.5);
  // Another engine, bound to another device, changes.
  auto other = deviceServices().makeEngine();
  AudioObjectId usb = *sim().deviceId("usb");
  ASSERT_EQ(other->inputNode().audioUnit()->setProperty(kAudioOutputUnitProperty_CurrentDevice,
                                                        kAudioUnitScope_Global, 0, &usb, 4),
            0);
  std::string error;
  ASSERT_TRUE(other->start(error));
  sim().setRate("usb", 44100);
  rig.advance(1);
  EXPECT_FALSE(other->isRunning());
  EXPECT_EQ(rig.channel().warnings("device-changed"), 0);
  // The mic's own engine changes: restarted in place, at the new rate.
  auto engine = rig.rec->mic->engine;
  // The microphone's own engine is restarted in place: same engine, new rate, one device-changed.
  sim().setRate("sim-mic", 44100);
  rig.advance(0.05);
  EXPECT_EQ(rig.channel().warnings("device-changed"), 1);
  EXPECT_EQ(rig.rec->mic->engine, engine);
  EXPECT_TRUE(engine->isRunning());
  EXPECT_EQ(engine->inputNode().inputFormat(0).sampleRate, 44100);
}

// "me" (its pcm events, sample for sample and in place, and its file byte
// for byte) is the same without the option whether or not "them" sounds,
// and with --echo-cancel when there is nothing to cancel against (system
// audio refused).
TEST(RecorderEcho, MeIsUnchangedWithoutTheOptionOrAReference) {
  struct Me {
    std::vector<std::pair<int64_t, std::vector<float>>> pcm;
    std::string file;
    size_t them = 0;  // pcm events of "them"
  };
  // Records 2 s, pauses 0.5 s and resumes for 1 s; permission 1 refuses system audio, 0 allows it.
  auto me = [](std::vector<std::string> options, int permission) {
    RecorderRig rig(options);
    sim().setCapturePermission(permission);
    rig.start();
    rig.advancePaced(2.0, 0.1);
    rig.command("pause");
    rig.advancePaced(0.5, 0.1);
    rig.command("resume");
    rig.advancePaced(1.0, 0.1);
    EXPECT_TRUE(rig.finish());
    Me out;
    for (auto& e : rig.channel().events("pcm")) {
      if (e.json["track"] == "me")
        out.pcm.emplace_back(e.json["ms"].get<int64_t>(), e.samples);
      else
        ++out.them;
    }
    out.file = test::readFile((rig.dir / "me.m4a").string());
    return out;
  };
  // The reference: no option, system audio refused.
  const Me plain = me({}, 1);
  ASSERT_GE(plain.pcm.size(), 25u);
  ASSERT_GT(plain.file.size(), 1000u);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int permission;
  };
  for (const Case& c : {Case{"without the option, them sounding", {}, 0},
                        Case{"--echo-cancel without a reference", {"--echo-cancel"}, 1}}) {
    const Me other = me(c.options, c.permission);
    // With system audio allowed, "them" must have sounded for the comparison to mean anything.
    if (c.permission == 0) {
      EXPECT_GT(other.them, 0u) << c.name;
    }
    ASSERT_EQ(other.pcm.size(), plain.pcm.size()) << c.name;
    for (size_t i = 0; i < plain.pcm.size(); ++i) {
      EXPECT_EQ(other.pcm[i].first, plain.pcm[i].first) << c.name << ": " << i;
      // Exact float comparison: the samples must be identical, not just close.
      EXPECT_TRUE(other.pcm[i].second == plain.pcm[i].second) << c.name << ": pcm event " << i;
    }
    EXPECT_TRUE(other.file == plain.file) << c.name << ": me.m4a differs";
  }
}

}  // namespace
}  // namespace tavlo
