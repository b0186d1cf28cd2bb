/*
 * Opens libfdk-aac as a mono HE-AAC encoder at `rate` and `bitRate`, then records the frame
 * length, delay and bit rate the encoder reports, for the header's accessors and its encode loop.
 * open must succeed before encode, which drives the same handle `h_` and output buffer. Each
 * failure sets `error` through fail and leaves any opened handle to the destructor.
 */
#include "platform/media/aac_encoder.h"

#include <utility>

namespace tavlo {

AacEncoder::~AacEncoder() {
  if (h_) aacEncClose(&h_);
}

bool AacEncoder::open(int rate, int bitRate, std::string* error) {
  if (aacEncOpen(&h_, 0, 1) != AACENC_OK) return fail(error, "can't open the HE-AAC encoder");
  const std::pair<AACENC_PARAM, UINT> params[] = {
      {AACENC_AOT, AOT_SBR},      {AACENC_SAMPLERATE, UINT(rate)}, {AACENC_CHANNELMODE, MODE_1},
      {AACENC_BITRATEMODE, 0},    {AACENC_BITRATE, UINT(bitRate)}, {AACENC_TRANSMUX, TT_MP4_RAW},
      {AACENC_SIGNALING_MODE, 1}, {AACENC_AFTERBURNER, 1},
  };
  for (auto& [param, value] : params) {
    if (aacEncoder_SetParam(h_, param, value) != AACENC_OK)
      return fail(error, "the HE-AAC encoder refused its settings at " + std::to_string(rate));
  }
  // Calling aacEncEncode with every buffer null makes the encoder apply the parameters set above;
  // a refusal shows here and not on the first real encode.
  if (aacEncEncode(h_, nullptr, nullptr, nullptr, nullptr) != AACENC_OK)
    return fail(error, "the HE-AAC encoder did not start at " + std::to_string(rate));
  AACENC_InfoStruct info{};
  if (aacEncInfo(h_, &info) != AACENC_OK) return fail(error, "no HE-AAC encoder info");
  frameLength_ = int(info.frameLength);
  delay_ = int(info.nDelay);
  // Read back, not copied from `bitRate`, so bitRate() reports the value the encoder holds.
  bitRate_ = int(aacEncoder_GetParam(h_, AACENC_BITRATE));
  rate_ = rate;
  return true;
}

bool AacEncoder::fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

}  // namespace tavlo
