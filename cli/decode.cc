// Placeholder until the track writer lands.
#include "cli/diagnostics.h"
#include "main/process.h"

namespace tavlo {
void runDecode(const std::string& file) {
  fail("can't read " + file);
}
}  // namespace tavlo
