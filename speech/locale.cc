/*
 * Picks which offered locale serves a requested one, by identifier ignoring case, then by language
 * and region, then by language alone, and lists locale identifiers sorted.
 */
#include "speech/locale.h"

#include <algorithm>
#include <cctype>

namespace tavlo {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

}  // namespace

std::optional<Locale> speechLocale(const std::string& requested, const std::vector<Locale>& in) {
  Locale wanted = localeOf(requested);
  std::vector<Locale> sorted = in;
  // A stable sort by identifier makes every later scan return the first-sorting match: en-IN
  // against en-US, en-GB and en-AU gives en-AU.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Locale& a, const Locale& b) { return a.bcp47() < b.bcp47(); });
  std::string id = lower(wanted.bcp47());
  for (const auto& l : sorted)
    if (!id.empty() && lower(l.bcp47()) == id) return l;
  // A request with no language, such as an empty one, matches nothing further.
  if (wanted.language.empty()) return std::nullopt;
  if (!wanted.region.empty()) {
    for (const auto& l : sorted)
      if (l.language == wanted.language && l.region == wanted.region) return l;
  }
  for (const auto& l : sorted)
    if (l.language == wanted.language) return l;
  return std::nullopt;
}

std::vector<std::string> localeIds(const std::vector<Locale>& locales) {
  std::vector<std::string> ids;
  for (const auto& l : locales) ids.push_back(l.bcp47());
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace tavlo
