// decode FILE: the file as 16 kHz mono float32 samples on standard output.
#include "cli/channel.h"
#include "cli/diag/diagnostics.h"
#include "main/process.h"
#include "platform/audio_file.h"
#include "track/convert.h"

namespace tavlo {

void runDecode(const std::string& path) {
  auto file = AudioFile::openForReading(path);
  ConverterPtr converter;
  // The whole file is at hand: the offline resampler's delay costs nothing.
  if (file) converter = Converter::make(file->processingFormat(), mono16, Resampling::offline);
  if (!file || !converter) fail("can't read " + path);
  // Writes the samples; false when there were none.
  auto put = [](const PcmBufferPtr& out) {
    if (!out || out->frameLength() == 0) return false;
    std::string_view bytes(reinterpret_cast<const char*>(out->channel(0)),
                           size_t(out->frameLength()) * sizeof(float));
    if (!writeAll(bytes)) exitProcess(0);
    return true;
  };
  for (;;) {
    auto buffer = PcmBuffer::make(file->processingFormat(), 48000);
    if (!buffer) break;
    if (!file->read(*buffer)) exitProcess(0);
    if (buffer->frameLength() == 0) break;
    put(convert(*converter, *buffer));
  }
  // The whole file was read: the resampler's tail belongs to it too.
  while (put(drained(*converter))) {
  }
  exitProcess(0);
}

}  // namespace tavlo
