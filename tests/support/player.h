// Tone players for tests against a real sound server. A player writes
// silence and tones into a sink with a short buffer and tells when each
// tone's first sample was heard, on the host clock (CLOCK_MONOTONIC ns).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavlo::test {

struct Tone {
  double atMs = 0;  // after the player started
  double lengthMs = 300;
  double hz = 1000;
  double amplitude = 0.5;
};

struct PlayerSpec {
  std::string sink;
  std::vector<Tone> tones;
  double totalMs = 1000;
  uint32_t channels = 2;
  double rate = 48000;
  double latencyMs = 20;  // the stream's target latency
};

// Plays in this process; blocks until done. Heard times in tone order, 0
// for a tone that could not be timed. Empty when no server answers.
std::vector<int64_t> playHere(const PlayerSpec& spec);

// A player in a process of its own (this test binary again).
struct PlayerProcess {
  pid_t pid = -1;    // the player's own pid
  int out = -1;      // its report
  pid_t child = -1;  // the process to wait for
};
// `unrelated`: the player is a grandchild of this process (its parent is a
// shell), not a child.
PlayerProcess spawnPlayer(const PlayerSpec& spec, bool unrelated);
// Waits for the player; heard times as playHere.
std::vector<int64_t> finishPlayer(PlayerProcess& p);

// `parec` recording one channel of a source (a monitor too) at 48 kHz into
// memory, as the reference for how the server delivered it.
class Parec {
 public:
  explicit Parec(const std::string& source);
  ~Parec();  // stops it if still running
  Parec(const Parec&) = delete;
  Parec& operator=(const Parec&) = delete;
  pid_t pid() const { return pid_; }
  // Stops it and returns what it recorded.
  std::vector<float> stop();

 private:
  pid_t pid_ = -1;
  std::string path_;
};

// True when a sound server answers. When none does and
// TAVLO_REQUIRE_PULSE=1, that is an error for the caller to report.
bool pulseAvailable();
bool pulseRequired();
// Runs a pactl command; its output, or nothing with a false `ok`.
std::string pactl(const std::string& args, bool* ok = nullptr);
// The id of a loaded module whose arguments hold `needle`; empty if none.
std::string moduleWith(const std::string& needle);
// Unloads every module whose arguments hold `needle` (left over by a test
// that crashed).
void unloadModulesWith(const std::string& needle);

}  // namespace tavlo::test
