// The audio-capture permission that the system-audio tap needs, asked of the
// operating system's privacy service. Without the service (as on Linux) the
// preflight answers 2 and a request is granted at once.
#pragma once

#include <functional>

namespace tavlo {

// 0 allowed, 1 refused, anything else (2 included) not decided or unknown.
int audioCapturePermission();
// Asks the user; `completion` receives the answer on a thread of the
// service's, or at once, on the calling thread, granted, without the service.
void requestAudioCapture(std::function<void(bool granted)> completion);

}  // namespace tavlo
