// The bare fdk-aac encoder set up as the tracks use it (mono 48 kHz in,
// HE-AAC at 16 kb/s out): the floor the benches hold encoding against.
#pragma once

#include <fdk-aac/aacenc_lib.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tavlo::bench {

inline double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The CPU seconds this thread spends encoding `frames` samples; `fill(at,
// pcm, n)` writes samples at..at+n into `pcm` (inside the timing, as a
// source hands the encoder its audio). -1 when the encoder does not open.
inline double bareEncoderSeconds(int64_t frames,
                                 const std::function<void(int64_t, int16_t*, int)>& fill) {
  HANDLE_AACENCODER h = nullptr;
  if (aacEncOpen(&h, 0, 1) != AACENC_OK) return -1;
  const std::pair<AACENC_PARAM, UINT> params[] = {
      {AACENC_AOT, AOT_SBR},      {AACENC_SAMPLERATE, 48000}, {AACENC_CHANNELMODE, MODE_1},
      {AACENC_BITRATEMODE, 0},    {AACENC_BITRATE, 16000},    {AACENC_TRANSMUX, TT_MP4_RAW},
      {AACENC_SIGNALING_MODE, 1}, {AACENC_AFTERBURNER, 1},
  };
  for (auto& [p, v] : params) aacEncoder_SetParam(h, p, v);
  aacEncEncode(h, nullptr, nullptr, nullptr, nullptr);
  const int frame = 2048;
  std::vector<int16_t> pcm(frame);
  uint8_t out[8192];
  const double before = threadCpuSeconds();
  for (int64_t at = 0; at + frame <= frames; at += frame) {
    fill(at, pcm.data(), frame);
    void* inPtr = pcm.data();
    INT inId = IN_AUDIO_DATA, inSize = frame * 2, inEl = 2;
    AACENC_BufDesc inDesc{1, &inPtr, &inId, &inSize, &inEl};
    void* outPtr = out;
    INT outId = OUT_BITSTREAM_DATA, outSize = sizeof out, outEl = 1;
    AACENC_BufDesc outDesc{1, &outPtr, &outId, &outSize, &outEl};
    AACENC_InArgs inArgs{frame, 0};
    AACENC_OutArgs outArgs{};
    if (aacEncEncode(h, &inDesc, &outDesc, &inArgs, &outArgs) != AACENC_OK) break;
  }
  const double spent = threadCpuSeconds() - before;
  aacEncClose(&h);
  return spent;
}

}  // namespace tavlo::bench
