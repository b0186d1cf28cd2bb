// The simulated audio engine: an engine, its input node and the node's unit
// in one object. Its tap gets the input device's sound in blocks paced by
// the executor's clock.
#pragma once

#include <memory>
#include <optional>

#include "platform/sim/state.h"

namespace tavlo {

class SimEngine : public AudioEngine, public InputNode, public AudioUnit {
 public:
  explicit SimEngine(std::shared_ptr<SimPlatform::State> st) : st_(std::move(st)) {}
  ~SimEngine() override;

  InputNode& inputNode() override { return *this; }
  void prepare() override {}
  bool start(std::string& error) override;
  void stop() override;
  bool isRunning() const override;

  AudioUnit* audioUnit() override { return this; }
  AudioFormat inputFormat(uint32_t bus) override;
  void installTap(uint32_t bus, uint32_t frames, TapBlock block) override;
  void removeTap(uint32_t bus) override;
  Status getProperty(uint32_t property, uint32_t scope, uint32_t element, void* data,
                     uint32_t& size) override;
  Status setProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data,
                     uint32_t size) override;

  // Called with the state locked.
  bool runningLocked() const { return running_; }
  bool followsDefaultLocked() const { return bound_ == 0; }
  AudioObjectId inUseIdLocked() {
    auto* d = inUseLocked();
    return d ? d->id : 0;
  }
  void configurationChangedLocked() {
    running_ = false;
    ++chain_;
  }

  // Set by makeEngine; the engine's own shared handle.
  std::weak_ptr<SimEngine> self;

 private:
  SimPlatform::State::Device* inUseLocked() {
    return st_->device(bound_ ? bound_ : st_->defaultInput);
  }
  double clientRateLocked(const SimPlatform::State::Device& d) {
    if (clientRate_ && clientFor_ == d.id) return *clientRate_;
    return d.spec.clientRate.value_or(d.spec.rate);
  }
  void startChainLocked();
  // Frames a second of host time: the client rate on the device's clock.
  double paceLocked(const SimPlatform::State::Device& d) {
    return clientRateLocked(d) * d.spec.clock();
  }
  void scheduleLocked(uint64_t chain, double start, uint64_t cycle);
  void cycle(uint64_t chain, double start, uint64_t n, double pace);

  std::shared_ptr<SimPlatform::State> st_;
  AudioObjectId bound_ = 0;  // 0: follows the default input
  std::optional<double> clientRate_;
  AudioObjectId clientFor_ = 0;
  bool running_ = false;
  std::shared_ptr<TapBlock> tapBlock_;
  uint32_t tapFrames_ = 4800;
  uint64_t chain_ = 0;
};

}  // namespace tavlo
