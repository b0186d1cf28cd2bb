// PCM formats and buffers: 32-bit float samples, one or more channels.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tavlo {

// A PCM format of 32-bit float samples. Planar (non-interleaved) unless
// `interleaved` is set.
struct AudioFormat {
  double sampleRate = 0;
  uint32_t channels = 0;
  bool interleaved = false;

  bool operator==(const AudioFormat&) const = default;
  bool valid() const { return sampleRate > 0 && channels > 0; }
};

// A buffer of float samples in one AudioFormat. Holds `frameCapacity` frames,
// of which the first `frameLength` are valid.
class PcmBuffer {
 public:
  PcmBuffer(AudioFormat format, uint32_t frameCapacity)
      : format_(format),
        capacity_(frameCapacity),
        data_(size_t(frameCapacity) * (format.channels ? format.channels : 1), 0.0f) {}

  // Returns nothing for an invalid format or a zero capacity.
  static std::shared_ptr<PcmBuffer> make(AudioFormat format, uint32_t frameCapacity) {
    if (!format.valid() || frameCapacity == 0) return nullptr;
    return std::make_shared<PcmBuffer>(format, frameCapacity);
  }

  const AudioFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return capacity_; }
  uint32_t frameLength() const { return length_; }
  void setFrameLength(uint32_t n) { length_ = n < capacity_ ? n : capacity_; }

  // Planar access: samples of channel `ch` (frameCapacity of them).
  float* channel(uint32_t ch) { return data_.data() + size_t(ch) * capacity_; }
  const float* channel(uint32_t ch) const { return data_.data() + size_t(ch) * capacity_; }
  // Interleaved access: all samples, frame after frame.
  float* interleavedData() { return data_.data(); }
  const float* interleavedData() const { return data_.data(); }

 private:
  AudioFormat format_;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
  std::vector<float> data_;
};

using PcmBufferPtr = std::shared_ptr<PcmBuffer>;

}  // namespace tavlo
