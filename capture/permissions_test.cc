/*
 * Runs the permission calls against the simulation in three cases: with no privacy service, with
 * fixed preflight values, and with a request answered later, whose answer must arrive only once
 * the clock runs its queued work.
 */
#include "capture/permissions.h"

#include <gtest/gtest.h>

#include "tests/support/sim_env.h"

namespace tavlo {
namespace {

using test::SimEnv;

TEST(Permissions, WithoutThePrivacyServiceAskingIsGrantedAtOnce) {
  SimEnv env;
  sim().setCapturePermission(std::nullopt);
  EXPECT_EQ(audioCapturePermission(), 2);
  std::optional<bool> answer;
  requestAudioCapture([&](bool granted) { answer = granted; });
  EXPECT_EQ(answer, true);  // on the calling thread, before returning
  // With no service, nothing reaches it as a request.
  EXPECT_EQ(sim().counts().requests, 0);
}

TEST(Permissions, PreflightAnswersPassThrough) {
  SimEnv env;
  // Every value, including 7, comes back unchanged.
  for (int v : {0, 1, 2, 7}) {
    sim().setCapturePermission(v);
    EXPECT_EQ(audioCapturePermission(), v);
  }
}

TEST(Permissions, RequestAnswersLaterOnTheServicesTime) {
  SimEnv env;
  sim().setCapturePermission(2);
  sim().setRequestAnswer(SimRequest::later);
  std::optional<bool> answer;
  requestAudioCapture([&](bool granted) { answer = granted; });
  env.clock.advance(5);
  EXPECT_EQ(answer, std::nullopt);
  sim().answerRequest(false);
  EXPECT_EQ(answer, std::nullopt);  // delivered on the service's queue
  env.clock.runUntilIdle();
  EXPECT_EQ(answer, false);
}

}  // namespace
}  // namespace tavlo
