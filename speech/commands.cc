// speech-locales and speech-install: the model inventory, one JSON line each.
#include "speech/commands.h"

#include <algorithm>

#include "base/channel.h"
#include "platform/speech.h"
#include "speech/locale.h"

namespace tavlo {
namespace {

// Each answer is one JSON object and a newline, written in a single writeAll call.
void writeLine(const Event& answer) {
  writeAll(answer.dump() + "\n");
}

// Locales are matched by comparing their bcp47() strings, not the Locale values themselves.
bool hasLocale(const std::vector<Locale>& locales, const Locale& locale) {
  return std::any_of(locales.begin(), locales.end(),
                     [&](const Locale& l) { return l.bcp47() == locale.bcp47(); });
}

}  // namespace

bool speechAvailable() {
  return speechFramework() != nullptr;
}

void printSpeechLocales() {
  SpeechFramework* speech = speechFramework();
  writeLine({{"available", true},
             {"supported", localeIds(speech->supportedLocales())},
             {"installed", localeIds(speech->installedLocales())}});
}

// Answers installed false when no locale was given or none of the supported ones matches.
// Otherwise it downloads only when the locale is not yet installed, reserves it either way, and
// reports a fresh installedLocales() lookup.
void installSpeechLocale(const std::optional<std::string>& requested) {
  const Event no = {{"installed", false}};
  SpeechFramework* speech = speechFramework();
  if (!requested) return writeLine(no);
  auto locale = speechLocale(*requested, speech->supportedLocales());
  if (!locale) return writeLine(no);
  auto module = speech->transcriber(*locale);
  // Failures are absorbed: the answer is what is installed at the end.
  std::string ignored;
  if (!hasLocale(speech->installedLocales(), *locale)) {
    if (auto request = speech->installationRequest(*module, ignored))
      request->downloadAndInstall(ignored);
  }
  speech->reserve(*locale, ignored);
  writeLine({{"installed", hasLocale(speech->installedLocales(), *locale)}});
}

}  // namespace tavlo
