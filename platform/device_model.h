// The audio objects every device backend shows, and their properties: the
// system object, devices and processes, and the process taps and aggregate
// devices made through the backend.
//
// A backend hands the model a plain view of what it sees (SystemView)
// whenever that may have changed. The model gives each device key and each
// process id one object id until the backend forgets it, answers the
// property calls of DeviceServices from the last view, and finds by
// comparing views which properties changed. Listener calls come back as
// Notices, for the backend to post once it holds no lock of its own.
// Thread-safe; it never calls out while holding its lock.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/devices.h"

namespace tavlo {

// The statuses the device services answer with.
constexpr Status kBadObject = Status(fourCC("!obj"));
constexpr Status kUnknownProperty = Status(fourCC("who?"));
constexpr Status kBadSize = Status(fourCC("!siz"));
constexpr Status kBadDevice = Status(fourCC("!dev"));
constexpr Status kNotRunning = Status(fourCC("stop"));
constexpr Status kInvalidValue = -10851;

// Writes `value` into a property buffer of `size` bytes; `size` becomes the
// bytes written.
template <typename T>
Status put(const T& value, uint32_t& size, void* data) {
  if (!data || size < sizeof(T)) return kBadSize;
  std::memcpy(data, &value, sizeof(T));
  size = sizeof(T);
  return 0;
}

// Writes as many of `ids` as fit.
Status putIds(const std::vector<AudioObjectId>& ids, uint32_t& size, void* data);

struct DeviceView {
  std::string key;  // names the device to the model; its id stays with it
  std::string uid;
  std::optional<std::string> name;  // nothing: the device has none
  uint32_t inputChannels = 0;       // 0: no input stream
  uint32_t outputChannels = 0;      // 0: no output stream
  bool canBeDefault = true;
  double rate = 0;
};

struct SystemView {
  // A UID translates to the first device here that has it.
  std::vector<DeviceView> devices;
  std::vector<int32_t> processes;  // process ids, in list order
  // Device keys; empty, or a key not in `devices`, for none.
  std::string defaultInput, defaultOutput;
};

// Listener calls that are due.
class Notices {
 public:
  // Queues each call on its listener's queue.
  void post();
  bool empty() const { return calls_.empty(); }
  Notices& operator+=(Notices&& more);

 private:
  friend class DeviceModel;
  std::vector<std::tuple<Queue*, ListenerPtr, PropertyAddress>> calls_;
};

// What a new view changed, against the one before.
struct ModelChanges {
  bool defaultInput = false;
  bool defaultOutput = false;
  bool devices = false;                // the device list
  std::vector<AudioObjectId> rerated;  // devices in both views, at another rate
  Notices notices;
};

class DeviceModel {
 public:
  enum class Kind { none, system, device, process, tap, aggregate };

  // Takes in what the backend sees now.
  ModelChanges update(const SystemView& view);

  // The id of a device key or a process id, made on first use.
  AudioObjectId deviceId(const std::string& key);
  AudioObjectId processId(int32_t pid);
  // From now on the old id names nothing and the key or process id gets a
  // new one, as a device plugged in again does.
  void forgetDevice(const std::string& key);
  void forgetProcess(int32_t pid);

  // What an id names. A device counts while its key is remembered, also
  // when the last view did not have it.
  Kind kindOf(AudioObjectId id) const;
  // The device as the last view had it; nothing when it was not there.
  std::optional<DeviceView> device(AudioObjectId id) const;
  AudioObjectId defaultInput() const;
  AudioObjectId defaultOutput() const;
  // The process id of a process object, also of one that has stopped playing.
  std::optional<int32_t> pidOf(AudioObjectId process) const;

  // Process taps: made with the format they deliver, which the backend keeps
  // current.
  AudioObjectId addTap(const TapDescription& description, const AudioFormat& format);
  // Also drops the tap's listeners; false when there is no such tap.
  bool removeTap(AudioObjectId tap);
  std::optional<TapDescription> tap(AudioObjectId tap) const;
  // The tap whose description has this UUID; 0 for none.
  AudioObjectId tapWithUuid(const std::string& uuid) const;
  // Tells the format's listeners when it changed.
  Notices setTapFormat(AudioObjectId tap, const AudioFormat& format);
  size_t tapCount() const;

  // Aggregate devices: their description and nominal rate, nothing while
  // their main device is not there.
  AudioObjectId addAggregate(const Dictionary& description, std::optional<double> rate);
  // Also drops the aggregate's listeners; false when there is no such device.
  bool removeAggregate(AudioObjectId aggregate);
  // Tells the rate's listeners when it differs from the last rate it had.
  Notices setAggregateRate(AudioObjectId aggregate, std::optional<double> rate);
  size_t aggregateCount() const;

  // The property calls of DeviceServices.
  Status getPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                             uint32_t& size) const;
  Status getPropertyData(AudioObjectId object, const PropertyAddress& address,
                         const Qualifier& qualifier, uint32_t& size, void* data) const;
  Status getPropertyText(AudioObjectId object, const PropertyAddress& address,
                         std::optional<std::string>& text) const;
  Status addPropertyListener(AudioObjectId object, const PropertyAddress& address, Queue& queue,
                             ListenerPtr listener);
  Status removePropertyListener(AudioObjectId object, const PropertyAddress& address, Queue& queue,
                                const ListenerPtr& listener);
  size_t listenerCount() const;

 private:
  struct Seen {
    AudioObjectId in = 0, out = 0;
    std::vector<AudioObjectId> devices;  // in view order
    std::map<AudioObjectId, DeviceView> byId;
    std::vector<AudioObjectId> processes;
  };
  struct Tap {
    TapDescription description;
    AudioFormat format;
  };
  struct Aggregate {
    Dictionary description;
    std::optional<double> rate;
    double lastRate = 0;
  };
  struct Listening {
    AudioObjectId object;
    PropertyAddress address;
    Queue* queue;
    ListenerPtr fn;
  };

  void forget(const std::string& key);
  // Erases `id` from `objects` with its listeners; false when it is not there.
  template <typename Objects>
  bool remove(Objects& objects, AudioObjectId id);
  // Called with mu_ held.
  AudioObjectId idFor(const std::string& key);
  void note(Notices& out, AudioObjectId object, uint32_t selector) const;
  const DeviceView* present(AudioObjectId id) const;
  std::vector<AudioObjectId> deviceList() const;   // by id
  std::vector<AudioObjectId> processList() const;  // in view order
  std::vector<AudioObjectId> streamsOf(AudioObjectId id, const DeviceView& d, uint32_t scope) const;

  mutable std::mutex mu_;
  AudioObjectId nextId_ = 100;                // 1 is the system object
  std::map<std::string, AudioObjectId> ids_;  // "d:" device key, "p:" process id
  std::map<AudioObjectId, std::string> keys_;
  Seen seen_;
  std::map<AudioObjectId, Tap> taps_;
  std::map<AudioObjectId, Aggregate> aggregates_;
  std::vector<Listening> listeners_;
};

}  // namespace tavlo
