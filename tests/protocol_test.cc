// The test side's protocol reader: what the program writes reads back, and
// any byte out of place fails the stream.
#include "tests/support/protocol.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/channel.h"

namespace tavlo {
namespace {

using test::parseEvents;
using test::ProtocolReader;

// Checks the test-side protocol reader against bytes built by eventBytes. Each event is a line of
// JSON, and a pcm event is followed by a payload of n floats, four bytes each. pcm builds such an
// event with its track, ms and count filled in. A whole stream and the same bytes fed one at a
// time must yield the same events. Each malformed case must make parsing fail and set an error.
std::string pcm(const char* track, int ms, std::vector<float> samples) {
  return eventBytes({{"t", "pcm"}, {"track", track}, {"ms", ms}, {"n", samples.size()}}, samples);
}

TEST(ProtocolReader, ReadsWhatTheProgramWrites) {
  std::string stream = eventBytes({{"t", "mic"}, {"uid", nullptr}, {"name", "Mic"}}) +
                       pcm("me", 1500, {0.5f, -1.0f, 10.0f}) +
                       eventBytes({{"t", "level"}, {"me", 0.25}, {"them", 0}}) +
                       pcm("them", 0, {1.0f});
  std::string error;
  auto events = parseEvents(stream, &error);
  ASSERT_TRUE(events) << error;
  ASSERT_EQ(events->size(), 4u);
  EXPECT_EQ((*events)[1].type(), "pcm");
  EXPECT_EQ((*events)[1].samples, (std::vector<float>{0.5f, -1.0f, 10.0f}));
  EXPECT_EQ((*events)[2].json["me"], 0.25);
  EXPECT_EQ((*events)[3].samples, std::vector<float>{1.0f});

  // The same bytes one at a time.
  ProtocolReader reader;
  int n = 0;
  for (char c : stream) {
    // Feeding single bytes cuts the stream at every point, inside lines and payloads alike; next()
    // drains whatever events are complete so far.
    ASSERT_TRUE(reader.feed(std::string_view(&c, 1))) << reader.error();
    while (reader.next()) ++n;
  }
  EXPECT_EQ(n, 4);
  // After the last event, no partial line or payload may be left in the reader.
  EXPECT_TRUE(reader.atBoundary());
}

TEST(ProtocolReader, FailsOnAnyMalformedByte) {
  std::string level = eventBytes({{"t", "level"}, {"me", 0}, {"them", 0}});
  std::string good = pcm("me", 0, {0.5f, 0.25f});
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"space in the line", R"({"me":0, "t":"level","them":0})"
                            "\n"},
      {"unsorted keys", R"({"t":"level","me":0,"them":0})"
                        "\n"},
      {"carriage return", level.substr(0, level.size() - 1) + "\r\n"},
      {"no t", "{\"me\":0}\n"},
      {"not an object", "[1,2]\n"},
      {"payload one byte short", good.substr(0, good.size() - 1)},
      {"payload one byte long", good + "x"},
      {"a stray byte between events", level + "\n" + level},
      {"n of 0", R"({"ms":0,"n":0,"t":"pcm","track":"me"})"
                 "\n"},
      {"n not an integer", R"({"ms":0,"n":1.5,"t":"pcm","track":"me"})"
                           "\n123456"},
      {"ms not an integer", R"({"ms":0.5,"n":1,"t":"pcm","track":"me"})"
                            "\n1234"},
      {"unknown track", R"({"ms":0,"n":1,"t":"pcm","track":"you"})"
                        "\n1234"},
      {"a line cut short", level.substr(0, 10)},
  };
  for (auto& c : cases) {
    std::string error;
    // A valid level event comes first in each case, so the failure rests on the bad bytes alone,
    // and a non-empty error must explain it.
    EXPECT_FALSE(parseEvents(level + c.bytes, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace tavlo
