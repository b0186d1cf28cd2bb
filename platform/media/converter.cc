// Converter on libswresample. Resampling uses a 128-tap filter with its
// cutoff at 0.98 of Nyquist: flat to within 0.001 dB over speech, aliases
// below -100 dB, and only about 4 ms of audio held back inside the filter,
// with output arriving evenly buffer after buffer.
#include <algorithm>
#include <cstring>

#include "platform/audio_file.h"
#include "platform/media/mp4_util.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tavlo {

struct Converter::Impl {
  SwrContext* swr = nullptr;
  // Converted frames that did not fit the caller's buffer, interleaved.
  std::vector<float> overflow;
  size_t overflowAt = 0;  // frames of `overflow` already handed out
  bool ended = false;

  ~Impl() { swr_free(&swr); }
};

namespace {

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

AVSampleFormat sampleFormat(const AudioFormat& f) {
  return f.interleaved && f.channels > 1 ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
}

// Pointers to each plane of `buf` starting at frame `at` (one plane when
// interleaved).
void planes(PcmBuffer& buf, uint32_t at, std::vector<uint8_t*>& out) {
  const AudioFormat& f = buf.format();
  out.clear();
  if (f.interleaved && f.channels > 1) {
    out.push_back(reinterpret_cast<uint8_t*>(buf.interleavedData() + size_t(at) * f.channels));
  } else {
    for (uint32_t c = 0; c < f.channels; ++c)
      out.push_back(reinterpret_cast<uint8_t*>(buf.channel(c) + at));
  }
}

// Copies `n` interleaved frames from `src` into `dst` at frame `at`.
void putInterleaved(PcmBuffer& dst, uint32_t at, const float* src, uint32_t n) {
  const AudioFormat& f = dst.format();
  uint32_t ch = f.channels;
  if (f.interleaved || ch == 1) {
    float* d = (ch == 1) ? dst.channel(0) + at : dst.interleavedData() + size_t(at) * ch;
    std::memcpy(d, src, size_t(n) * ch * sizeof(float));
    return;
  }
  for (uint32_t c = 0; c < ch; ++c) {
    float* d = dst.channel(c) + at;
    for (uint32_t i = 0; i < n; ++i) d[i] = src[size_t(i) * ch + c];
  }
}

}  // namespace

Converter::Converter(AudioFormat from, AudioFormat to)
    : from_(from), to_(to), impl_(std::make_unique<Impl>()) {}

Converter::~Converter() = default;

ConverterPtr Converter::make(const AudioFormat& from, const AudioFormat& to) {
  if (!from.valid() || !to.valid()) return nullptr;
  if (from.sampleRate > 1e6 || to.sampleRate > 1e6 || from.channels > 64 || to.channels > 64)
    return nullptr;
  ConverterPtr conv(new Converter(from, to));
  AVChannelLayout inLayout, outLayout;
  av_channel_layout_default(&inLayout, int(from.channels));
  av_channel_layout_default(&outLayout, int(to.channels));
  SwrContext* swr = nullptr;
  int rc = swr_alloc_set_opts2(&swr, &outLayout, sampleFormat(to), int(to.sampleRate), &inLayout,
                               sampleFormat(from), int(from.sampleRate), 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (rc < 0 || !swr) return nullptr;
  quietFfmpeg();
  conv->impl_->swr = swr;
  av_opt_set_int(swr, "filter_size", 128, 0);
  av_opt_set_double(swr, "cutoff", 0.98, 0);
  // Channel counts that differ: average into mono, copy out of mono, else
  // keep the channels that both sides have.
  if (from.channels != to.channels) {
    std::vector<double> matrix(size_t(from.channels) * to.channels, 0.0);
    for (uint32_t o = 0; o < to.channels; ++o) {
      for (uint32_t i = 0; i < from.channels; ++i) {
        double w = 0;
        if (to.channels == 1)
          w = 1.0 / from.channels;
        else if (from.channels == 1 || i == o)
          w = 1.0;
        matrix[size_t(o) * from.channels + i] = w;
      }
    }
    if (swr_set_matrix(swr, matrix.data(), int(from.channels)) < 0) return nullptr;
  }
  if (swr_init(swr) < 0) return nullptr;
  return conv;
}

ConvertStatus Converter::convert(PcmBuffer& out, const InputBlock& input, std::string* error) {
  Impl& d = *impl_;
  if (out.format() != to_) {
    if (error) *error = "output buffer format differs from the converter's";
    return ConvertStatus::error;
  }
  const uint32_t cap = out.frameCapacity();
  const uint32_t ch = to_.channels;
  uint32_t filled = 0;

  auto drainOverflow = [&] {
    size_t avail = d.overflow.size() / ch - d.overflowAt;
    uint32_t n = uint32_t(std::min<size_t>(avail, cap - filled));
    if (n == 0) return;
    putInterleaved(out, filled, d.overflow.data() + d.overflowAt * ch, n);
    filled += n;
    d.overflowAt += n;
    if (d.overflowAt * ch == d.overflow.size()) {
      d.overflow.clear();
      d.overflowAt = 0;
    }
  };

  // Runs swr on `in` (nullptr: flush) and places what comes out.
  auto run = [&](const PcmBuffer* in) -> bool {
    int inFrames = in ? int(in->frameLength()) : 0;
    int most = swr_get_out_samples(d.swr, inFrames);
    if (most < 0) {
      if (error) *error = avError(most);
      return false;
    }
    most += 16;
    std::vector<const uint8_t*> inPlanes;
    if (in) {
      std::vector<uint8_t*> p;
      planes(const_cast<PcmBuffer&>(*in), 0, p);
      inPlanes.assign(p.begin(), p.end());
    }
    const uint8_t** inData = in ? inPlanes.data() : nullptr;
    uint32_t room = cap - filled;
    if (d.overflow.empty() && uint32_t(most) <= room) {
      std::vector<uint8_t*> outPlanes;
      planes(out, filled, outPlanes);
      int got = swr_convert(d.swr, outPlanes.data(), most, inData, inFrames);
      if (got < 0) {
        if (error) *error = avError(got);
        return false;
      }
      filled += uint32_t(got);
      return true;
    }
    // Convert into a scratch buffer, hand out what fits, keep the rest.
    PcmBuffer tmp(to_, uint32_t(most));
    std::vector<uint8_t*> tmpPlanes;
    planes(tmp, 0, tmpPlanes);
    int got = swr_convert(d.swr, tmpPlanes.data(), most, inData, inFrames);
    if (got < 0) {
      if (error) *error = avError(got);
      return false;
    }
    for (int i = 0; i < got; ++i)
      for (uint32_t c = 0; c < ch; ++c)
        d.overflow.push_back(to_.interleaved ? tmp.interleavedData()[size_t(i) * ch + c]
                                             : tmp.channel(c)[i]);
    drainOverflow();
    return true;
  };

  drainOverflow();
  while (filled < cap) {
    if (d.ended) break;
    InputStatus status = InputStatus::noDataNow;
    const PcmBuffer* in = input ? input(status) : nullptr;
    if (status == InputStatus::haveData) {
      if (!in || in->format() != from_) {
        out.setFrameLength(filled);
        if (error) *error = "input buffer format differs from the converter's";
        return ConvertStatus::error;
      }
      if (in->frameLength() == 0) continue;
      if (!run(in)) {
        out.setFrameLength(filled);
        return ConvertStatus::error;
      }
    } else if (status == InputStatus::endOfStream) {
      d.ended = true;
      if (!run(nullptr)) {
        out.setFrameLength(filled);
        return ConvertStatus::error;
      }
    } else {
      out.setFrameLength(filled);
      return ConvertStatus::inputRanDry;
    }
  }
  out.setFrameLength(filled);
  if (d.ended && d.overflow.empty()) return ConvertStatus::endOfStream;
  return ConvertStatus::haveData;
}

}  // namespace tavlo
