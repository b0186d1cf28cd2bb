// Which sound-server backend the shipped program takes, and what the host
// sees when TAVLO_AUDIO_BACKEND names none.
#include "platform/linux/backend.h"

#include <gtest/gtest.h>

#include "tests/support/run.h"

namespace tavlo {
namespace {

TEST(AudioBackend, PipeWireWhereItsDaemonAnswersUnlessOneIsForced) {
  struct Case {
    const char* forced;
    bool answers;
    std::optional<AudioBackend> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, true, AudioBackend::pipewire},
      {nullptr, false, AudioBackend::pulse},
      {"", true, AudioBackend::pipewire},
      {"pulse", true, AudioBackend::pulse},
      {"pipewire", false, AudioBackend::pipewire},
      {"PipeWire", true, std::nullopt},
      {"alsa", true, std::nullopt},
      {"pulse ", false, std::nullopt},
  };
  for (const Case& c : cases) {
    int asked = 0;
    std::string why;
    auto got = audioBackend(
        c.forced,
        [&] {
          ++asked;
          return c.answers;
        },
        &why);
    std::string name = c.forced ? c.forced : "(unset)";
    EXPECT_EQ(got, c.expected) << name;
    // The daemon is only asked when nothing is forced.
    EXPECT_EQ(asked, c.forced && *c.forced ? 0 : 1) << name;
    EXPECT_EQ(why.empty(), c.expected.has_value()) << name;
  }
  std::string why;
  audioBackend(
      "alsa", [] { return true; }, &why);
  EXPECT_EQ(why, "unknown audio backend \"alsa\" in TAVLO_AUDIO_BACKEND: use pulse or pipewire");
}

TEST(AudioBackend, AnUnknownOneLeavesTheRecordingWithoutDevicesAndSaysWhy) {
  test::TempDir dir;
  test::RunOptions o;
  o.env["TAVLO_AUDIO_BACKEND"] = "alsa";
  o.timeoutSeconds = 30;
  // Standard input ends at once: the recording stops.
  auto r = test::runProgram({TAVLO_AUDIO_BIN, "record", "--dir", dir.path()}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "unknown audio backend \"alsa\" in TAVLO_AUDIO_BACKEND: use pulse or pipewire");
  // Said once, and no device was reached.
  EXPECT_EQ(r.err.find("unknown audio backend", 1), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("{\"name\":null,\"t\":\"mic\",\"uid\":null}"), std::string::npos)
      << r.out.substr(0, 400);
}

}  // namespace
}  // namespace tavlo
