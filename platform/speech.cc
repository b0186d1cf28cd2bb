/*
 * Parses locale identifiers into language, script, region and variant subtags and rebuilds the
 * hyphenated form, and implements two blocking queues guarded by a mutex and a condition variable.
 * InputStream passes AnalyzerInput items from yield() to next() until finish(). ResultStream does
 * the same for transcript results, ending through end() or fail() and waking waiting readers on
 * cancel().
 */
#include "platform/speech.h"

#include <algorithm>
#include <cctype>

namespace tavlo {
namespace {

// False for an empty string; each char is cast to unsigned char so bytes above 127 stay in the
// range the ctype functions accept.
bool allOf(const std::string& s, int (*pred)(int)) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [pred](char c) { return pred((unsigned char)c) != 0; });
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper((unsigned char)c));
  return s;
}

}  // namespace

std::string Locale::bcp47() const {
  if (language.empty()) return "";
  std::string id = language;
  if (!script.empty()) id += "-" + script;
  if (!region.empty()) id += "-" + region;
  for (const auto& v : variants) id += "-" + v;
  return id;
}

Locale localeOf(const std::string& identifier) {
  // POSIX names carry a charset or modifier: en_US.UTF-8, de_DE@euro.
  std::string id = identifier.substr(0, identifier.find_first_of(".@"));
  std::vector<std::string> tags;
  size_t at = 0;
  for (;;) {
    size_t end = id.find_first_of("-_", at);
    tags.push_back(id.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  Locale locale;
  const std::string& first = tags[0];
  // The first subtag must be 2 to 3 or 5 to 8 letters, otherwise an empty Locale is returned; an
  // empty identifier ends here too.
  if (!allOf(first, isalpha) || first.size() < 2 || first.size() > 8 || first.size() == 4)
    return locale;
  locale.language = lower(first);
  // Order is kept: a script is taken only before a region, a region only before any variant, and
  // subtags that fit no slot are skipped. Example: "zh_hant_tw.UTF-8" gives zh, Hant and TW, so
  // bcp47() yields "zh-Hant-TW".
  for (size_t i = 1; i < tags.size(); ++i) {
    const std::string& t = tags[i];
    if (t.size() == 4 && allOf(t, isalpha) && locale.script.empty() && locale.region.empty()) {
      locale.script = upper(t.substr(0, 1)) + lower(t.substr(1));
    } else if (((t.size() == 2 && allOf(t, isalpha)) || (t.size() == 3 && allOf(t, isdigit))) &&
               locale.region.empty() && locale.variants.empty()) {
      locale.region = upper(t);
    } else if (allOf(t, isalnum) && ((t.size() >= 5 && t.size() <= 8) ||
                                     (t.size() == 4 && std::isdigit((unsigned char)t[0])))) {
      locale.variants.push_back(lower(t));
    }
  }
  return locale;
}

std::string TranscriptResult::text() const {
  std::string all;
  for (const auto& run : runs) all += run.text;
  return all;
}

void InputStream::yield(AnalyzerInput input) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Items yielded after finish() are dropped.
    if (finished_) return;
    items_.push_back(std::move(input));
  }
  cv_.notify_one();
}

void InputStream::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

std::optional<AnalyzerInput> InputStream::next() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || finished_; });
  // After finish(), queued items are still returned before the empty result.
  if (items_.empty()) return std::nullopt;
  AnalyzerInput input = std::move(items_.front());
  items_.pop_front();
  return input;
}

void ResultStream::deliver(TranscriptResult result) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    items_.push_back(std::move(result));
  }
  cv_.notify_all();
}

void ResultStream::end() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void ResultStream::fail(std::string error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first ending keeps an error; a fail() after end() or fail() is ignored.
    if (ended_) return;
    ended_ = true;
    error_ = std::move(error);
  }
  cv_.notify_all();
}

void ResultStream::cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

ResultStream::Next ResultStream::next() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || ended_ || cancelled_; });
  Next n;
  if (!items_.empty()) {
    n.result = std::move(items_.front());
    items_.pop_front();
  } else {
    // Reached after end(), fail() or cancel() with nothing queued; error_ is empty unless fail()
    // ended the stream.
    n.error = error_;
  }
  return n;
}

}  // namespace tavlo
