// Placeholder until the PulseAudio backend (devices-pulse.cc) lands: a
// platform without audio devices, so the shipped program links. Delete this
// file when devices-pulse.cc defines deviceServices().
#include "platform/devices.h"

namespace tavlo {
namespace {

// Every call of NoDevices below that returns a Status returns this one value.
constexpr Status kUnsupported = Status(fourCC("unop"));

// A DeviceServices with no objects. Every call that returns a Status fails without writing its
// out-parameters, except getPropertyDataSize, which also sets size to 0.
class NoDevices : public DeviceServices {
 public:
  Status getPropertyDataSize(AudioObjectId, const PropertyAddress&, uint32_t& size) override {
    // A caller that ignores the status still reads an empty property rather than the size it
    // passed in.
    size = 0;
    return kUnsupported;
  }
  Status getPropertyData(AudioObjectId, const PropertyAddress&, const Qualifier&, uint32_t&,
                         void*) override {
    return kUnsupported;
  }
  Status getPropertyText(AudioObjectId, const PropertyAddress&,
                         std::optional<std::string>&) override {
    return kUnsupported;
  }
  Status addPropertyListener(AudioObjectId, const PropertyAddress&, Queue&, ListenerPtr) override {
    return kUnsupported;
  }
  Status removePropertyListener(AudioObjectId, const PropertyAddress&, Queue&,
                                const ListenerPtr&) override {
    return kUnsupported;
  }
  Status createProcessTap(const TapDescription&, AudioObjectId&) override { return kUnsupported; }
  Status destroyProcessTap(AudioObjectId) override { return kUnsupported; }
  Status createAggregateDevice(const Dictionary&, AudioObjectId&) override { return kUnsupported; }
  Status destroyAggregateDevice(AudioObjectId) override { return kUnsupported; }
  Status createIOProc(AudioObjectId, IOBlock, IOProcId&) override { return kUnsupported; }
  Status deviceStart(AudioObjectId, IOProcId) override { return kUnsupported; }
  Status deviceStop(AudioObjectId, IOProcId) override { return kUnsupported; }
  Status destroyIOProc(AudioObjectId, IOProcId) override { return kUnsupported; }
  // Callers get nullptr and must check it before using the engine. Observers are not stored, so
  // they are never called; every token is 0 and removing one does nothing.
  AudioEnginePtr makeEngine() override { return nullptr; }
  uint64_t observeEngineConfigurationChange(EngineObserver) override { return 0; }
  void removeEngineObserver(uint64_t) override {}
};

}  // namespace

DeviceServices& deviceServices() {
  // Constructed on the first call and returned for every later call. currentProcessId and
  // parentProcessId come from the DeviceServices base.
  static NoDevices none;
  return none;
}

}  // namespace tavlo
