// Converter: channel mixing by our own code, rate changes by resamplers
// that a shipped program may link.
// Live converters resample with our windowed-sinc resampler
// (sinc_resampler.h): it makes each output frame as soon as its filter is
// full, so output arrives evenly and only half a filter is held back (3.3
// ms from 48 to 16 kHz), and at the exact ratio of the two rates. A rate
// factor other than 1 (a device clock followed) runs a second, short filter
// after it at the output rate, whose step may change at any frame.
// Measured for 600 s from 48 to 16 kHz: 0.37 CPU s (libswresample, which
// this replaces, 0.40 s); libsoxr's variable-rate mode 1.7 s and 12.5 ms
// held, libsamplerate's fastest sinc 2.8 s.
// Offline converters resample with libsoxr instead (high quality): cheaper,
// flat to 0.01 dB up to 0.91 of the lower Nyquist and aliasing far below
// -100 dB, but holding back tens of milliseconds and delivering them in
// bursts.
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/audio_file.h"
#include "platform/media/sinc_resampler.h"

namespace tavlo {

// Frames a converter between equal rates keeps, to start stretching with
// its filter already full: more than half the stretching filter.
constexpr size_t kHistoryFrames = 64;

struct Converter::Impl {
  // Offline: libsoxr after the mix, and what went in and came out of it.
  soxr_t soxr = nullptr;
  double soxrIn = 0;         // input frames soxr has taken
  int64_t soxrOut = 0;       // frames it has made
  std::vector<float> burst;  // soxr's output
  // Live: the fixed-ratio resampler between different rates, and the
  // stretching one from the first rate factor other than 1 on.
  std::unique_ptr<SincResampler> rate;
  std::unique_ptr<SincResampler> stretch;
  std::vector<float> history;  // the last frames into where `stretch` goes, until it exists
  double factor = 1;

  std::vector<float> mixed;  // the input in the output's channels, interleaved
  std::vector<float> made;   // a resampler's output
  std::vector<float> stretched;
  // Converted frames that did not fit the caller's buffer, interleaved.
  std::vector<float> overflow;
  size_t overflowAt = 0;  // frames of `overflow` already handed out
  bool ended = false;

  ~Impl() {
    if (soxr) soxr_delete(soxr);
  }
};

namespace {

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

// The frames of `in` in `to` channels, interleaved: averaged into mono,
// copied out of mono, else the channels that both sides have (the rest
// silent). Points into `in` itself where nothing changes, else into
// `scratch`.
const float* mixed(const PcmBuffer& in, uint32_t to, std::vector<float>& scratch) {
  const AudioFormat& f = in.format();
  const uint32_t from = f.channels;
  const uint32_t n = in.frameLength();
  const bool interleaved = f.interleaved && from > 1;
  if (from == to && (from == 1 || interleaved)) return in.interleavedData();
  auto at = [&](uint32_t i, uint32_t c) {
    return interleaved ? in.interleavedData()[size_t(i) * from + c] : in.channel(c)[i];
  };
  scratch.resize(size_t(n) * to);
  float* out = scratch.data();
  if (to == 1) {
    for (uint32_t i = 0; i < n; ++i) {
      float sum = 0;
      for (uint32_t c = 0; c < from; ++c) sum += at(i, c);
      out[i] = sum / float(from);
    }
  } else {
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t c = 0; c < to; ++c)
        out[size_t(i) * to + c] = from == 1 ? at(i, 0) : c < from ? at(i, c) : 0.0f;
  }
  return out;
}

// Keeps the last kHistoryFrames of the `n` interleaved frames at `x` in
// `history`.
void remember(std::vector<float>& history, const float* x, size_t n, uint32_t ch) {
  const size_t take = std::min(n, kHistoryFrames);
  const size_t keep = std::min(history.size() / ch, kHistoryFrames - take);
  history.erase(history.begin(), history.end() - long(keep * ch));
  history.insert(history.end(), x + (n - take) * ch, x + n * ch);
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
  if (from.sampleRate == to.sampleRate) return conv;
  if (use == Resampling::offline) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // no threads of its own
    conv->impl_->soxr =
        soxr_create(from.sampleRate, to.sampleRate, to.channels, &err, &io, &quality, &runtime);
    if (err || !conv->impl_->soxr) return nullptr;
    return conv;
  }
  conv->impl_->rate = SincResampler::fixed(to.channels, from.sampleRate, to.sampleRate);
  return conv->impl_->rate ? conv : nullptr;
}

double Converter::rateFactor() const {
  return impl_->factor;
}

double Converter::heldFrames() const {
  const Impl& d = *impl_;
  // Counted, not asked: what went in at the ratio, less what came out.
  double owed = d.soxr ? d.soxrIn * to_.sampleRate / from_.sampleRate - double(d.soxrOut) : 0;
  if (d.rate) owed += d.rate->held() * d.factor;
  if (d.stretch) owed += d.stretch->held();
  owed += double(d.overflow.size() / to_.channels - d.overflowAt);
  return owed;
}

bool Converter::setRateFactor(double factor) {
  Impl& d = *impl_;
  if (!(factor > 0.9 && factor < 1.1)) return false;
  if (factor == d.factor) return true;
  if (d.soxr) return false;  // offline converters keep their ratio
  if (!d.stretch) {
    // From here on the output is stretched, primed with what came before,
    // so it goes on without a break.
    d.stretch = SincResampler::stretching(to_.channels, to_.sampleRate, d.history.data(),
                                          d.history.size() / to_.channels);
    if (!d.stretch) return false;
    d.history.clear();
    d.history.shrink_to_fit();
  }
  d.stretch->setFactor(factor);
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
    if (n == 0) return;
    if (d.overflow.empty()) {
      uint32_t now = uint32_t(std::min<size_t>(n, cap - filled));
      putInterleaved(out, filled, frames, now);
      filled += now;
      frames += size_t(now) * ch;
      n -= now;
    }
    d.overflow.insert(d.overflow.end(), frames, frames + n * ch);
  };

  // Offline: runs `x` (`n` mixed frames; nullptr: flush) through soxr.
  auto resampled = [&](const float* x, size_t n) -> bool {
    // A null input ends the stream for soxr: no input now is an empty one.
    static const float kNothing = 0;
    const bool flush = x == nullptr;
    const float* src = flush ? &kNothing : x;
    const size_t most = size_t(double(n) * to_.sampleRate / from_.sampleRate) + 1024;
    d.burst.resize(most * ch);
    d.soxrIn += double(n);
    for (;;) {
      size_t used = 0, made = 0;
      soxr_error_t err =
          soxr_process(d.soxr, flush ? nullptr : src, n, &used, d.burst.data(), most, &made);
      if (err) {
        if (error) *error = err;
        return false;
      }
      d.soxrOut += int64_t(made);
      place(d.burst.data(), made);
      src += used * ch;
      n -= used;
      // Input left, or output that filled the burst: there is more to come.
      if (n == 0 && made < most) break;
    }
    return true;
  };

  // The last stage of a live converter: stretched once a factor was set,
  // else handed out as it is (and remembered for the stretch to come).
  // `end`: the input ended after these frames.
  auto finished = [&](const float* x, size_t n, bool end) {
    if (d.stretch) {
      d.stretched.clear();
      d.stretch->process(x, n, d.stretched);
      if (end) d.stretch->flush(d.stretched);
      place(d.stretched.data(), d.stretched.size() / ch);
      return;
    }
    if (n == 0) return;
    remember(d.history, x, n, ch);
    place(x, n);
  };

  // Runs `in` (nullptr: flush) through the converter and places what comes
  // out.
  auto run = [&](const PcmBuffer* in) -> bool {
    const float* x = in ? mixed(*in, ch, d.mixed) : nullptr;
    size_t n = in ? in->frameLength() : 0;
    if (d.soxr) return resampled(x, n);
    if (d.rate) {
      d.made.clear();
      if (in)
        d.rate->process(x, n, d.made);
      else
        d.rate->flush(d.made);
      x = d.made.data();
      n = d.made.size() / ch;
    }
    finished(x, n, !in);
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
