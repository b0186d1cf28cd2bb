// The audio device services: audio objects and their properties, property
// listeners, process taps, aggregate devices, IO callbacks and the audio
// engine's input node.
//
// The backend is chosen at link time: deviceServices() is defined by
// platform/pulse in the shipped program and by platform/sim in the test
// build and the unit tests. Every status is a signed 32-bit code, 0 meaning
// success; callers treat any other value as failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch.h"
#include "platform/fourcc.h"
#include "platform/pcm.h"

namespace tavlo {

using Status = int32_t;
using AudioObjectId = uint32_t;  // 0 names nothing

constexpr AudioObjectId kAudioObjectSystemObject = 1;
constexpr uint32_t kAudioObjectPropertyElementMain = 0;

// Scopes.
constexpr uint32_t kAudioObjectPropertyScopeGlobal = fourCC("glob");
constexpr uint32_t kAudioObjectPropertyScopeInput = fourCC("inpt");
constexpr uint32_t kAudioObjectPropertyScopeOutput = fourCC("outp");

// Selectors of the system object.
constexpr uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");  // device id
constexpr uint32_t kAudioHardwarePropertyDefaultInputDevice = fourCC("dIn ");   // device id
constexpr uint32_t kAudioHardwarePropertyDevices = fourCC("dev#");              // ids
constexpr uint32_t kAudioHardwarePropertyProcessObjectList = fourCC("prs#");    // ids
// Qualifier: a 32-bit process id. Value: a process object id.
constexpr uint32_t kAudioHardwarePropertyTranslatePIDToProcessObject = fourCC("id2p");
// Qualifier: a UID text. Value: a device id.
constexpr uint32_t kAudioHardwarePropertyTranslateUIDToDevice = fourCC("uidd");
// Selectors of process objects, devices and taps.
constexpr uint32_t kAudioProcessPropertyPID = fourCC("ppid");                      // int32
constexpr uint32_t kAudioDevicePropertyDeviceUID = fourCC("uid ");                 // text
constexpr uint32_t kAudioObjectPropertyName = fourCC("lnam");                      // text
constexpr uint32_t kAudioDevicePropertyStreams = fourCC("stm#");                   // ids
constexpr uint32_t kAudioDevicePropertyDeviceCanBeDefaultDevice = fourCC("dflt");  // uint32
constexpr uint32_t kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");         // double
constexpr uint32_t kAudioTapPropertyFormat = fourCC("tfmt");  // AudioStreamBasicDescription

// (selector, scope, element) of one property.
struct PropertyAddress {
  uint32_t selector = 0;
  uint32_t scope = kAudioObjectPropertyScopeGlobal;
  uint32_t element = kAudioObjectPropertyElementMain;
  bool operator==(const PropertyAddress&) const = default;
};

// The 40-byte description of a linear PCM stream.
struct AudioStreamBasicDescription {
  double sampleRate = 0;
  uint32_t formatId = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

constexpr uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// The description of float32 PCM in `format`.
AudioStreamBasicDescription streamDescription(const AudioFormat& format);
// The float32 format a description names; nothing for any other encoding.
std::optional<AudioFormat> audioFormat(const AudioStreamBasicDescription& description);

// What narrows a property read: a process id or a UID text.
using Qualifier = std::variant<std::monostate, int32_t, std::string>;

// Called with the addresses that changed, on the queue given when added.
using PropertyListener = std::function<void(std::span<const PropertyAddress> changed)>;
// Listeners are told apart by identity: remove the pointer that was added.
using ListenerPtr = std::shared_ptr<const PropertyListener>;

// Process taps.
enum class TapMuteBehavior : int32_t { unmuted = 0, muted = 1, mutedWhenTapped = 2 };

struct TapDescription {
  // A stereo mixdown of every process except `excluded` (process objects).
  static TapDescription stereoMixdownExcluding(std::vector<AudioObjectId> excluded);

  std::vector<AudioObjectId> excludedProcesses;
  bool stereoMixdown = true;
  std::string uuid;  // text form, as the aggregate description names the tap
  std::string name;
  bool isPrivate = false;
  TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;
};

// A fresh random UUID in text form (upper-case hex, 8-4-4-4-12).
std::string newUuid();

// Aggregate devices are made from a dictionary of these keys.
using Dictionary = nlohmann::json;
inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceMainSubDeviceKey = "master";
inline constexpr const char* kAudioAggregateDeviceSubDeviceListKey = "subdevices";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceIsStackedKey = "stacked";
inline constexpr const char* kAudioAggregateDeviceTapAutoStartKey = "tapautostart";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
inline constexpr const char* kAudioSubDeviceUIDKey = "uid";
inline constexpr const char* kAudioSubTapUIDKey = "uid";
inline constexpr const char* kAudioSubTapDriftCompensationKey = "drift";

// One buffer of an IO cycle: `channels` interleaved float32 channels.
struct AudioBuffer {
  uint32_t channels = 0;
  uint32_t bytes = 0;
  const void* data = nullptr;
};
using AudioBufferList = std::span<const AudioBuffer>;

// A PCM buffer of `format` over the samples of `buffer`; nothing when the
// buffer does not hold whole frames of that format.
std::shared_ptr<const PcmBuffer> pcmBufferOver(const AudioFormat& format,
                                               const AudioBuffer& buffer);

constexpr uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
constexpr uint32_t kAudioTimeStampHostTimeValid = 1u << 1;

struct AudioTimeStamp {
  double sampleTime = 0;
  uint64_t hostTime = 0;  // host clock ticks (Executor::hostTicks)
  double rateScalar = 0;
  uint32_t flags = 0;
};

// Called once per device cycle on the device's IO thread.
using IOBlock = std::function<void(const AudioBufferList& input, const AudioTimeStamp& inputTime)>;
using IOProcId = uint64_t;

// Audio unit properties, scopes and the input bus.
constexpr uint32_t kAudioUnitProperty_StreamFormat = 8;            // AudioStreamBasicDescription
constexpr uint32_t kAudioOutputUnitProperty_CurrentDevice = 2000;  // AudioObjectId
constexpr uint32_t kAudioUnitScope_Global = 0;
constexpr uint32_t kAudioUnitScope_Input = 1;
constexpr uint32_t kAudioUnitScope_Output = 2;

// The audio unit under an engine's input node. The input bus (element 1)
// has a hardware side (input scope) and a client side (output scope).
class AudioUnit {
 public:
  virtual ~AudioUnit() = default;
  virtual Status getProperty(uint32_t property, uint32_t scope, uint32_t element, void* data,
                             uint32_t& size) = 0;
  virtual Status setProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data,
                             uint32_t size) = 0;
};

// Called per captured buffer on an engine thread.
using TapBlock = std::function<void(const PcmBuffer& buffer, const AudioTimeStamp& when)>;

class InputNode {
 public:
  virtual ~InputNode() = default;
  // Nothing when the node has no unit.
  virtual AudioUnit* audioUnit() = 0;
  // The format arriving on `bus`; rate 0 or no channels when there is no input.
  virtual AudioFormat inputFormat(uint32_t bus) = 0;
  // Taps `bus` in buffers of about `frames` frames of the bus's own format.
  virtual void installTap(uint32_t bus, uint32_t frames, TapBlock block) = 0;
  // After it returns the block is not called any more.
  virtual void removeTap(uint32_t bus) = 0;
};

// An audio engine with an input node. Stops by itself when its
// configuration changes, and says so through the configuration-change
// notification.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  virtual InputNode& inputNode() = 0;
  virtual void prepare() = 0;
  // False with `error` describing why.
  virtual bool start(std::string& error) = 0;
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
};
using AudioEnginePtr = std::shared_ptr<AudioEngine>;

// Called on the posting thread with the engine whose configuration changed.
using EngineObserver = std::function<void(const AudioEnginePtr& engine)>;

class DeviceServices {
 public:
  virtual ~DeviceServices() = default;

  // Properties. `size` holds the buffer's size on the way in and the bytes
  // written on the way out.
  virtual Status getPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                                     uint32_t& size) = 0;
  virtual Status getPropertyData(AudioObjectId object, const PropertyAddress& address,
                                 const Qualifier& qualifier, uint32_t& size, void* data) = 0;
  // A text property; `text` is absent when the object has none.
  virtual Status getPropertyText(AudioObjectId object, const PropertyAddress& address,
                                 std::optional<std::string>& text) = 0;

  // Listeners, called on `queue` until removed with the same four values.
  virtual Status addPropertyListener(AudioObjectId object, const PropertyAddress& address,
                                     Queue& queue, ListenerPtr listener) = 0;
  virtual Status removePropertyListener(AudioObjectId object, const PropertyAddress& address,
                                        Queue& queue, const ListenerPtr& listener) = 0;

  virtual Status createProcessTap(const TapDescription& description, AudioObjectId& tap) = 0;
  virtual Status destroyProcessTap(AudioObjectId tap) = 0;
  virtual Status createAggregateDevice(const Dictionary& description, AudioObjectId& device) = 0;
  virtual Status destroyAggregateDevice(AudioObjectId device) = 0;

  // IO callbacks run on the device's own IO thread. After deviceStop or
  // destroyIOProc returns, the block is not called any more.
  virtual Status createIOProc(AudioObjectId device, IOBlock block, IOProcId& proc) = 0;
  virtual Status deviceStart(AudioObjectId device, IOProcId proc) = 0;
  virtual Status deviceStop(AudioObjectId device, IOProcId proc) = 0;
  virtual Status destroyIOProc(AudioObjectId device, IOProcId proc) = 0;

  virtual AudioEnginePtr makeEngine() = 0;
  // Observes every engine's configuration change; returns a token for
  // removeEngineObserver.
  virtual uint64_t observeEngineConfigurationChange(EngineObserver observer) = 0;
  virtual void removeEngineObserver(uint64_t token) = 0;

  // The kernel's process table: this process and a process's parent
  // (0 when unknown).
  virtual int32_t currentProcessId();
  virtual int32_t parentProcessId(int32_t pid);
};

// The backend linked into this executable.
DeviceServices& deviceServices();

}  // namespace tavlo
