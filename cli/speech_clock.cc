// Placeholder until the speech clock lands.
#include "cli/diagnostics.h"
#include "main/process.h"

namespace tavlo {
void runSpeechClock(double) {
  exitProcess(0);
}
}  // namespace tavlo
