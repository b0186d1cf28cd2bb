// The HE-AAC encoder of the writer, on libfdk-aac.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <fdk-aac/aacenc_lib.h>
}

namespace tavlo {

// HE-AAC encoder: mono 16-bit PCM in, raw access units out.
class AacEncoder {
 public:
  ~AacEncoder();

  bool open(int rate, int bitRate, std::string* error);

  int frameLength() const { return frameLength_; }
  int delay() const { return delay_; }
  int bitRate() const { return bitRate_; }

  // Encodes `n` samples (n < 0: end of input, drains the encoder). Each
  // access unit goes to `emit`. False on an encoder error.
  template <typename Emit>
  bool encode(const int16_t* pcm, int n, Emit&& emit) {
    int done = 0;
    bool draining = n < 0;
    for (;;) {
      void* inPtr = const_cast<int16_t*>(pcm + (draining ? 0 : done));
      INT inId = IN_AUDIO_DATA, inSize = draining ? 0 : (n - done) * 2, inEl = 2;
      AACENC_BufDesc inDesc{1, &inPtr, &inId, &inSize, &inEl};
      void* outPtr = out_;
      INT outId = OUT_BITSTREAM_DATA, outSize = sizeof out_, outEl = 1;
      AACENC_BufDesc outDesc{1, &outPtr, &outId, &outSize, &outEl};
      AACENC_InArgs inArgs{draining ? -1 : n - done, 0};
      AACENC_OutArgs outArgs{};
      AACENC_ERROR rc = aacEncEncode(h_, &inDesc, &outDesc, &inArgs, &outArgs);
      if (rc == AACENC_ENCODE_EOF) return true;
      if (rc != AACENC_OK) return false;
      if (!draining) done += outArgs.numInSamples;
      if (outArgs.numOutBytes > 0) emit(out_, outArgs.numOutBytes);
      if (!draining && done >= n && outArgs.numOutBytes == 0) return true;
      if (!draining && outArgs.numInSamples == 0 && outArgs.numOutBytes == 0) return true;
    }
  }

 private:
  bool fail(std::string* error, const std::string& why);

  HANDLE_AACENCODER h_ = nullptr;
  int frameLength_ = 0, delay_ = 0, bitRate_ = 0, rate_ = 0;
  uint8_t out_[8192];
};

}  // namespace tavlo
