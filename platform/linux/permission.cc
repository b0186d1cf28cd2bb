// Linux desktops have no per-application microphone permission: the sound
// server grants every local client. Nor is there a privacy service to load.
#include "platform/permission.h"

namespace tavlo {

MicAuth micAuthorization() {
  return MicAuth::authorized;
}

void requestMicAccess(std::function<void(bool)> answer) {
  answer(true);
}

std::optional<PrivacyLibrary> openPrivacyLibrary(const std::string&) {
  return std::nullopt;
}

}  // namespace tavlo
