// Placeholder until the track writer lands.
#include "cli/diagnostics.h"
#include "main/process.h"

namespace tavlo {
void runWriterProbe() {
  fail("writer-probe could not open writer");
}
}  // namespace tavlo
