// An m4a file as the program meets it: our MPEG-4 reader packet by packet,
// then the file services' open path as inspect, join, compact and decode take
// it (the asset, its reader decoding to 48 kHz, the audio file).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "platform/media/mp4_track.h"
#include "tests/support/scratch_dir.h"

using namespace tavlo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchDir dir("fuzz-m4a");
  const std::filesystem::path file = dir / "input.m4a";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }

  if (auto track = Mp4AudioTrack::open(file, int64_t(size))) {
    Mp4AudioTrack::Packet packet;
    std::vector<uint8_t> bytes;
    for (int pass = 0; pass < 2; ++pass) {
      while (track->next(packet)) {
        if (packet.offset < 0 || packet.offset + int64_t(packet.size) > int64_t(size)) {
          std::fprintf(stderr, "a packet outside the file\n");
          std::abort();
        }
        bytes.resize(packet.size);
        track->read(packet, bytes.data());
      }
      track->rewind();
    }
  }

  auto asset = Asset::open(file);
  if (!asset->audioTracks().empty()) {
    if (auto reader = AssetReader::make(asset)) {
      if (reader->addOutput(asset->audioTracks().front(), PcmSettings{48000, 1, true, false}) &&
          reader->startReading()) {
        while (reader->copyNextSampleBuffer()) {
        }
      }
    }
  }

  if (auto audio = AudioFile::openForReading(file)) {
    auto buffer = PcmBuffer::make(audio->processingFormat(), 48000);
    while (buffer && audio->read(*buffer) && buffer->frameLength() > 0) {
    }
  }
  return 0;
}
