// The device services over a sound server (platform/server.h). Output
// devices are the sinks, input devices the sources that are not monitors; a
// device's UID is its server name and its name the description; ids stay the
// same for a name for the life of the process. Process objects are the
// processes that play and this process. A process tap with its aggregate
// device records the aggregate's sink without the tap's excluded processes,
// mixed down to stereo; an engine's input node is a record stream on its
// source.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/device_model.h"
#include "platform/devices.h"
#include "platform/server.h"

namespace tavlo {

// Device services on the connections `source` gives. They live until the
// process exits: server threads may call in until then.
DeviceServices& makeServerDevices(server::ConnectionSource source);

// How much each of a sink's channels counts in the left and the right of a
// stereo mixdown: sides to their side, the middle to both, the LFE to
// neither; each side is the mean of what counts in it. Channels without a
// position: one is both sides, else the first is left, the second right and
// the others both.
std::vector<std::pair<float, float>> stereoWeights(uint32_t channels,
                                                   const std::vector<server::Position>& positions);

class ServerEngine;

class ServerDevices : public DeviceServices {
 public:
  explicit ServerDevices(server::ConnectionSource source) : source_(std::move(source)) {}
  ~ServerDevices() override;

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

  // The server connection, hooked to our listeners; nothing without one.
  std::shared_ptr<server::Connection> conn();
  // The objects as the server last showed them.
  const DeviceModel& model() const { return model_; }
  void tellObservers(const AudioEnginePtr& engine);

  // How often a lost server is looked for: the first try after
  // kRetryFirstSeconds, then twice as long each time up to kRetryMostSeconds.
  static constexpr double kRetryFirstSeconds = 0.1;
  static constexpr double kRetryMostSeconds = 0.5;

 protected:
  // The format a process tap shows when it records a sink at `rate`: a
  // stereo mixdown.
  virtual AudioFormat tapFormat(double rate) const { return AudioFormat{rate, 2, true}; }
  // Takes in the server's view again, as after a change it told.
  void refresh() { onServerChange(); }
  // Keeps `engine` as one of ours, told of the changes of its input.
  AudioEnginePtr adopt(std::shared_ptr<ServerEngine> engine);

 private:
  // A process tap: what it leaves out, and the sink it records once an
  // aggregate device names it.
  struct TapObject {
    std::set<int32_t> excludedPids;
    int32_t host = 0;  // with this program left out, its host's family too
    std::string sink;  // empty until an aggregate device uses the tap
  };
  // An aggregate device: the tap's sound on its main sink, through IO procs.
  struct AggregateObject {
    std::string sink;
    AudioObjectId tap = 0;
    std::map<IOProcId, std::shared_ptr<IOBlock>> procs;
    std::set<IOProcId> running;
    std::unique_ptr<server::Tap> live;  // while any proc runs
    std::vector<std::pair<float, float>> weights;
    double sampleTime = 0;
  };

  // Compares the server with what was seen and tells listeners and engines.
  void onServerChange();
  // Looks for the server again, with back-off, until a connection answers;
  // the connection's first view then tells listeners and engines what came
  // back, as any change does.
  void reconnect();
  // The sink a tap records now: its aggregate's, else the default.
  double tapRateOf(const TapObject& tap, const server::Snapshot& snap) const;
  void deliver(AudioObjectId agg, const float* data, uint32_t frames, uint32_t channels,
               int64_t heardNs);

  server::ConnectionSource source_;
  DeviceModel model_;
  std::mutex mu_;
  std::shared_ptr<server::Connection> hooked_;
  std::map<AudioObjectId, TapObject> taps_;
  std::map<AudioObjectId, AggregateObject> aggregates_;
  IOProcId nextProc_ = 1;
  std::vector<std::weak_ptr<ServerEngine>> engines_;
  std::map<uint64_t, EngineObserver> observers_;
  uint64_t nextObserver_ = 1;
  std::vector<float> stereo_;  // the IO buffer, reused
  std::thread retry_;          // while a lost server is looked for
  std::condition_variable retryCv_;
  bool retrying_ = false, closing_ = false;
};

}  // namespace tavlo
