// The simulated device platform behind deviceServices() in the test build
// and the unit tests: the device services the shipped program runs
// (ServerDevices, platform/server_devices.h) over a simulated sound server
// (platform/sim/server.h) whose audio is paced by the current executor's
// clock (real time, or a ManualExecutor's virtual time), with failures and
// permission answers chosen by the test. A thin hook in front of the device
// services fails the calls the test names and shows what Core Audio shows
// and no sound server does (a tap format of its own, IO cycles without host
// time, a device that cannot be the default, the client side of an engine).
//
// The test build of the program reads a scenario file named by
// TAVLO_SIM_SCENARIO (see loadScenario); without one it starts with
// useDefaults(). TAVLO_SIM_MIC_AUTH (0 to 3) and TAVLO_SIM_MIC_ANSWER
// ("yes"/"no") choose the microphone permission. Unit tests call reset()
// after installing their executor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/permission.h"
#include "platform/sim/manual_executor.h"

namespace tavlo {

// What a device hears or a process plays: a sine tone, or a file of raw
// little-endian float32 mono samples played in a loop at the stream's rate.
struct SimSource {
  double frequency = 0;
  double amplitude = 0.1;
  std::string file;
};

struct SimDevice {
  std::string uid;
  std::string name;
  uint32_t inputChannels = 0;
  uint32_t outputChannels = 0;
  double rate = 48000;
  // The client side of an engine bound to it starts at this rate; the
  // device's rate when absent.
  std::optional<double> clientRate;
  bool canBeDefault = true;
  bool hasName = true;
  SimSource source;  // heard by its input streams
  // Its clock runs this many parts per million fast (above 0) or slow
  // against the host clock: its streams deliver that many more or fewer
  // frames per second of host time, and what the tap of an output device
  // delivers is skewed alike.
  double skewPpm = 0;
  // Device seconds per second of host time.
  double clock() const { return 1 + skewPpm * 1e-6; }
};

// Operations whose failure a test can inject: statuses a sound server never
// gives, made by the hook in front of the device services.
enum class SimOp {
  tap,          // createProcessTap
  tapFormat,    // reading kAudioTapPropertyFormat
  aggregate,    // createAggregateDevice
  ioProc,       // createIOProc
  deviceStart,  // deviceStart
  bind,         // setting the engine unit's current device
  engineStart,  // AudioEngine::start
  rateSet,      // setting the engine unit's client stream format
  rateRead,     // reading a device's nominal rate
};

// How the privacy service answers an audio-capture request.
enum class SimRequest { granted, refused, later };

class SimServer;

class SimPlatform final : public DeviceServices {
 public:
  SimPlatform();
  ~SimPlatform() override;

  // Back to an empty platform: no devices, no processes, no faults,
  // permission library missing, queues of the current executor.
  void reset();
  // A microphone "sim-mic" (48 kHz, one channel, 440 Hz), speakers
  // "sim-speakers" (48 kHz) as the defaults, this process and its parent as
  // audio processes, and a player process (pid 90001, 1000 Hz).
  void useDefaults();

  // Scenario text: one command per line, "#" starts a comment; a line
  // "at SECONDS COMMAND" runs SECONDS after loading, the others at once.
  // Commands:
  //   defaults
  //   device UID [in=N] [out=N] [rate=HZ] [client-rate=HZ] [default-ok=0|1]
  //          [tone=HZ] [amp=A] [file=PATH] [name=REST OF LINE | noname]
  //   unplug UID
  //   default-input UID|none           default-output UID|none
  //   rate UID HZ                      client-rate UID HZ
  //   skew UID PPM                     (the device's clock, e.g. +300)
  //   tap-rate HZ|auto                 tap-format channels=N interleaved=0|1
  //   process PID [parent=PID|self|host] [tone=HZ] [amp=A]
  //   self PID [host=PID]
  //   stop-engine
  //   fail OP STATUS [times=N] [error=TEXT]   (OP: tap tap-format aggregate
  //        io-proc device-start bind engine-start rate-set rate-read;
  //        STATUS 0 clears; no times: every call)
  //   permission 0|1|2|...|missing     request granted|refused|later
  //   answer granted|refused           (answers an outstanding request)
  //   mic-auth 0..3                    mic-answer yes|no
  //   io-frames N                      (frames per system-audio IO cycle)
  //   host-time 0|1                    (IO cycles stamped with host time)
  // Returns false, with `error` naming the line, when a line does not read.
  bool loadScenario(const std::string& text, std::string* error = nullptr);
  bool loadScenarioFile(const std::string& path, std::string* error = nullptr);

  // Devices. A device with input channels is a source of the server, one
  // with output channels a sink; a device with both is two objects, and its
  // UID names the input. The same UID again keeps its id.
  AudioObjectId addDevice(const SimDevice& device);
  void unplug(const std::string& uid);
  void setDefaultInput(const std::string& uid);  // "" for none
  void setDefaultOutput(const std::string& uid);
  void setRate(const std::string& uid, double rate);
  void setClientRate(const std::string& uid, double rate);
  // The device's clock skew; running streams take the new pace after the
  // cycle under way.
  void setSkew(const std::string& uid, double ppm);
  std::optional<AudioObjectId> deviceId(const std::string& uid) const;

  // Taps: their rate follows the default output unless fixed here (0: follow).
  void setTapRate(double rate);
  void setTapFormat(uint32_t channels, bool interleaved);
  void setIoFrames(uint32_t frames);
  // Whether system-audio IO cycles carry a valid host time.
  void setHostTimeValid(bool valid);

  // Processes: each plays (maybe silence) into the default output; the
  // server shows no process whose id reads as 0.
  AudioObjectId addProcess(int32_t pid, int32_t parent, const SimSource& plays = {});
  void setSelf(int32_t pid, int32_t hostPid);

  // Ends every record stream, as a server does that drops them: the engines
  // stop as a configuration change does.
  void stopEngines();

  // Faults: the next `times` calls of `op` fail with `status` (every call
  // when `times` is negative); status 0 clears.
  void fail(SimOp op, Status status, int times = -1, const std::string& error = "");

  // Permissions. The preflight answer, or nothing for a missing library.
  void setCapturePermission(std::optional<int> answer);
  void setRequestAnswer(SimRequest answer);
  // Answers the outstanding request, if any.
  void answerRequest(bool granted);
  void setMicAuth(MicAuth auth, bool answer);
  MicAuth micAuth() const;
  bool micAnswer() const;
  std::optional<PrivacyLibrary> privacyLibrary();

  // What happened, for tests.
  struct Counts {
    int taps = 0;        // alive
    int aggregates = 0;  // alive
    int ioProcs = 0;     // alive
    int runningDevices = 0;
    int engines = 0;  // alive engine objects
    int runningEngines = 0;
    int listeners = 0;
    int observers = 0;
    int tapsCreated = 0;
    int aggregatesCreated = 0;
    int enginesStarted = 0;
    int requests = 0;
  };
  Counts counts() const;
  TapDescription lastTap() const;
  Dictionary lastAggregate() const;
  // The server under the device services.
  SimServer& server();

  // DeviceServices.
  Status getPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                             uint32_t& size) override;
  Status getPropertyData(AudioObjectId object, const PropertyAddress& address,
                         const Qualifier& qualifier, uint32_t& size, void* data) override;
  Status getPropertyText(AudioObjectId object, const PropertyAddress& address,
                         std::optional<std::string>& text) override;
  Status addPropertyListener(AudioObjectId object, const PropertyAddress& address, Queue& queue,
                             ListenerPtr listener) override;
  Status removePropertyListener(AudioObjectId object, const PropertyAddress& address, Queue& queue,
                                const ListenerPtr& listener) override;
  Status createProcessTap(const TapDescription& description, AudioObjectId& tap) override;
  Status destroyProcessTap(AudioObjectId tap) override;
  Status createAggregateDevice(const Dictionary& description, AudioObjectId& device) override;
  Status destroyAggregateDevice(AudioObjectId device) override;
  Status createIOProc(AudioObjectId device, IOBlock block, IOProcId& proc) override;
  Status deviceStart(AudioObjectId device, IOProcId proc) override;
  Status deviceStop(AudioObjectId device, IOProcId proc) override;
  Status destroyIOProc(AudioObjectId device, IOProcId proc) override;
  AudioEnginePtr makeEngine() override;
  uint64_t observeEngineConfigurationChange(EngineObserver observer) override;
  void removeEngineObserver(uint64_t token) override;
  int32_t currentProcessId() override;
  int32_t parentProcessId(int32_t pid) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The one simulated platform.
SimPlatform& sim();

}  // namespace tavlo
