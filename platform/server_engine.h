// The audio engine of the server-backed device services: an engine, its
// input node and the node's unit in one object. Its input is a record stream
// on the bound source (or the default input) at the client rate, in the
// source's own channels, handed to the tap in blocks of the asked length.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/server_devices.h"

namespace tavlo {

class ServerEngine : public AudioEngine,
                     public InputNode,
                     public AudioUnit,
                     public std::enable_shared_from_this<ServerEngine> {
 public:
  // `devices` outlives the engine.
  explicit ServerEngine(ServerDevices& devices) : devices_(devices) {}
  ~ServerEngine() override { stop(); }

  InputNode& inputNode() override { return *this; }
  void prepare() override {}
  bool start(std::string& error) override;
  void stop() override;
  bool isRunning() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
  }

  AudioUnit* audioUnit() override { return this; }
  AudioFormat inputFormat(uint32_t bus) override;
  void installTap(uint32_t bus, uint32_t frames, TapBlock block) override;
  void removeTap(uint32_t bus) override;
  Status getProperty(uint32_t property, uint32_t scope, uint32_t element, void* data,
                     uint32_t& size) override;
  Status setProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data,
                     uint32_t size) override;

  bool followsDefault() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bound_ == 0;
  }
  // The device of the running stream; 0 when not running.
  AudioObjectId recording() const {
    std::lock_guard<std::mutex> lock(mu_);
    return running_ ? streamDevice_ : 0;
  }
  // Stops delivering and tells the observers, once per start.
  void configurationChanged();

 private:
  // The device the engine takes its input from now: the bound one, or the
  // default input.
  AudioObjectId inUse() const;
  // `id` as an input device the server shows now.
  std::optional<DeviceView> input(AudioObjectId id) const;
  void onData(uint64_t generation, const server::Chunk& chunk);
  // Hands on the held blocks, placed by the earliest heard time.
  void settle();
  void hand(const PcmBuffer& buffer, double sampleTime, std::optional<int64_t> heardNs);
  double clientRateFor(AudioObjectId device, double native) const {
    return clientRate_ && clientFor_ == device ? *clientRate_ : native;
  }

  ServerDevices& devices_;
  mutable std::mutex mu_;
  AudioObjectId bound_ = 0;
  std::optional<double> clientRate_;
  AudioObjectId clientFor_ = 0;
  std::shared_ptr<TapBlock> block_;
  uint32_t frames_ = 4800;
  bool running_ = false;
  uint64_t generation_ = 0;  // chunks of an older stream are dropped
  std::unique_ptr<server::RecordStream> stream_;
  AudioObjectId streamDevice_ = 0;
  double streamRate_ = 0;
  uint32_t streamChannels_ = 0;
  PcmBufferPtr pending_;  // the tap buffer being filled
  std::optional<int64_t> pendingHeard_;
  double sampleTime_ = 0;
  // The first blocks of a stream wait until its heard times have settled:
  // each block says when frame 0 of the stream was heard, at the latest,
  // and the earliest of them places them all. A stream that times its
  // frames by their arrival (libpulse) says it late when the machine is
  // busy as the stream starts; the graph clock (PipeWire) says it at once.
  struct Held {
    PcmBufferPtr buffer;
    double sampleTime = 0;
  };
  std::vector<Held> held_;
  double settleFrom_ = 0;           // the sample time of the first held frame
  std::optional<double> originNs_;  // the earliest time it was heard, by any block so far
  bool settling_ = false;
  // Held while settling: audio reaches us as it arrives, so its arrival
  // says when it was heard.
  std::shared_ptr<void> prompt_;
};

}  // namespace tavlo
