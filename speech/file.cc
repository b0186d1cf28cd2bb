// TEMPORARY: file transcription lands with the audio file reader.
#include "speech/commands.h"

namespace tavlo {
void transcribeFile(const std::string&, const std::string&) {}
}  // namespace tavlo
