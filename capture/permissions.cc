/*
 * Loads the system privacy library at run time and forwards the audio-capture preflight and
 * request to it. A missing library or entry point makes the preflight answer 2 and the request be
 * granted at once.
 */
#include "capture/permissions.h"

#include "platform/permission.h"

namespace tavlo {
namespace {

constexpr const char* kLibrary = "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
constexpr const char* kService = "kTCCServiceAudioCapture";

}  // namespace

int audioCapturePermission() {
  auto lib = openPrivacyLibrary(kLibrary);
  if (!lib || !lib->preflight) return 2;
  return lib->preflight(kService);
}

void requestAudioCapture(std::function<void(bool)> completion) {
  auto lib = openPrivacyLibrary(kLibrary);
  if (!lib || !lib->request) {
    completion(true);
    return;
  }
  lib->request(kService, std::move(completion));
}

}  // namespace tavlo
