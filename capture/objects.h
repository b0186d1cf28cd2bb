// Reads of audio object properties: the default devices, device UIDs and
// names, usable microphones, and the processes of the host application's
// family. None logs; every failure is an absent result (or 0 where stated).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices.h"

namespace tavlo {

// (selector, scope, main element).
PropertyAddress address(uint32_t selector, uint32_t scope = kAudioObjectPropertyScopeGlobal);

// Every audio process object; empty on any failure.
std::vector<AudioObjectId> audioProcesses();
// The process id of a process object; 0 when unreadable.
int32_t pidOf(AudioObjectId process);
// The process object of a process id.
std::optional<AudioObjectId> processObject(int32_t pid);
// The parent's process id; 0 on failure.
int32_t parentPid(int32_t pid);
// This program, the host application that started it, and the host's other
// children: the processes the system-audio tap leaves out.
std::vector<AudioObjectId> tavloProcesses();

std::optional<std::string> defaultOutputUID();
// A text property of an object (global scope).
std::optional<std::string> stringProp(AudioObjectId object, uint32_t selector);
std::optional<AudioObjectId> defaultInput();
// The device of `uid`, only when it has input streams and can be the
// default input.
std::optional<AudioObjectId> micDevice(const std::string& uid);

}  // namespace tavlo
