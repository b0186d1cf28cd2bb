// The echo canceller on synthetic material: speech-like bursts for both
// talkers, the far end's echo through a decaying room response, fed in the
// buffer sizes and times a sound server gives.
#include "track/echo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "base/process.h"
#include "tests/support/speech_fixture.h"

namespace tavlo {
namespace {

constexpr int kRate = 48000;

const char* kFarText =
    "Sarah will send the detailed report after lunch. Second, we need to talk about the "
    "release date for the mobile app. The design team has finished the new screens, and the "
    "testers found only three problems last week. We should plan the launch for the end of next "
    "month, unless the store review takes longer than usual. Please write down any questions you "
    "have, and we will answer them on Thursday.";
const char* kNearText =
    "Good morning everyone, and thank you for joining. First, let us look at what we finished "
    "last week. I think the budget is fine.";

// `x` from `from` to `to` (seconds), `delayMs` later, added into `out`.
void addEcho(std::vector<float>& out, const std::vector<float>& x, double delayMs, double from,
             double to) {
  const size_t d = size_t(delayMs * kRate / 1000);
  for (size_t i = size_t(from * kRate); i < size_t(to * kRate) && i < x.size(); ++i)
    if (i + d < out.size()) out[i + d] += x[i];
}

double db(const std::vector<float>& x, double from, double to) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = size_t(from * kRate); i < size_t(to * kRate) && i < x.size(); ++i, ++n)
    sum += double(x[i]) * x[i];
  return 10 * std::log10(sum / double(n ? n : 1) + 1e-20);
}

struct Result {
  std::vector<float> out;
  std::vector<double> heard;  // heard time of each handed-on buffer's first sample
  std::vector<size_t> at;     // and where it starts in `out`
  std::optional<double> delayMs;
  int64_t processed = 0, passed = 0;
};

// Plays `mic` and `spk` through a canceller the way the recorder would:
// microphone buffers of 20 ms, speaker buffers of 40 ms arriving
// `farLateMs` after they were heard; `farFrom`/`farTo` (seconds) bound when
// the reference is there.
Result cancel(const std::vector<float>& mic, const std::vector<float>& spk, double farLateMs = 60,
              double farFrom = 0, double farTo = 1e9) {
  Result run;
  EchoCanceller canceller(EchoEngine::make(),
                          [&](const PcmBuffer& b, std::optional<double> heard, double) {
                            run.at.push_back(run.out.size());
                            run.heard.push_back(heard.value_or(-1));
                            const float* x = b.channel(0);
                            run.out.insert(run.out.end(), x, x + b.frameLength());
                          });
  const size_t micStep = 960, farStep = 1920;
  size_t farNext = 0;
  bool farWas = false;
  for (size_t i = 0; i < mic.size(); i += micStep) {
    const double nowMs = double(i + micStep) / 48.0 + 5;
    // Reference buffers heard up to now - farLateMs.
    while (farNext + farStep <= spk.size() &&
           double(farNext + farStep) / 48.0 + farLateMs <= nowMs) {
      const double heard = double(farNext) / 48.0;
      const bool there = heard >= farFrom * 1000 && heard < farTo * 1000;
      if (there) {
        auto b = PcmBuffer::make(mono48, farStep);
        std::copy(spk.begin() + long(farNext), spk.begin() + long(farNext + farStep),
                  b->channel(0));
        b->setFrameLength(farStep);
        canceller.far(*b, heard, double(farNext + farStep) / 48.0 + farLateMs);
      } else if (farWas) {
        canceller.farGone();
      }
      farWas = there;
      farNext += farStep;
    }
    const size_t n = std::min(micStep, mic.size() - i);
    auto b = PcmBuffer::make(mono48, uint32_t(n));
    std::copy(mic.begin() + long(i), mic.begin() + long(i + n), b->channel(0));
    b->setFrameLength(uint32_t(n));
    canceller.near(*b, double(i) / 48.0, nowMs);
  }
  canceller.flush();
  run.delayMs = canceller.delayMs();
  run.processed = canceller.processedFrames();
  run.passed = canceller.passedFrames();
  return run;
}

class EchoTest : public ::testing::Test {};

// 0-12 s far end alone, 12-15.5 s near end alone, 16-20 s both, 20-28 s far
// end alone again.
struct Scene {
  std::vector<float> spk, mic, echo, nearEnd;
};
Scene scene(double delayMs) {
  static const auto farTalk = test::espeakVoice("en-us", kFarText);
  static const auto farRoom = test::espeakVoice("en-us", kFarText, true);
  static const auto nearTalk = test::espeakVoice("en-gb+f3", kNearText);
  Scene s;
  const double T = 28;
  s.spk.assign(size_t(T * kRate), 0);
  s.echo.assign(s.spk.size(), 0);
  s.nearEnd.assign(s.spk.size(), 0);
  // Copies src[from, from + (b - a)) to dst[a, b).
  auto put = [](std::vector<float>& dst, const std::vector<float>& src, double a, double b,
                double from, double delay = 0) {
    const size_t d = size_t(delay * kRate / 1000);
    for (size_t i = size_t(a * kRate); i < size_t(b * kRate); ++i) {
      size_t j = i - size_t(a * kRate) + size_t(from * kRate);
      if (j < src.size() && i + d < dst.size()) dst[i + d] = src[j];
    }
  };
  put(s.spk, farTalk, 0, 12, 0);
  put(s.spk, farTalk, 16, 25.5, 12);
  put(s.echo, farRoom, 0, 12, 0, delayMs);
  put(s.echo, farRoom, 16, 25.5, 12, delayMs);
  put(s.nearEnd, nearTalk, 12.3, 15.8, 0);
  put(s.nearEnd, nearTalk, 16, 20.5, 3.5);
  s.mic = s.echo;
  for (size_t i = 0; i < s.mic.size(); ++i) s.mic[i] += s.nearEnd[i];
  return s;
}

class EchoDelays : public EchoTest, public ::testing::WithParamInterface<double> {};

TEST_P(EchoDelays, RemovesTheEchoAndKeepsTheNearEnd) {
  const double delay = GetParam();
  Scene s = scene(delay);
  Result run = cancel(s.mic, s.spk);
  ASSERT_EQ(run.out.size(), s.mic.size());
  ASSERT_TRUE(run.delayMs);
  EXPECT_NEAR(*run.delayMs, delay, 20);

  double sum = 0, worst = 1e9;
  int n = 0;
  for (double t = 2; t < 27; t += 1) {
    if ((t >= 12 && t < 21) || db(s.echo, t, t + 1) < -60) continue;
    const double erle = db(s.mic, t, t + 1) - db(run.out, t, t + 1);
    sum += erle;
    worst = std::min(worst, erle);
    ++n;
  }
  const double nearOnly = db(run.out, 12.3, 15.8) - db(s.mic, 12.3, 15.8);
  const double doubleTalk = db(run.out, 16, 20.5) - db(s.nearEnd, 16, 20.5);
  std::printf(
      "delay %.0f ms (found %.0f): ERLE mean %.1f dB, worst %.1f dB; near end alone "
      "%+.2f dB, in double talk %+.2f dB\n",
      delay, *run.delayMs, sum / n, worst, nearOnly, doubleTalk);
  EXPECT_GE(sum / n, 30);
  EXPECT_GE(worst, 20);
  EXPECT_NEAR(nearOnly, 0, 1);
  EXPECT_NEAR(doubleTalk, 0, 3);
}

INSTANTIATE_TEST_SUITE_P(Room, EchoDelays, ::testing::Values(30.0, 120.0, 250.0));

TEST_F(EchoTest, FollowsADelayThatChanges) {
  // The output device is rebuilt at 12 s: from then on the echo comes
  // 200 ms later.
  auto spk = test::espeakVoice("en-us", kFarText),
       room = test::espeakVoice("en-us", kFarText, true);
  std::vector<float> mic(spk.size() + kRate);
  addEcho(mic, room, 40, 0, 11.96);
  addEcho(mic, room, 240, 11.76, 30);
  spk.resize(mic.size());
  Result run = cancel(mic, spk);
  ASSERT_TRUE(run.delayMs);
  EXPECT_NEAR(*run.delayMs, 240, 20);
  for (double t = 14; t + 1 < double(spk.size()) / kRate; t += 1) {
    if (db(mic, t, t + 1) < -60) continue;
    EXPECT_GE(db(mic, t, t + 1) - db(run.out, t, t + 1), 20) << "second " << t;
  }
}

TEST_F(EchoTest, HeadphonesLeaveTheMicrophoneAlone) {
  // The far end plays, but none of it reaches the microphone.
  auto spk = test::espeakVoice("en-us", kFarText), mic = test::espeakVoice("en-gb+f3", kNearText);
  spk.resize(mic.size());
  Result run = cancel(mic, spk);
  ASSERT_EQ(run.out.size(), mic.size());
  for (double t = 0; t + 2 < double(mic.size()) / kRate; t += 2)
    EXPECT_NEAR(db(run.out, t, t + 2) - db(mic, t, t + 2), 0, 0.5) << t;
}

TEST_F(EchoTest, PassesThroughUnchangedWithoutReference) {
  // No reference at all, then one that stops at 6 s: every sample that had
  // no reference comes out as it went in, and in its place.
  Scene s = scene(120);
  for (auto [from, to] : {std::pair{1e9, 1e9}, std::pair{0.0, 6.0}}) {
    Result run = cancel(s.mic, s.spk, 60, from, to);
    ASSERT_EQ(run.out.size(), s.mic.size());
    const size_t start = size_t(std::min(to, 1e3) * kRate) + kRate / 2;  // after the wait
    const size_t first = from > 1e8 ? 0 : start;
    size_t differ = 0;
    for (size_t i = first; i < s.mic.size(); ++i) differ += run.out[i] != s.mic[i];
    EXPECT_EQ(differ, 0u) << "reference from " << from;
    EXPECT_GT(run.passed, 0);
    // Times handed on follow the microphone's.
    for (size_t k = 0; k < run.at.size(); ++k) EXPECT_NEAR(run.heard[k], run.at[k] / 48.0, 0.05);
  }
}

}  // namespace
}  // namespace tavlo
