// The PCM conversions every audio path shares.
#pragma once

#include "platform/audio_file.h"
#include "platform/pcm.h"

namespace tavlo {

// Runs `buffer` (in the converter's input format) through `converter`, which
// keeps its state for the next call. Nothing when the output cannot be
// allocated, or, after one log line, when the conversion fails. The result
// may hold 0 frames while the converter's filter fills.
PcmBufferPtr convert(Converter& converter, const PcmBuffer& buffer);

// What `converter` still holds once its input has ended (the tail of its
// filter). Nothing on failure. The converter is done afterwards.
PcmBufferPtr drained(Converter& converter);

// A mono copy of `buffer` at its rate: channel 0 alone when `firstOnly`,
// else the average of all channels. Nothing for an empty buffer.
PcmBufferPtr mono(const PcmBuffer& buffer, bool firstOnly);

// Output frames `convert` allocates for `frames` input frames.
uint32_t convertCapacity(const Converter& converter, uint32_t frames);

}  // namespace tavlo
