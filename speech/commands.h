// The speech commands run by the entry: file transcription and the model
// inventory. Each runs as an independent task; the entry waits for it.
#pragma once

#include <optional>
#include <string>

#include "base/process.h"

namespace tavlo {

// True when an on-device transcriber backend is available in this build.
bool speechAvailable();
// speech-file LOCALE FILE: `speech` events for a whole file. Returns what the
// process ends with.
Outcome transcribeFile(Process& process, const std::string& locale, const std::string& path);
// speech-locales: prints the supported and installed locales.
void printSpeechLocales();
// speech-install LOCALE: installs the model of a locale if it can.
void installSpeechLocale(const std::optional<std::string>& locale);

}  // namespace tavlo
