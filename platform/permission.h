// The permissions of the platform: microphone access and its privacy service.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavlo {

enum class MicAuth { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

MicAuth micAuthorization();
// Asks the user; calls `answer` later, on a thread of the platform's.
void requestMicAccess(std::function<void(bool granted)> answer);

// The operating system's privacy service, whose library is loaded at run
// time. An entry point the library lacks is empty.
struct PrivacyLibrary {
  // The preflight answer for a service: 0 allowed, 1 refused, else unknown.
  std::function<int(const std::string& service)> preflight;
  // Asks the user; calls `answer` later, on a thread of the service's.
  std::function<void(const std::string& service, std::function<void(bool granted)> answer)> request;
};

// Opens the privacy library at `path`; nothing when it cannot be opened.
std::optional<PrivacyLibrary> openPrivacyLibrary(const std::string& path);

}  // namespace tavlo
