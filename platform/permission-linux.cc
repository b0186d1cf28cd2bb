// Linux desktops have no per-application microphone permission: the sound
// server grants every local client.
#include "platform/permission.h"

namespace tavlo {

MicAuth micAuthorization() {
  return MicAuth::authorized;
}

void requestMicAccess(std::function<void(bool)> answer) {
  answer(true);
}

}  // namespace tavlo
