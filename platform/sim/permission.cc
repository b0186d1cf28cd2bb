// The simulated platform's permissions, chosen by the test or the scenario
// (mic-auth, mic-answer, permission, request, answer).
#include "platform/permission.h"

#include "platform/sim/sim.h"

namespace tavlo {

MicAuth micAuthorization() {
  return sim().micAuth();
}

void requestMicAccess(std::function<void(bool)> answer) {
  bool granted = sim().micAnswer();
  // The platform answers on a thread of its own, a moment later.
  detachThread([answer = std::move(answer), granted] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answer(granted);
  });
}

std::optional<PrivacyLibrary> openPrivacyLibrary(const std::string&) {
  return sim().privacyLibrary();
}

}  // namespace tavlo
