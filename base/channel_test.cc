// The event wire format, the writer of standard output and the program clocks.
#include "base/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/process.h"
#include "platform/sim/manual_executor.h"

namespace tavlo {
namespace {

TEST(EventBytes, PcmLineThenLittleEndianPayload) {
  std::vector<float> samples = {0.5f, -1.0f, 0.0f};
  std::string bytes = eventBytes({{"t", "pcm"}, {"track", "me"}, {"ms", 1500}, {"n", 3}}, samples);
  std::string line = "{\"ms\":1500,\"n\":3,\"t\":\"pcm\",\"track\":\"me\"}\n";
  // The line has its keys sorted, then three samples of 4 bytes each follow with no separator.
  ASSERT_EQ(bytes.size(), line.size() + 12);
  EXPECT_EQ(bytes.substr(0, line.size()), line);
  const unsigned char expected[12] = {0x00, 0x00, 0x00, 0x3f, 0x00, 0x00,
                                      0x80, 0xbf, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(bytes.data() + line.size(), expected, 12), 0);
}

TEST(EventBytes, LinesWithoutPayload) {
  struct Case {
    Event event;
    std::string line;
  };
  // The cases cover integers against fractions, null values, escaped quotes inside text and an
  // empty array.
  const Case cases[] = {
      {{{"t", "level"}, {"me", 0}, {"them", 0}}, "{\"me\":0,\"t\":\"level\",\"them\":0}\n"},
      {{{"t", "level"}, {"me", 0.25}, {"them", 1}}, "{\"me\":0.25,\"t\":\"level\",\"them\":1}\n"},
      {{{"t", "mic"}, {"uid", nullptr}, {"name", "Built-in"}},
       "{\"name\":\"Built-in\",\"t\":\"mic\",\"uid\":null}\n"},
      {{{"t", "mic"}, {"uid", nullptr}, {"name", nullptr}},
       "{\"name\":null,\"t\":\"mic\",\"uid\":null}\n"},
      {{{"t", "speech"},
        {"track", "them"},
        {"final", true},
        {"startMs", 10},
        {"endMs", 20},
        {"text", "a \"b\""},
        {"words", Event::array()}},
       "{\"endMs\":20,\"final\":true,\"startMs\":10,\"t\":\"speech\",\"text\":\"a \\\"b\\\"\","
       "\"track\":\"them\",\"words\":[]}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(eventBytes(c.event), c.line);
}

TEST(EventBytes, InvalidUtf8IsReplacedNotFatal) {
  // The stray byte comes back as the replacement character's UTF-8 bytes, and the rest of the line
  // is unchanged.
  EXPECT_EQ(eventBytes({{"t", "mic"}, {"uid", nullptr}, {"name", "USB \xff Mic"}}),
            "{\"name\":\"USB \xef\xbf\xbd Mic\",\"t\":\"mic\",\"uid\":null}\n");
}

// A pipe whose reader drains slowly, so that writes block and can be
// interrupted.
struct SlowPipe {
  int fds[2];
  std::string received;
  std::thread reader;
  SlowPipe() {
    EXPECT_EQ(pipe(fds), 0);
    // Sleeping after each read keeps the pipe buffer full, so the writer blocks and stays open to
    // signals.
    reader = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        received.append(buf, size_t(n));
        usleep(200);
      }
    });
  }
  std::string finish() {
    // Closing the write end gives the reader end-of-file; `received` is read only after the join.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return received;
  }
};

void ignoreSignal(int) {}

TEST(WriteAll, InterruptedAndShortWritesStillDeliverEverything) {
  // A handler without SA_RESTART makes a blocked write return EINTR or a short
  // count.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = ignoreSignal;
  // The previous action is kept in `old` and restored once the writer and the interrupter are
  // done.
  sigaction(SIGUSR1, &sa, &old);

  // One MiB is far more than a pipe holds, so the write blocks many times; the varying pattern
  // makes lost, repeated or reordered chunks show in the final comparison.
  std::string bytes(1 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 % 251);
  SlowPipe pipe;
  std::atomic<bool> done{false};
  pthread_t writer = pthread_self();
  std::thread interrupter([&] {
    while (!done) {
      // pthread_kill aims the signal at the thread blocked in writeAll rather than at an arbitrary
      // thread.
      pthread_kill(writer, SIGUSR1);
      usleep(500);
    }
  });
  bool ok = writeAll(bytes, pipe.fds[1]);
  // `done` must be set before the join, or the interrupter never leaves its loop.
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(pipe.finish() == bytes);
}

TEST(WriteAll, ClosedReaderFails) {
  // With SIGPIPE ignored, writing to a pipe without a reader fails with an error instead of
  // killing the test.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_FALSE(writeAll("x", fds[1]));
  // Empty input never enters the loop, so it succeeds even on the broken pipe.
  EXPECT_TRUE(writeAll("", fds[1]));
  close(fds[1]);
}

class ChannelTest : public ::testing::Test {
 protected:
  // The manual clock becomes the executor that nowMs reads.
  void SetUp() override { setExecutor(&clock); }
  void TearDown() override {
    // The handler set in one test captures that test's locals, so it is cleared before they go
    // away.
    setWriteFailureHandler(process, nullptr);
    setExecutor(nullptr);
  }
  ManualExecutor clock;
  Process process{clock, {"tavlo-audio"}, nullptr};
};

TEST_F(ChannelTest, Clocks) {
  const uint64_t startedHost = process.startedHost;
  EXPECT_EQ(hostMs(process, startedHost), 0.0);
  // 2,500,000 ticks at one millionth of a millisecond each give 2.5 ms.
  EXPECT_DOUBLE_EQ(hostMs(process, startedHost + 2500000), 2.5);
  EXPECT_DOUBLE_EQ(hostMs(process, startedHost - 1000000), -1.0);  // before start-up
  EXPECT_NEAR(nowMs(process), 0.0, 1e-6);
  // Advancing 1.5 seconds of manual time gives 1500 ms.
  clock.advance(1.5);
  EXPECT_NEAR(nowMs(process), 1500.0, 1e-6);
}

// Standard output redirected to a pipe for the length of a test.
struct StdoutPipe {
  int saved = dup(1);
  int fds[2];
  StdoutPipe() {
    EXPECT_EQ(pipe(fds), 0);
    dup2(fds[1], 1);
    // After dup2 the pipe is reachable through descriptor 1, so its original write descriptor is
    // closed.
    close(fds[1]);
  }
  ~StdoutPipe() {
    dup2(saved, 1);
    close(saved);
    if (fds[0] >= 0) close(fds[0]);
  }
  std::string drain() {
    // Non-blocking so the read loop ends once the pipe is empty, instead of waiting for an
    // end-of-file that never comes while descriptor 1 stays open.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

TEST_F(ChannelTest, SendWritesOnOutQueueInOrder) {
  StdoutPipe out;
  send(process, {{"t", "warn"}, {"code", "no-mic"}});
  std::vector<float> samples(4, 0.25f);
  send(process, {{"t", "pcm"}, {"track", "them"}, {"ms", 0}, {"n", 4}}, samples);
  // send only queues the write, and the manual executor has not run outQ yet.
  EXPECT_EQ(out.drain(), "") << "nothing is written before outQ runs";
  clock.runUntilIdle();
  std::string got = out.drain();
  std::string expected =
      "{\"code\":\"no-mic\",\"t\":\"warn\"}\n" +
      eventBytes({{"t", "pcm"}, {"track", "them"}, {"ms", 0}, {"n", 4}}, samples);
  EXPECT_EQ(got, expected);
}

TEST_F(ChannelTest, FailedWriteAsksForFinishOnWork) {
  signal(SIGPIPE, SIG_IGN);
  StdoutPipe out;
  // With the read end closed, every write to standard output fails; -1 tells the destructor not to
  // close it again.
  close(out.fds[0]);
  out.fds[0] = -1;
  int finishes = 0;
  bool onWork = false;
  setWriteFailureHandler(process, [&] {
    ++finishes;
    onWork = process.work->isCurrent();
  });
  send(process, {{"t", "level"}, {"me", 0}, {"them", 0}});
  send(process, {{"t", "level"}, {"me", 0}, {"them", 0}});
  clock.runUntilIdle();
  // Two sends give two failed writes, and each runs the handler on `work`.
  EXPECT_EQ(finishes, 2) << "every failed write asks again";
  EXPECT_TRUE(onWork);
}

}  // namespace
}  // namespace tavlo
