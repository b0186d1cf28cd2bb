// The simulated platform's microphone permission, chosen by the test through
// TAVLO_SIM_MIC_AUTH (0 to 3) and TAVLO_SIM_MIC_ANSWER ("yes"/"no").
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/permission.h"

namespace tavlo {

MicAuth micAuthorization() {
  const char* v = std::getenv("TAVLO_SIM_MIC_AUTH");
  if (!v) return MicAuth::authorized;
  int n = std::atoi(v);
  if (n < 0 || n > 3) return MicAuth::authorized;
  return MicAuth(n);
}

void requestMicAccess(std::function<void(bool)> answer) {
  const char* v = std::getenv("TAVLO_SIM_MIC_ANSWER");
  bool granted = !v || std::string(v) != "no";
  std::thread([answer = std::move(answer), granted] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answer(granted);
  }).detach();
}

}  // namespace tavlo
