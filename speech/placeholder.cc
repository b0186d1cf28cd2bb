// Placeholder until the transcriber lands: this build has no speech backend.
#include "speech/commands.h"

namespace tavlo {
bool speechAvailable() {
  return false;
}
void transcribeFile(const std::string&, const std::string&) {}
void printSpeechLocales() {}
void installSpeechLocale(const std::optional<std::string>&) {}
}  // namespace tavlo
