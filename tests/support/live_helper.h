// The helper running as a child process that a test talks to while it
// runs: lines to its standard input, its events (with pcm payloads) and its
// log read as they come.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavlo::test {

struct HelperEvent {
  nlohmann::json e;
  std::vector<float> payload;  // pcm samples
  int64_t arrivedNs = 0;       // host clock when read
};

class LiveHelper {
 public:
  // Starts `argv` (argv[0] is the program) with `env` added.
  LiveHelper(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env = {});
  ~LiveHelper();  // kills it if it still runs
  LiveHelper(const LiveHelper&) = delete;
  LiveHelper& operator=(const LiveHelper&) = delete;

  pid_t pid() const { return pid_; }
  int64_t spawnedNs() const { return spawnedNs_; }
  bool send(const std::string& line);
  void closeInput();
  // Waits until `pred` holds for the events so far; false on timeout.
  bool waitFor(const std::function<bool(const std::vector<HelperEvent>&)>& pred, double seconds);
  // Waits until the log holds `text`; false on timeout.
  bool waitForLog(const std::string& text, double seconds);
  // Waits for the exit; its status, or nothing on timeout (then killed).
  std::optional<int> wait(double seconds);

  std::vector<HelperEvent> events();
  std::string log();

 private:
  void readEvents(int fd);
  void readLog(int fd);

  pid_t pid_ = -1;
  int in_ = -1;
  int64_t spawnedNs_ = 0;
  std::thread outReader_, errReader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HelperEvent> events_;
  std::string log_;
  bool outDone_ = false;
};

// Events of kind `t` (and, for "warn", of `code`).
std::vector<nlohmann::json> eventsOf(const std::vector<HelperEvent>& events, const std::string& t,
                                     const std::string& code = "");

// One track's pcm events laid on their own timeline: sample i is heard at
// (firstMs + i / 16) recording milliseconds; gaps are silence.
struct PcmTimeline {
  double firstMs = 0;
  std::vector<float> samples;
  double msOf(size_t i) const { return firstMs + double(i) / 16.0; }
};
PcmTimeline pcmTimeline(const std::vector<HelperEvent>& events, const std::string& track);

}  // namespace tavlo::test
