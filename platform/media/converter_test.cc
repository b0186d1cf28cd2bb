// Converters: rate ratios kept exactly whatever the buffer sizes, the
// speech band, channel mixing, rate factors and the formats refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "tests/support/audio_fixtures.h"

namespace tavlo {
namespace {

using test::rms;

// Runs `in` through `conv` in buffers of `step` frames, into output buffers
// of `outCap` frames, and drains it at the end.
std::vector<float> streamed(Converter& conv, const std::vector<float>& in, size_t step,
                            uint32_t outCap) {
  const AudioFormat& from = conv.inputFormat();
  std::vector<float> out;
  auto take = [&](PcmBuffer& o) {
    for (uint32_t i = 0; i < o.frameLength(); ++i)
      for (uint32_t c = 0; c < o.format().channels; ++c)
        out.push_back(o.format().interleaved ? o.interleavedData()[i * o.format().channels + c]
                                             : o.channel(c)[i]);
  };
  for (size_t at = 0; at < in.size() / from.channels; at += step) {
    size_t n = std::min(step, in.size() / from.channels - at);
    PcmBuffer b(from, uint32_t(n));
    for (size_t i = 0; i < n; ++i)
      for (uint32_t c = 0; c < from.channels; ++c) {
        float v = in[(at + i) * from.channels + c];
        if (from.interleaved)
          b.interleavedData()[i * from.channels + c] = v;
        else
          b.channel(c)[i] = v;
      }
    b.setFrameLength(uint32_t(n));
    bool given = false;
    for (;;) {
      PcmBuffer o(conv.outputFormat(), outCap);
      ConvertStatus st = conv.convert(o, [&](InputStatus& s) -> const PcmBuffer* {
        s = given ? InputStatus::noDataNow : InputStatus::haveData;
        given = true;
        return s == InputStatus::haveData ? &b : nullptr;
      });
      EXPECT_NE(st, ConvertStatus::error);
      take(o);
      if (st != ConvertStatus::haveData) break;
    }
  }
  for (;;) {
    PcmBuffer o(conv.outputFormat(), outCap);
    ConvertStatus st = conv.convert(o, [](InputStatus& s) -> const PcmBuffer* {
      s = InputStatus::endOfStream;
      return nullptr;
    });
    take(o);
    if (st == ConvertStatus::endOfStream || st == ConvertStatus::error) break;
  }
  return out;
}

TEST(Converter, StreamsExactlyTheRateRatioWhateverTheBufferSizes) {
  struct Case {
    double from, to;
  } cases[] = {{48000, 16000}, {44100, 48000}, {16000, 48000}, {48000, 48000}, {48000, 32000}};
  for (auto& c : cases) {
    for (Resampling use : {Resampling::live, Resampling::offline}) {
      SCOPED_TRACE(std::to_string(int(c.from)) + " to " + std::to_string(int(c.to)) +
                   (use == Resampling::live ? " live" : " offline"));
      auto in = test::speechLike(1.0, c.from, 7);
      auto oneShot = Converter::make({c.from, 1, false}, {c.to, 1, false}, use);
      auto tenMs = Converter::make({c.from, 1, false}, {c.to, 1, false}, use);
      auto tiny = Converter::make({c.from, 1, false}, {c.to, 1, false}, use);
      ASSERT_TRUE(oneShot && tenMs && tiny);
      auto a = streamed(*oneShot, in, in.size(), uint32_t(in.size() * c.to / c.from) + 256);
      auto b = streamed(*tenMs, in, size_t(c.from / 100), uint32_t(c.to / 100) + 256);
      // Output buffers far smaller than what each call produces: the rest
      // must come out on later calls.
      auto d = streamed(*tiny, in, size_t(c.from / 100), 7);
      const double expected = double(in.size()) * c.to / c.from;
      EXPECT_NEAR(double(a.size()), expected, 1);
      ASSERT_EQ(b.size(), a.size());
      ASSERT_EQ(d.size(), a.size());
      double worst = 0;
      for (size_t i = 0; i < a.size(); ++i)
        worst = std::max({worst, double(std::fabs(a[i] - b[i])), double(std::fabs(a[i] - d[i]))});
      EXPECT_LT(worst, 1e-5);
    }
  }
}

TEST(Converter, KeepsSpeechBandAndRejectsAliases) {
  // 48 to 16 kHz: the speech band passes at full level (to 7.5 kHz live, to
  // 7 kHz offline), and what lies above 8 kHz, which would fold back into it,
  // is gone.
  struct Case {
    Resampling use;
    double frequency, minDb, maxDb;
  } cases[] = {
      {Resampling::live, 1000, -0.01, 0.01},    {Resampling::live, 7500, -0.01, 0.01},
      {Resampling::live, 9000, -400, -90},      {Resampling::offline, 100, -0.01, 0.01},
      {Resampling::offline, 1000, -0.01, 0.01}, {Resampling::offline, 4000, -0.01, 0.01},
      {Resampling::offline, 7000, -0.01, 0.01}, {Resampling::offline, 8500, -400, -90},
      {Resampling::offline, 9000, -400, -90},   {Resampling::offline, 15000, -400, -90},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frequency) + (c.use == Resampling::live ? " live" : " offline"));
    auto conv = Converter::make({48000, 1, false}, {16000, 1, false}, c.use);
    auto in = test::sine(c.frequency, 0.5, 1.0, 48000);
    auto out = streamed(*conv, in, 480, 416);
    double level = rms(out, 2000, out.size() - 2000) / (0.5 / std::sqrt(2));
    double db = 20 * std::log10(level + 1e-20);
    EXPECT_GE(db, c.minDb);
    EXPECT_LE(db, c.maxDb);
  }
}

TEST(Converter, MixesChannels) {
  struct Case {
    AudioFormat from, to;
    std::vector<float> in, out;
  } cases[] = {
      {{48000, 2, false}, {48000, 1, false}, {1, 0, 1, 0}, {0.5f, 0.5f}},
      {{48000, 2, true}, {48000, 1, false}, {1, 0, 0.5f, 0.5f}, {0.5f, 0.5f}},
      {{48000, 1, false}, {48000, 2, true}, {0.25f, 0.5f}, {0.25f, 0.25f, 0.5f, 0.5f}},
  };
  for (auto& c : cases) {
    auto conv = Converter::make(c.from, c.to);
    ASSERT_TRUE(conv);
    auto out = streamed(*conv, c.in, 64, 64);
    ASSERT_EQ(out.size(), c.out.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-6) << i;
  }
  EXPECT_FALSE(Converter::make({0, 1, false}, {48000, 1, false}));
  EXPECT_FALSE(Converter::make({48000, 1, false}, {48000, 0, false}));

  // Offline, the channels are mixed before the rate changes: a sine on the
  // left of a stereo file, silence on the right, comes out at half level.
  for (bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved);
    auto conv = Converter::make({48000, 2, interleaved}, {16000, 1, false}, Resampling::offline);
    ASSERT_TRUE(conv);
    auto left = test::sine(1000, 0.5, 0.5, 48000);
    PcmBuffer in(conv->inputFormat(), uint32_t(left.size()));
    for (size_t i = 0; i < left.size(); ++i) {
      if (interleaved) {
        in.interleavedData()[2 * i] = left[i];
        in.interleavedData()[2 * i + 1] = 0;
      } else {
        in.channel(0)[i] = left[i];
        in.channel(1)[i] = 0;
      }
    }
    in.setFrameLength(uint32_t(left.size()));
    PcmBuffer out(conv->outputFormat(), 16000);
    bool given = false;
    conv->convert(out, [&](InputStatus& st) -> const PcmBuffer* {
      st = given ? InputStatus::endOfStream : InputStatus::haveData;
      given = true;
      return st == InputStatus::haveData ? &in : nullptr;
    });
    std::vector<float> mono(out.channel(0), out.channel(0) + out.frameLength());
    EXPECT_EQ(mono.size(), 8000u);
    EXPECT_NEAR(rms(mono, 1000, 7000), 0.25 / std::sqrt(2), 0.001);
  }
}

// Converts `in` in 10 ms buffers; at frame `switchAt` of the input the rate
// factor becomes `factor`. The output, and in `switchedAt` the output frame
// where the new factor starts.
std::vector<float> stretched(Converter& conv, const std::vector<float>& in, size_t switchAt,
                             double factor, size_t& switchedAt) {
  const size_t step = size_t(conv.inputFormat().sampleRate / 100);
  std::vector<float> out;
  for (size_t at = 0; at + step <= in.size(); at += step) {
    if (at == switchAt) {
      EXPECT_TRUE(conv.setRateFactor(factor));
      switchedAt = out.size();
    }
    PcmBuffer b(conv.inputFormat(), uint32_t(step));
    std::copy(in.begin() + long(at), in.begin() + long(at + step), b.channel(0));
    b.setFrameLength(uint32_t(step));
    bool given = false;
    for (;;) {
      PcmBuffer o(conv.outputFormat(), 256);
      ConvertStatus st = conv.convert(o, [&](InputStatus& s) -> const PcmBuffer* {
        s = given ? InputStatus::noDataNow : InputStatus::haveData;
        given = true;
        return s == InputStatus::haveData ? &b : nullptr;
      });
      EXPECT_NE(st, ConvertStatus::error);
      out.insert(out.end(), o.channel(0), o.channel(0) + o.frameLength());
      if (st != ConvertStatus::haveData) break;
    }
  }
  return out;
}

TEST(Converter, ARateFactorStretchesTheOutputWithoutABreak) {
  // A 1 kHz sine; after one second the factor changes. From the switch on,
  // output frame j must hold the input of time switch + (j - switch) /
  // (rate x factor): measured as the sine's time offset from that axis in
  // each 10 ms of output, which must be 0 before the switch and after it a
  // straight line that starts at 0 (no break) and stays within the
  // resampler's step resolution (1 ppm) of level.
  struct Case {
    double from, to, factor;
  } cases[] = {{48000, 48000, 1 + 500e-6},
               {48000, 48000, 1 - 300e-6},
               {48000, 16000, 1 + 300e-6},
               {44100, 48000, 1 - 200e-6},
               {48000, 48000, 1 + 5000e-6}};
  const double amp = 0.5, hz = 1000, seconds = 4;
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.from)) + " to " + std::to_string(int(c.to)) + " x " +
                 std::to_string(c.factor));
    auto conv = Converter::make({c.from, 1, false}, {c.to, 1, false});
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->rateFactor(), 1);
    auto in = test::sine(hz, amp, seconds, c.from);
    size_t s = 0;
    auto out = stretched(*conv, in, size_t(c.from), c.factor, s);
    EXPECT_EQ(conv->rateFactor(), c.factor);
    // Where the next input frame comes out: every input frame so far, the
    // later ones stretched.
    double owed = double(out.size()) + conv->heldFrames();
    EXPECT_NEAR(owed, c.to + (seconds - 1) * c.to * c.factor, 1.5);
    if (c.from == c.to) {
      for (size_t j = 0; j < s; ++j) ASSERT_EQ(out[j], in[j]) << "changed before the switch " << j;
    }
    auto axis = [&](double j) {
      return j < double(s) ? j / c.to : (s + (j - s) / c.factor) / c.to;
    };
    // The sine's offset from the axis over [j0, j0 + n), in seconds: the
    // phase of a least-squares fit a sin + b cos.
    const size_t n = size_t(c.to / 100);
    double residual = 0;  // the farthest any sample lies from its window's sine
    auto offset = [&](size_t j0) {
      double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
      for (size_t j = j0; j < j0 + n; ++j) {
        double ph = 2 * M_PI * hz * axis(double(j));
        double si = std::sin(ph), co = std::cos(ph);
        ss += si * si;
        sc += si * co;
        cc += co * co;
        ys += out[j] * si;
        yc += out[j] * co;
      }
      double det = ss * cc - sc * sc;
      double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
      for (size_t j = j0; j < j0 + n; ++j) {
        double ph = 2 * M_PI * hz * axis(double(j));
        residual = std::max(residual, std::fabs(out[j] - a * std::sin(ph) - b * std::cos(ph)));
      }
      return std::atan2(b, a) / (2 * M_PI * hz);
    };
    const double sample = 1 / c.to;
    for (size_t j0 = 2 * n; j0 + n <= s; j0 += n)
      ASSERT_LT(std::fabs(offset(j0)), 0.005 * sample) << "before the switch at " << j0;
    // After it: a line fitted through the offsets.
    std::vector<std::pair<double, double>> pts;
    for (size_t j0 = s; j0 + 2 * n <= out.size(); j0 += n)
      pts.emplace_back(double(j0 + n / 2 - s) / c.to, offset(j0));
    double sx = 0, sy = 0, sxx = 0, sxy = 0, k = double(pts.size());
    for (auto& [x, y] : pts) {
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    double slope = (k * sxy - sx * sy) / (k * sxx - sx * sx);
    double start = (sy - slope * sx) / k;
    EXPECT_LT(std::fabs(slope), 1e-6) << "off the factor";
    EXPECT_LT(std::fabs(start), 0.01 * sample) << "a break at the switch";
    double worst = 0;
    for (auto& [x, y] : pts) worst = std::max(worst, std::fabs(y - (start + slope * x)));
    EXPECT_LT(worst, 0.005 * sample) << "the axis bends";
    EXPECT_LT(20 * std::log10(residual / amp), -90) << "a click";
  }
}

// Feeds `conv` 10 ms buffers of silence with a unit click at input frame
// `click`; the factor becomes `factor` at input frame `switchAt`. Returns
// the output (drained) and, in `predicted`, where the converter said the
// click would come out when it was handed over; in `calls`, the frames each
// call made.
std::vector<float> clicked(Converter& conv, size_t frames, size_t click, size_t switchAt,
                           double factor, double& predicted, std::vector<size_t>& calls) {
  const size_t step = size_t(conv.inputFormat().sampleRate / 100);
  std::vector<float> out;
  for (size_t at = 0; at < frames; at += step) {
    if (at == switchAt) {
      EXPECT_TRUE(conv.setRateFactor(factor));
    }
    PcmBuffer b(conv.inputFormat(), uint32_t(step));
    if (click >= at && click < at + step) {
      b.channel(0)[click - at] = 1;
      predicted = double(out.size()) + conv.heldFrames() +
                  double(click - at) * conv.outputFormat().sampleRate /
                      conv.inputFormat().sampleRate * conv.rateFactor();
    }
    b.setFrameLength(uint32_t(step));
    bool given = false;
    size_t before = out.size();
    for (;;) {
      PcmBuffer o(conv.outputFormat(), 256);
      ConvertStatus st = conv.convert(o, [&](InputStatus& s) -> const PcmBuffer* {
        s = given ? InputStatus::noDataNow : InputStatus::haveData;
        given = true;
        return s == InputStatus::haveData ? &b : nullptr;
      });
      out.insert(out.end(), o.channel(0), o.channel(0) + o.frameLength());
      if (st != ConvertStatus::haveData) break;
    }
    calls.push_back(out.size() - before);
  }
  for (;;) {
    PcmBuffer o(conv.outputFormat(), 256);
    ConvertStatus st = conv.convert(o, [](InputStatus& s) -> const PcmBuffer* {
      s = InputStatus::endOfStream;
      return nullptr;
    });
    out.insert(out.end(), o.channel(0), o.channel(0) + o.frameLength());
    if (st != ConvertStatus::haveData) break;
  }
  return out;
}

TEST(Converter, LiveOutputIsEvenHoldsLittleAndLandsWhereItSaid) {
  // A click's peak (found between samples by a parabola) must come out
  // where heldFrames() said when it went in, before and after a rate factor
  // took over: on the exact sample of its time when the factor is 1. Each
  // 10 ms of input makes its share of output at once, holding back no more
  // than 4 ms, and after the drain the count is the input's at the ratio.
  struct Case {
    double from, to, factor;
    size_t click;  // input frame; the factor changes at 0.5 s
  } cases[] = {{48000, 16000, 1, 12345},
               {48000, 16000, 1, 36003},
               {48000, 16000, 1 + 300e-6, 36003},
               {48000, 48000, 1 - 500e-6, 36003},
               {44100, 48000, 1 + 200e-6, 33333},
               {16000, 48000, 1 - 300e-6, 12001},
               {48000, 48000, 1 + 5000e-6, 24000},
               {44100, 48000, 1, 4410},
               // A rate that is not a whole number: interpolated phases.
               {44100.5, 48000, 1 - 200e-6, 30001}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.from)) + " to " + std::to_string(int(c.to)) + " x " +
                 std::to_string(c.factor) + " click at " + std::to_string(c.click));
    auto conv = Converter::make({c.from, 1, false}, {c.to, 1, false});
    ASSERT_TRUE(conv);
    const size_t frames = size_t(c.from);
    double predicted = -1;
    std::vector<size_t> calls;
    auto out = clicked(*conv, frames, c.click, frames / 2, c.factor, predicted, calls);
    size_t peak = size_t(std::max_element(out.begin(), out.end()) - out.begin());
    ASSERT_GT(peak, 0u);
    ASSERT_LT(peak + 1, out.size());
    double l = out[peak - 1], m = out[peak], r = out[peak + 1];
    double found = double(peak) + 0.5 * (l - r) / (l - 2 * m + r);
    EXPECT_NEAR(found, predicted, 0.1);
    if (c.factor == 1) {
      EXPECT_NEAR(found, double(c.click) * c.to / c.from, 0.1);
    }
    const double ratio = c.to / c.from;
    const double expected = double(frames) / 2 * ratio * (1 + c.factor);
    EXPECT_NEAR(double(out.size()), expected, 1.5);
    // The first call and the one where the factor took over fill the
    // filter; every other makes its 10 ms at once.
    for (size_t i = 0; i < calls.size(); ++i) {
      const double nominal = double(frames) / 100 * ratio * (i < 50 ? 1 : c.factor);
      if (i == 0 || i == 50)
        EXPECT_LE(nominal - double(calls[i]), c.to * 0.004) << i;
      else
        ASSERT_NEAR(double(calls[i]), nominal, 1.01) << i;
    }
  }
}

TEST(Converter, RateFactorsFarFromOneAreRefused) {
  auto conv = Converter::make({48000, 1, false}, {16000, 1, false});
  for (double f : {0.5, 1.5, 0.0, -1.0, std::nan("")}) EXPECT_FALSE(conv->setRateFactor(f)) << f;
  EXPECT_EQ(conv->rateFactor(), 1);
  EXPECT_TRUE(conv->setRateFactor(1));
  // An offline converter keeps its ratio.
  auto offline = Converter::make({48000, 1, false}, {16000, 1, false}, Resampling::offline);
  EXPECT_FALSE(offline->setRateFactor(1.0001));
  EXPECT_EQ(offline->rateFactor(), 1);
}

TEST(Converter, RefusesInputOfAnotherFormat) {
  auto conv = Converter::make({48000, 1, false}, {16000, 1, false});
  PcmBuffer wrong(AudioFormat{44100, 1, false}, 10);
  wrong.setFrameLength(10);
  PcmBuffer out(conv->outputFormat(), 100);
  std::string error;
  auto st = conv->convert(
      out,
      [&](InputStatus& s) -> const PcmBuffer* {
        s = InputStatus::haveData;
        return &wrong;
      },
      &error);
  EXPECT_EQ(st, ConvertStatus::error);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tavlo
