/*
 * Reads audio object properties through deviceServices and turns each non-zero status or zero
 * object id into an empty or absent result. address supplies the main element for every query.
 * tavloProcesses combines processObject, audioProcesses, pidOf and parentPid to collect this
 * program's process family. micDevice chains three checks before it accepts a device.
 */
#include "capture/objects.h"

#include <algorithm>

#include "base/process.h"

namespace tavlo {

PropertyAddress address(uint32_t selector, uint32_t scope) {
  return PropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

std::vector<AudioObjectId> audioProcesses() {
  auto& ds = deviceServices();
  auto where = address(kAudioHardwarePropertyProcessObjectList);
  uint32_t size = 0;
  // Each id takes 4 bytes, so a 20-byte size gives 5 ids; fewer than 4 bytes means there is no
  // process to list.
  if (ds.getPropertyDataSize(systemObject, where, size) != 0 || size < 4) return {};
  // The list keeps the length of the size query even when the read fills less.
  std::vector<AudioObjectId> ids(size / 4, 0);
  uint32_t bytes = uint32_t(ids.size() * 4);
  if (ds.getPropertyData(systemObject, where, {}, bytes, ids.data()) != 0) return {};
  return ids;
}

int32_t pidOf(AudioObjectId process) {
  int32_t pid = 0;
  uint32_t size = sizeof pid;
  // The status is ignored, so pid stays 0 on any failure.
  deviceServices().getPropertyData(process, address(kAudioProcessPropertyPID), {}, size, &pid);
  return pid;
}

std::optional<AudioObjectId> processObject(int32_t pid) {
  AudioObjectId id = 0;
  uint32_t size = sizeof id;
  // The pid is passed as the query's qualifier, and a returned id of 0 counts as no object.
  if (deviceServices().getPropertyData(systemObject,
                                       address(kAudioHardwarePropertyTranslatePIDToProcessObject),
                                       pid, size, &id) != 0 ||
      id == 0)
    return std::nullopt;
  return id;
}

int32_t parentPid(int32_t pid) {
  return deviceServices().parentProcessId(pid);
}

std::vector<AudioObjectId> tavloProcesses() {
  int32_t self = deviceServices().currentProcessId();
  int32_t host = parentPid(self);
  std::vector<AudioObjectId> family;
  auto add = [&](AudioObjectId id) {
    if (std::find(family.begin(), family.end(), id) == family.end()) family.push_back(id);
  };
  // The program's own object goes in first, even if the process list lacks it, and add skips ids
  // already present.
  if (auto own = processObject(self)) add(*own);
  for (AudioObjectId id : audioProcesses()) {
    int32_t pid = pidOf(id);
    // Only direct children of the host count, so a process started by a sibling is left out. A pid
    // of 0 is never asked for its parent.
    if (pid == self || pid == host)
      add(id);
    else if (pid != 0 && parentPid(pid) == host)
      add(id);
  }
  return family;
}

std::optional<std::string> defaultOutputUID() {
  AudioObjectId device = 0;
  uint32_t size = sizeof device;
  if (deviceServices().getPropertyData(systemObject,
                                       address(kAudioHardwarePropertyDefaultOutputDevice), {}, size,
                                       &device) != 0 ||
      device == 0)
    return std::nullopt;
  return stringProp(device, kAudioDevicePropertyDeviceUID);
}

std::optional<std::string> stringProp(AudioObjectId object, uint32_t selector) {
  std::optional<std::string> text;
  // A successful read may still leave text absent, and that is returned as it is.
  if (deviceServices().getPropertyText(object, address(selector), text) != 0) return std::nullopt;
  return text;
}

std::optional<AudioObjectId> defaultInput() {
  AudioObjectId device = 0;
  uint32_t size = sizeof device;
  if (deviceServices().getPropertyData(systemObject,
                                       address(kAudioHardwarePropertyDefaultInputDevice), {}, size,
                                       &device) != 0 ||
      device == 0)
    return std::nullopt;
  return device;
}

std::optional<AudioObjectId> micDevice(const std::string& uid) {
  auto& ds = deviceServices();
  AudioObjectId device = 0;
  uint32_t size = sizeof device;
  if (ds.getPropertyData(systemObject, address(kAudioHardwarePropertyTranslateUIDToDevice), uid,
                         size, &device) != 0 ||
      device == 0)
    return std::nullopt;
  uint32_t streams = 0;
  // A zero-byte stream list in input scope means the device has no input, as with an output-only
  // device.
  if (ds.getPropertyDataSize(device,
                             address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput),
                             streams) != 0 ||
      streams == 0)
    return std::nullopt;
  uint32_t canBeDefault = 0;
  size = sizeof canBeDefault;
  // Devices that cannot be the default input are refused even when they have input streams.
  if (ds.getPropertyData(
          device,
          address(kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioObjectPropertyScopeInput), {},
          size, &canBeDefault) != 0 ||
      canBeDefault == 0)
    return std::nullopt;
  return device;
}

}  // namespace tavlo
