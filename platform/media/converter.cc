// Converter on libswresample. Resampling uses a 128-tap filter with its
// cutoff at 0.98 of Nyquist: flat to within 0.001 dB over speech, aliases
// below -100 dB, and only about 4 ms of audio held back inside the filter,
// with output arriving evenly buffer after buffer. A rate factor other than 1
// is libswresample's compensation, which stretches the filter's step.
// Offline converters resample with libsoxr instead (high quality): cheaper,
// flat to 0.01 dB up to 0.91 of the lower Nyquist and aliasing far below
// -100 dB, but holding back tens of milliseconds and delivering them in
// bursts.
#include <soxr.h>

#include <algorithm>
#include <cmath>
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

// Compensation is armed for this many output frames (6 hours at 48 kHz) and
// armed again long before it runs out.
constexpr int kCompensationFrames = 1 << 30;
constexpr int64_t kRearmFrames = int64_t(1) << 29;
// Input frames a converter between equal rates keeps, to start resampling
// with its filter already full: more than twice the filter's length.
constexpr size_t kHistoryFrames = 512;

struct Converter::Impl {
  SwrContext* swr = nullptr;
  // Offline: the rate change, after swr, if any, has mixed the channels at
  // the input rate into interleaved samples of the output's channels.
  soxr_t soxr = nullptr;
  std::vector<float> mixed;  // swr's output for soxr
  std::vector<float> burst;  // soxr's output
  // Converted frames that did not fit the caller's buffer, interleaved.
  std::vector<float> overflow;
  size_t overflowAt = 0;  // frames of `overflow` already handed out
  bool ended = false;

  bool resampling = false;     // false: equal rates, samples pass through
  std::vector<float> history;  // the last input frames, interleaved, while not resampling
  double factor = 1;
  int delta = 0;           // the compensation armed, per kCompensationFrames
  bool armed = true;       // false while `delta` waits for the history's output
  int64_t sinceArmed = 0;  // output frames since it was armed
  int64_t discard = 0;     // output frames still to drop: the history's

  ~Impl() {
    swr_free(&swr);
    if (soxr) soxr_delete(soxr);
  }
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

// An initialised context from `from` to `to`; `resample` forces the
// resampler on between equal rates. Nothing on failure.
SwrContext* newContext(const AudioFormat& from, const AudioFormat& to, bool resample,
                       AVSampleFormat toFormat) {
  AVChannelLayout inLayout, outLayout;
  av_channel_layout_default(&inLayout, int(from.channels));
  av_channel_layout_default(&outLayout, int(to.channels));
  SwrContext* swr = nullptr;
  int rc = swr_alloc_set_opts2(&swr, &outLayout, toFormat, int(to.sampleRate), &inLayout,
                               sampleFormat(from), int(from.sampleRate), 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (rc < 0 || !swr) return nullptr;
  quietFfmpeg();
  av_opt_set_int(swr, "filter_size", 128, 0);
  av_opt_set_double(swr, "cutoff", 0.98, 0);
  if (resample) av_opt_set_int(swr, "flags", SWR_FLAG_RESAMPLE, 0);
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
    if (swr_set_matrix(swr, matrix.data(), int(from.channels)) < 0) {
      swr_free(&swr);
      return nullptr;
    }
  }
  if (swr_init(swr) < 0) {
    swr_free(&swr);
    return nullptr;
  }
  return swr;
}

SwrContext* newContext(const AudioFormat& from, const AudioFormat& to, bool resample) {
  return newContext(from, to, resample, sampleFormat(to));
}

// Keeps the last kHistoryFrames input frames of `in` (interleaved) in
// `history`.
void remember(std::vector<float>& history, const PcmBuffer& in) {
  const AudioFormat& f = in.format();
  const uint32_t ch = f.channels;
  const uint32_t n = in.frameLength();
  const uint32_t take = uint32_t(std::min<size_t>(n, kHistoryFrames));
  size_t keep = std::min(history.size() / ch, kHistoryFrames - take);
  history.erase(history.begin(), history.end() - long(keep * ch));
  auto& buf = const_cast<PcmBuffer&>(in);
  for (uint32_t i = n - take; i < n; ++i)
    for (uint32_t c = 0; c < ch; ++c)
      history.push_back(f.interleaved && ch > 1 ? buf.interleavedData()[size_t(i) * ch + c]
                                                : buf.channel(c)[i]);
}

}  // namespace

Converter::Converter(AudioFormat from, AudioFormat to)
    : from_(from), to_(to), impl_(std::make_unique<Impl>()) {}

Converter::~Converter() = default;

ConverterPtr Converter::make(const AudioFormat& from, const AudioFormat& to, Resampling use) {
  if (!from.valid() || !to.valid()) return nullptr;
  if (from.sampleRate > 1e6 || to.sampleRate > 1e6 || from.channels > 64 || to.channels > 64)
    return nullptr;
  ConverterPtr conv(new Converter(from, to));
  if (use == Resampling::offline && from.sampleRate != to.sampleRate) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // no threads of its own
    conv->impl_->soxr =
        soxr_create(from.sampleRate, to.sampleRate, to.channels, &err, &io, &quality, &runtime);
    if (err || !conv->impl_->soxr) return nullptr;
    // A mono input goes to soxr as it is; anything else is mixed first, at
    // the input rate, into what soxr takes.
    if (from.channels == 1 && to.channels == 1) return conv;
    AudioFormat mix{from.sampleRate, to.channels, true};
    conv->impl_->swr = newContext(from, mix, false, AV_SAMPLE_FMT_FLT);
    return conv->impl_->swr ? conv : nullptr;
  }
  conv->impl_->swr = newContext(from, to, false);
  if (!conv->impl_->swr) return nullptr;
  conv->impl_->resampling = from.sampleRate != to.sampleRate;
  return conv;
}

double Converter::rateFactor() const {
  return impl_->factor;
}

double Converter::heldFrames() const {
  const Impl& d = *impl_;
  double owed = d.soxr ? soxr_delay(d.soxr) : double(swr_get_delay(d.swr, int64_t(to_.sampleRate)));
  owed += double(d.overflow.size() / to_.channels - d.overflowAt);
  return owed - double(d.discard);
}

bool Converter::setRateFactor(double factor) {
  Impl& d = *impl_;
  if (!(factor > 0.9 && factor < 1.1)) return false;
  if (factor == d.factor) return true;
  if (d.soxr) return false;  // offline converters keep their ratio
  if (!d.resampling) {
    // Between equal rates samples have passed through untouched so far.
    // A resampler primed with the last input takes over where they end:
    // what it makes of the history is dropped.
    SwrContext* swr = newContext(from_, to_, true);
    if (!swr) return false;
    const uint32_t ch = from_.channels;
    const uint32_t frames = uint32_t(d.history.size() / ch);
    int got = 0;
    if (frames > 0) {
      PcmBuffer past(from_, frames);
      past.setFrameLength(frames);
      std::vector<uint8_t*> p;
      planes(past, 0, p);
      for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < ch; ++c) {
          float v = d.history[size_t(i) * ch + c];
          if (from_.interleaved && ch > 1)
            past.interleavedData()[size_t(i) * ch + c] = v;
          else
            past.channel(c)[i] = v;
        }
      PcmBuffer scratch(to_, frames + 16);
      std::vector<uint8_t*> o;
      planes(scratch, 0, o);
      std::vector<const uint8_t*> in(p.begin(), p.end());
      got = swr_convert(swr, o.data(), int(frames + 16), in.data(), int(frames));
      if (got < 0) {
        swr_free(&swr);
        return false;
      }
    }
    swr_free(&d.swr);
    d.swr = swr;
    d.discard = int64_t(frames) - got;
    d.resampling = true;
    d.history.clear();
    d.history.shrink_to_fit();
  }
  int delta = int(std::llround(double(kCompensationFrames) * (1.0 - 1.0 / factor)));
  // Armed now, the step applies from the next frame the resampler makes;
  // while the history's last frames are still to come, it waits for them.
  if (d.discard == 0 && swr_set_compensation(d.swr, delta, kCompensationFrames) < 0) return false;
  d.delta = delta;
  d.armed = d.discard == 0;
  d.sinceArmed = 0;
  d.factor = factor;
  return true;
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

  // Hands out `n` interleaved frames: what fits into `out`, the rest kept.
  auto place = [&](const float* frames, size_t n) {
    if (d.overflow.empty()) {
      uint32_t now = uint32_t(std::min<size_t>(n, cap - filled));
      putInterleaved(out, filled, frames, now);
      filled += now;
      frames += size_t(now) * ch;
      n -= now;
    }
    d.overflow.insert(d.overflow.end(), frames, frames + n * ch);
  };

  // Offline: runs `in` (nullptr: flush) through swr's mix, if any, and soxr.
  auto resampled = [&](const PcmBuffer* in) -> bool {
    // A null input ends the stream for soxr: no input now is an empty one.
    static const float kNothing = 0;
    const float* src = &kNothing;
    size_t n = 0;
    if (in && !d.swr) {
      src = in->channel(0);
      n = in->frameLength();
    } else if (in) {
      std::vector<uint8_t*> p;
      planes(const_cast<PcmBuffer&>(*in), 0, p);
      std::vector<const uint8_t*> inPlanes(p.begin(), p.end());
      d.mixed.resize(size_t(in->frameLength()) * ch);
      uint8_t* mixed = reinterpret_cast<uint8_t*>(d.mixed.data());
      int got = swr_convert(d.swr, &mixed, int(in->frameLength()), inPlanes.data(),
                            int(in->frameLength()));
      if (got < 0) {
        if (error) *error = avError(got);
        return false;
      }
      src = d.mixed.data();
      n = size_t(got);
    }
    const size_t most = size_t(double(n) * to_.sampleRate / from_.sampleRate) + 1024;
    d.burst.resize(most * ch);
    for (;;) {
      size_t used = 0, made = 0;
      soxr_error_t err =
          soxr_process(d.soxr, in ? src : nullptr, n, &used, d.burst.data(), most, &made);
      if (err) {
        if (error) *error = err;
        return false;
      }
      place(d.burst.data(), made);
      src += used * ch;
      n -= used;
      // Input left, or output that filled the burst: there is more to come.
      if (n == 0 && made < most) break;
    }
    return true;
  };

  // Runs swr on `in` (nullptr: flush) and places what comes out.
  auto run = [&](const PcmBuffer* in) -> bool {
    if (d.soxr) return resampled(in);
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
    if (in && !d.resampling) remember(d.history, *in);
    if (d.discard > 0 && in) {
      // Exactly the history's frames first, to drop; the input waits
      // inside the resampler for the rest of this call.
      PcmBuffer drop(to_, uint32_t(d.discard));
      std::vector<uint8_t*> dropPlanes;
      planes(drop, 0, dropPlanes);
      int got = swr_convert(d.swr, dropPlanes.data(), int(d.discard), inData, inFrames);
      if (got < 0) {
        if (error) *error = avError(got);
        return false;
      }
      d.discard -= got;
      if (d.discard > 0) return true;
      inFrames = 0;  // taken in; what it gives comes below
      most = swr_get_out_samples(d.swr, 0);
      if (most < 0) {
        if (error) *error = avError(most);
        return false;
      }
      most += 16;
    }
    if (!d.armed && d.discard == 0) {
      swr_set_compensation(d.swr, d.delta, kCompensationFrames);
      d.armed = true;
      d.sinceArmed = 0;
    }
    if (d.delta != 0 && d.sinceArmed > kRearmFrames) {
      swr_set_compensation(d.swr, d.delta, kCompensationFrames);
      d.sinceArmed = 0;
    }
    uint32_t room = cap - filled;
    if (d.overflow.empty() && uint32_t(most) <= room && d.discard == 0) {
      std::vector<uint8_t*> outPlanes;
      planes(out, filled, outPlanes);
      int got = swr_convert(d.swr, outPlanes.data(), most, inData, inFrames);
      if (got < 0) {
        if (error) *error = avError(got);
        return false;
      }
      filled += uint32_t(got);
      d.sinceArmed += got;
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
    d.sinceArmed += got;
    // Only a flush right after the factor changed still meets history here.
    int skip = int(std::min<int64_t>(d.discard, got));
    d.discard -= skip;
    for (int i = skip; i < got; ++i)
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
