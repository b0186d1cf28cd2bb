/*
 * Wraps a platform Converter for use one buffer at a time: convert sizes its output by
 * convertCapacity and feeds a single buffer through the converter's pull callback, drained pulls
 * with end of stream to get the filter's tail, and mono downmixes without a converter. The
 * converter keeps its state between convert calls, so drained comes after the last of them.
 */
#include "track/convert.h"

#include "base/channel.h"

namespace tavlo {

uint32_t convertCapacity(const Converter& converter, uint32_t frames) {
  double out =
      converter.outputFormat().sampleRate * double(frames) / converter.inputFormat().sampleRate;
  // Scales by the output over input rate and adds 256 frames of slack: 4800 frames from 44100 to
  // 48000 give 5224.49, truncated to 5224, so 5480.
  return uint32_t(out) + 256;
}

PcmBufferPtr convert(Converter& converter, const PcmBuffer& buffer) {
  auto out =
      PcmBuffer::make(converter.outputFormat(), convertCapacity(converter, buffer.frameLength()));
  if (!out) return nullptr;
  bool given = false;
  std::string error;
  // Hands the buffer over once and then says "nothing now", never "end of
  // stream", so the converter stays open for the next buffer.
  ConvertStatus status = converter.convert(
      *out,
      [&](InputStatus& s) -> const PcmBuffer* {
        if (given) {
          s = InputStatus::noDataNow;
          return nullptr;
        }
        given = true;
        s = InputStatus::haveData;
        return &buffer;
      },
      &error);
  // Only an error fails; any other status returns the buffer with however many frames the
  // converter wrote.
  if (status == ConvertStatus::error) {
    log("convert failed: " + error);
    return nullptr;
  }
  return out;
}

PcmBufferPtr drained(Converter& converter) {
  auto out = PcmBuffer::make(converter.outputFormat(), 4096);
  if (!out) return nullptr;
  std::string error;
  auto ended = [](InputStatus& s) -> const PcmBuffer* {
    s = InputStatus::endOfStream;
    return nullptr;
  };
  // The callback answers end of stream from the first pull, so the converter only flushes what it
  // holds.
  if (converter.convert(*out, ended, &error) == ConvertStatus::error) {
    log("convert failed: " + error);
    return nullptr;
  }
  return out;
}

PcmBufferPtr mono(const PcmBuffer& buffer, bool firstOnly) {
  const AudioFormat& f = buffer.format();
  const uint32_t frames = buffer.frameLength();
  if (frames == 0) return nullptr;
  auto out = PcmBuffer::make(AudioFormat{f.sampleRate, 1, false}, frames);
  if (!out) return nullptr;
  out->setFrameLength(frames);
  // c is the number of channels averaged; a format of 0 channels counts as one, so the division
  // below never divides by zero.
  const uint32_t c = firstOnly ? 1 : (f.channels ? f.channels : 1);
  // A single channel is read through channel(0) even when marked interleaved.
  const bool interleaved = f.interleaved && f.channels > 1;
  const uint32_t stride = f.channels;
  float* dst = out->channel(0);
  for (uint32_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (uint32_t j = 0; j < c; ++j)
      sum += interleaved ? buffer.interleavedData()[size_t(i) * stride + j] : buffer.channel(j)[i];
    // A stereo frame of 0.4 and 0.2 gives 0.3; with firstOnly it gives 0.4.
    dst[i] = sum / float(c);
  }
  return out;
}

}  // namespace tavlo
