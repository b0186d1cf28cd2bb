// decode FILE: the file as 16 kHz mono float32 samples on standard output.
#include "base/channel.h"
#include "base/process.h"
#include "cli/diag/diagnostics.h"
#include "platform/audio_file.h"
#include "track/convert.h"

namespace tavlo {

Outcome runDecode(const std::string& path) {
  auto file = AudioFile::openForReading(path);
  ConverterPtr converter;
  // The whole file is at hand: the offline resampler's delay costs nothing.
  if (file) converter = Converter::make(file->processingFormat(), mono16, Resampling::offline);
  if (!file || !converter) return failed("can't read " + path);
  // A reader that went away or a file that stops reading ends the samples
  // early, without a word.
  bool closed = false;
  // Writes the samples; false when there were none or the reader is gone.
  auto put = [&closed](const PcmBufferPtr& out) {
    if (!out || out->frameLength() == 0) return false;
    std::string_view bytes(reinterpret_cast<const char*>(out->channel(0)),
                           size_t(out->frameLength()) * sizeof(float));
    closed = !writeAll(bytes);
    return !closed;
  };
  for (;;) {
    auto buffer = PcmBuffer::make(file->processingFormat(), 48000);
    if (!buffer) break;
    if (!file->read(*buffer)) return {};
    if (buffer->frameLength() == 0) break;
    put(convert(*converter, *buffer));
    if (closed) return {};
  }
  // The whole file was read: the resampler's tail belongs to it too.
  while (!closed && put(drained(*converter))) {
  }
  return {};
}

}  // namespace tavlo
