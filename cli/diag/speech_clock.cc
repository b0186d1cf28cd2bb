// speech-clock RATE: one clock, one `place` per line of "ms frames".
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"
#include "cli/diag/diagnostics.h"
#include "speech/clock.h"

namespace tavlo {
namespace {

// Splits on single spaces and drops empty pieces, so leading, trailing and repeated spaces don't
// matter: "  1000   1600  " gives two pieces. Tabs stay inside a piece.
std::vector<std::string> piecesOf(const std::string& line) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) pieces.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

}  // namespace

void placeClockLines(double rate, FILE* in, FILE* out) {
  SpeechClock clock{rate, std::nullopt};
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  // getline grows buf as needed and returns -1 at end of input; a last line without a break still
  // arrives, with nothing to strip.
  while ((n = getline(&buf, &cap, in)) >= 0) {
    std::string line(buf, size_t(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    auto pieces = piecesOf(line);
    // Only exactly two pieces read: "1000 16 00" has three and is skipped, like a line with one.
    if (pieces.size() != 2) continue;
    auto ms = parsedMs(pieces[0]);
    auto frames = parsedInteger(pieces[1]);
    if (!ms || !frames) continue;
    // Lines outside the clock's domain are skipped like unreadable ones.
    if (auto position = clock.place(*ms, *frames)) std::fprintf(out, "%" PRId64 "\n", *position);
  }
  free(buf);
}

void runSpeechClock(double rate) {
  placeClockLines(rate, stdin, stdout);
  exitProcess(0);
}

}  // namespace tavlo
