// Placeholder until the directory tools land.
#include "dirtools/commands.h"
#include "main/process.h"

namespace tavlo {
int32_t joinParts(const std::filesystem::path&) {
  return 1;
}
void inspectAudio(const std::filesystem::path&) {
  fail("inspect: not built yet");
}
void compactAudio(const std::filesystem::path&, const std::filesystem::path&) {
  fail("compact: not built yet");
}
}  // namespace tavlo
