// The simulated platform's permissions, chosen by the test or the scenario
// (mic-auth, mic-answer, permission, request, answer): the microphone's, and
// the privacy service's for audio capture.
#include "platform/permission.h"

#include "platform/sim/state.h"

namespace tavlo {

using State = SimPlatform::State;

MicAuth micAuthorization() {
  return sim().micAuth();
}

void requestMicAccess(std::function<void(bool)> answer) {
  // The answer is read when the request is made; later setMicAuth calls do not change it.
  bool granted = sim().micAnswer();
  // The platform answers on a thread of its own, a moment later.
  detachThread([answer = std::move(answer), granted] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answer(granted);
  });
}

// The library name is ignored.
std::optional<PrivacyLibrary> openPrivacyLibrary(const std::string&) {
  return sim().privacyLibrary();
}

void SimPlatform::setCapturePermission(std::optional<int> answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->capture = answer;
}

void SimPlatform::setRequestAnswer(SimRequest answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->request = answer;
}

void SimPlatform::answerRequest(bool granted) {
  std::vector<std::function<void(bool)>> waiting;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The waiting answers are taken under the lock and called outside it; requests made afterwards
    // wait for the next answerRequest.
    waiting.swap(state_->outstanding);
  }
  // Each answer is posted to the state's queue, so it runs when that queue runs, not inside this
  // call.
  for (auto& answer : waiting) state_->q().async([answer, granted] { answer(granted); });
}

void SimPlatform::setMicAuth(MicAuth auth, bool answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->micAuth = auth;
  state_->micAnswer = answer;
}

MicAuth SimPlatform::micAuth() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->micAuth;
}

bool SimPlatform::micAnswer() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->micAnswer;
}

std::optional<PrivacyLibrary> SimPlatform::privacyLibrary() {
  std::weak_ptr<State> weak = state_;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // With no capture value set, there is no library at all; this is the scenario's "permission
    // missing".
    if (!state_->capture) return std::nullopt;
  }
  PrivacyLibrary lib;
  lib.preflight = [weak](const std::string&) {
    auto st = weak.lock();
    // Once the state is gone, preflight reports 2, the same as an unset value.
    if (!st) return 2;
    std::lock_guard<std::mutex> lock(st->mu);
    return st->capture.value_or(2);
  };
  lib.request = [weak](const std::string&, std::function<void(bool)> answer) {
    auto st = weak.lock();
    if (!st) return;
    SimRequest mode;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      ++st->counters.requests;
      mode = st->request;
      if (mode == SimRequest::later) {
        // In "later" mode the answer is parked until answerRequest.
        st->outstanding.push_back(std::move(answer));
        return;
      }
    }
    bool granted = mode == SimRequest::granted;
    // Granted and refused answers also arrive asynchronously on the state's queue.
    st->q().async([answer = std::move(answer), granted] { answer(granted); });
  };
  return lib;
}

}  // namespace tavlo
