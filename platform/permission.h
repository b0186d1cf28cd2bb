// The microphone permission of the platform.
#pragma once

#include <functional>

namespace tavlo {

enum class MicAuth { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

MicAuth micAuthorization();
// Asks the user; calls `answer` later, on a thread of the platform's.
void requestMicAccess(std::function<void(bool granted)> answer);

}  // namespace tavlo
