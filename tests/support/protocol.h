// The host's side of the event protocol, for tests: one JSON object per
// line, in compact form with sorted keys, and after a `pcm` line exactly
// 4 * n bytes of little-endian float32 samples. Any byte that breaks these
// rules fails the stream.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::test {

struct HostEvent {
  nlohmann::json json;
  std::vector<float> samples;  // the payload of a pcm event

  std::string type() const { return json.value("t", ""); }
};

// The codes of the warn events, in order.
std::vector<std::string> warnCodes(const std::vector<HostEvent>& events);

// Reads a stream that arrives in pieces.
class ProtocolReader {
 public:
  // Adds bytes; false once the stream is malformed.
  bool feed(std::string_view bytes);
  // The next complete event, if any.
  std::optional<HostEvent> next();
  // False once a malformed byte was seen; error() says where.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // True when every byte fed so far belongs to complete events.
  bool atBoundary() const { return buffer_.empty() && !pendingPcm_; }

 private:
  void parse();
  void failWith(const std::string& why);

  std::string buffer_;
  std::vector<HostEvent> ready_;
  size_t readyAt_ = 0;
  std::optional<HostEvent> pendingPcm_;  // a pcm line waiting for its payload
  size_t offset_ = 0;                    // bytes consumed before buffer_
  std::string error_;
};

// Every event of a whole stream; nothing, with `error` set, when the stream
// is malformed or ends inside an event.
std::optional<std::vector<HostEvent>> parseEvents(std::string_view bytes,
                                                  std::string* error = nullptr);

}  // namespace tavlo::test
