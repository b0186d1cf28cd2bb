// An AAC decoder: FFmpeg's, from an LGPL build of that decoder alone (see
// platform/media/aacdec/), in a shared library of its own that exports only
// this class. Outputs planar float at the stream's own rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavlo {

class __attribute__((visibility("default"))) AacDecoder {
 public:
  // `config` is the stream's AudioSpecificConfig; empty when every packet
  // starts with its own ADTS header. Nothing, with `error` set, when the
  // decoder refuses it.
  static std::unique_ptr<AacDecoder> make(const std::vector<uint8_t>& config, std::string* error);
  ~AacDecoder();
  AacDecoder(const AacDecoder&) = delete;
  AacDecoder& operator=(const AacDecoder&) = delete;

  // Decodes one access unit: the samples per channel it gave (0 for none),
  // or -1 when it is damaged.
  int decode(const uint8_t* data, size_t size);
  // The last decoded frame's rate, channels and samples of channel `c`.
  int rate() const { return rate_; }
  int channels() const { return int(planes_.size()); }
  const float* channel(int c) const { return planes_[size_t(c)].data(); }

  struct Impl;

 private:
  AacDecoder() = default;
  std::unique_ptr<Impl> impl_;
  int rate_ = 0;
  std::vector<std::vector<float>> planes_;
};

}  // namespace tavlo
