/*
 * Parses the event stream incrementally: feed appends bytes to buffer_, and parse moves complete
 * events into ready_, which next hands out in order. A pcm line is held in pendingPcm_ until its 4
 * * n payload bytes arrive. offset_ counts the bytes consumed, so the first error can name the
 * byte where it happened.
 */
#include "tests/support/protocol.h"

#include <bit>
#include <cstring>

namespace tavlo::test {

void ProtocolReader::failWith(const std::string& why) {
  // Only the first error is kept; later calls leave it unchanged.
  if (error_.empty()) error_ = "byte " + std::to_string(offset_) + ": " + why;
}

bool ProtocolReader::feed(std::string_view bytes) {
  // A failed stream takes no more bytes.
  if (!ok()) return false;
  buffer_.append(bytes);
  parse();
  return ok();
}

void ProtocolReader::parse() {
  for (;;) {
    if (!ok()) return;
    if (pendingPcm_) {
      size_t n = pendingPcm_->json["n"].get<size_t>();
      // n = 160 needs 640 bytes; with fewer, the event stays pending until a later feed.
      if (buffer_.size() < 4 * n) return;
      auto& samples = pendingPcm_->samples;
      samples.resize(n);
      // The payload bytes are copied as they are, which is correct only on a little-endian host.
      static_assert(std::endian::native == std::endian::little);
      std::memcpy(samples.data(), buffer_.data(), 4 * n);
      buffer_.erase(0, 4 * n);
      offset_ += 4 * n;
      ready_.push_back(std::move(*pendingPcm_));
      pendingPcm_.reset();
      continue;
    }
    size_t eol = buffer_.find('\n');
    if (eol == std::string::npos) {
      // A partial line is checked early, so bytes that cannot start an event fail before any
      // newline arrives.
      if (!buffer_.empty() && buffer_[0] != '{') failWith("an event must start with '{'");
      return;
    }
    std::string line = buffer_.substr(0, eol);
    nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return failWith("not a JSON object: " + line);
    // The sender writes compact JSON with sorted keys: anything else (white
    // space, a carriage return, unsorted keys) is a malformed byte.
    if (json.dump() != line) return failWith("not compact sorted JSON: " + line);
    // t must be a string; type() and the pcm check below rely on it.
    if (!json.contains("t") || !json["t"].is_string()) return failWith("no \"t\": " + line);
    buffer_.erase(0, eol + 1);
    offset_ += eol + 1;
    HostEvent event{json, {}};
    if (json["t"] == "pcm") {
      auto& n = json["n"];
      auto& ms = json["ms"];
      auto& track = json["track"];
      if (!n.is_number_integer() || n.get<int64_t>() < 1)
        return failWith("pcm needs an integer n >= 1: " + line);
      if (!ms.is_number_integer()) return failWith("pcm needs an integer ms: " + line);
      if (!track.is_string() || (track != "me" && track != "them"))
        return failWith("pcm needs track me or them: " + line);
      // With t, n, ms and track present, a size of 4 leaves room for no other key.
      if (json.size() != 4) return failWith("pcm has other keys: " + line);
      // The pcm event waits here; the next pass of the loop reads its payload.
      pendingPcm_ = std::move(event);
      continue;
    }
    ready_.push_back(std::move(event));
  }
}

std::optional<HostEvent> ProtocolReader::next() {
  if (readyAt_ >= ready_.size()) return std::nullopt;
  HostEvent e = std::move(ready_[readyAt_++]);
  // Once every event is taken the vector is reset, so it does not grow across a long stream.
  if (readyAt_ == ready_.size()) {
    ready_.clear();
    readyAt_ = 0;
  }
  return e;
}

std::optional<std::vector<HostEvent>> parseEvents(std::string_view bytes, std::string* error) {
  ProtocolReader reader;
  reader.feed(bytes);
  if (!reader.ok()) {
    if (error) *error = reader.error();
    return std::nullopt;
  }
  // A stream that ends in a partial line or a short payload counts as malformed.
  if (!reader.atBoundary()) {
    if (error) *error = "the stream ends inside an event";
    return std::nullopt;
  }
  std::vector<HostEvent> events;
  while (auto e = reader.next()) events.push_back(std::move(*e));
  return events;
}

std::vector<std::string> warnCodes(const std::vector<HostEvent>& events) {
  std::vector<std::string> codes;
  for (auto& e : events)
    if (e.type() == "warn") codes.push_back(e.json["code"]);
  return codes;
}

}  // namespace tavlo::test
