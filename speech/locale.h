// Matching a requested locale (en-US, en_us, en) against the locales the
// speech framework offers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/speech.h"

namespace tavlo {

// The best locale of `in` for `requested`: the same identifier in any letter
// case, else the same language and region, else the same language; ties go
// to the identifier that sorts first. Nothing for another language.
std::optional<Locale> speechLocale(const std::string& requested, const std::vector<Locale>& in);

// BCP-47 identifiers, sorted.
std::vector<std::string> localeIds(const std::vector<Locale>& locales);

}  // namespace tavlo
