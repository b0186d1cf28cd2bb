// The parts of the audio file services that need no codec: times, sample
// buffers, and the allocator setting for long files.
#include "platform/audio_file.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cmath>
#include <cstring>
#include <limits>

namespace tavlo {

void returnLargeAllocations() {
#ifdef __GLIBC__
  // glibc's initial threshold; setting it turns off its dynamic raising.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

double MediaTime::seconds() const {
  if (!valid()) return std::numeric_limits<double>::quiet_NaN();
  return double(value) / double(timescale);
}

SampleBufferPtr SampleBuffer::make(AudioFormat format, int64_t samples, MediaTime frameDuration,
                                   MediaTime pts) {
  // Frame counts above UINT32_MAX are refused because attach and copyPcm cast them to uint32_t;
  // zero frames are allowed here but attach refuses them.
  if (!format.valid() || samples < 0 || samples > int64_t(UINT32_MAX)) return nullptr;
  return std::make_shared<SampleBuffer>(format, samples, frameDuration, pts);
}

bool SampleBuffer::attach(const PcmBuffer& data) {
  // Extra frames in `data` are ignored; only the first samples_ are copied.
  if (data.format() != format_ || int64_t(data.frameLength()) < samples_) return false;
  if (samples_ == 0) return false;
  auto copy = PcmBuffer::make(format_, uint32_t(samples_));
  if (!copy) return false;
  uint32_t n = uint32_t(samples_);
  // Interleaved or mono data lies in one contiguous block; planar data is copied channel by
  // channel.
  if (format_.interleaved || format_.channels == 1) {
    std::memcpy(copy->interleavedData(), data.interleavedData(),
                size_t(n) * format_.channels * sizeof(float));
  } else {
    for (uint32_t c = 0; c < format_.channels; ++c)
      std::memcpy(copy->channel(c), data.channel(c), size_t(n) * sizeof(float));
  }
  copy->setFrameLength(n);
  // data_ is replaced only after a full copy, so a failed attach leaves the earlier data in place.
  data_ = std::move(copy);
  return true;
}

bool SampleBuffer::copyPcm(PcmBuffer& into) const {
  if (!data_) return false;
  const AudioFormat& to = into.format();
  // Only the channel count and capacity are checked; the rate and layout of `into` may differ from
  // the buffer's.
  if (to.channels != format_.channels || int64_t(into.frameCapacity()) < samples_) return false;
  uint32_t n = uint32_t(samples_);
  uint32_t ch = format_.channels;
  // When both sides are contiguous, one memcpy suffices; otherwise each sample moves alone,
  // interleaved positions being frame times channels plus channel, e.g. frame 3, channel 1 of
  // stereo at index 7.
  if ((format_.interleaved || ch == 1) && (to.interleaved || ch == 1)) {
    std::memcpy(into.interleavedData(), data_->interleavedData(), size_t(n) * ch * sizeof(float));
    into.setFrameLength(n);
    return true;
  }
  for (uint32_t c = 0; c < ch; ++c) {
    for (uint32_t i = 0; i < n; ++i) {
      float v = (format_.interleaved || ch == 1) ? data_->interleavedData()[size_t(i) * ch + c]
                                                 : data_->channel(c)[i];
      if (to.interleaved || ch == 1)
        into.interleavedData()[size_t(i) * ch + c] = v;
      else
        into.channel(c)[i] = v;
    }
  }
  into.setFrameLength(n);
  return true;
}

}  // namespace tavlo
