/*
 * Converts between AudioFormat and the 40-byte float32 linear PCM stream description, builds
 * stereo-mixdown tap descriptions and random version-4 UUID text, copies one IO buffer into a
 * PcmBuffer, and reads process ids from the kernel. The functions do not depend on each other.
 * audioFormat reads back the rate, channel count and interleaving that streamDescription writes,
 * and it rejects any other encoding.
 */
#include "platform/devices.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace tavlo {

AudioStreamBasicDescription streamDescription(const AudioFormat& format) {
  AudioStreamBasicDescription d;
  d.sampleRate = format.sampleRate;
  d.formatId = kAudioFormatLinearPCM;
  d.formatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  if (!format.interleaved) d.formatFlags |= kAudioFormatFlagIsNonInterleaved;
  // An interleaved frame holds a 4-byte sample for every channel, so 2 channels give 8 bytes. A
  // non-interleaved description covers one channel's buffer, so it gives 4.
  uint32_t perFrame = format.interleaved ? 4 * format.channels : 4;
  d.bytesPerPacket = perFrame;
  d.framesPerPacket = 1;
  d.bytesPerFrame = perFrame;
  d.channelsPerFrame = format.channels;
  d.bitsPerChannel = 32;
  return d;
}

std::optional<AudioFormat> audioFormat(const AudioStreamBasicDescription& d) {
  // Only these fields are checked: float, 32 bits, a positive rate and at least one channel. The
  // packed flag and byte counts are not checked, and the negated comparison also rejects a NaN
  // rate.
  if (d.formatId != kAudioFormatLinearPCM || !(d.formatFlags & kAudioFormatFlagIsFloat) ||
      d.bitsPerChannel != 32 || !(d.sampleRate > 0) || d.channelsPerFrame == 0)
    return std::nullopt;
  AudioFormat f;
  f.sampleRate = d.sampleRate;
  f.channels = d.channelsPerFrame;
  f.interleaved = !(d.formatFlags & kAudioFormatFlagIsNonInterleaved);
  return f;
}

TapDescription TapDescription::stereoMixdownExcluding(std::vector<AudioObjectId> excluded) {
  TapDescription d;
  d.excludedProcesses = std::move(excluded);
  d.stereoMixdown = true;
  return d;
}

std::string newUuid() {
  // Seeded once per thread from random_device. mt19937_64 is not a cryptographic generator.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi = rng(), lo = rng();
  // The top nibble of the low 16 bits of hi is the first hex digit of the third group, so that
  // group always starts with 4.
  hi = (hi & ~0xF000ull) | 0x4000ull;                  // version 4
  // Setting the top two bits of lo to 10 makes the fourth group start with 8, 9, A or B.
  lo = (lo & ~(0xC000ull << 48)) | (0x8000ull << 48);  // RFC 4122 variant
  // 36 characters plus the terminator.
  char text[37];
  snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", unsigned(hi >> 32),
           unsigned((hi >> 16) & 0xFFFF), unsigned(hi & 0xFFFF), unsigned(lo >> 48),
           (unsigned long long)(lo & 0xFFFFFFFFFFFFull));
  return text;
}

std::shared_ptr<const PcmBuffer> pcmBufferOver(const AudioFormat& format,
                                               const AudioBuffer& buffer) {
  if (!format.valid() || !buffer.data || buffer.channels != format.channels) return nullptr;
  // The copy below moves one contiguous block into interleavedData, so only interleaved or
  // single-channel data is accepted.
  if (!format.interleaved && format.channels != 1) return nullptr;
  size_t frameBytes = size_t(4) * format.channels;
  // With 2 channels frameBytes is 8. Then 4096 bytes give 512 frames, and 4100 bytes are rejected.
  if (buffer.bytes == 0 || buffer.bytes % frameBytes != 0) return nullptr;
  auto frames = uint32_t(buffer.bytes / frameBytes);
  auto pcm = PcmBuffer::make(format, frames);
  if (!pcm) return nullptr;
  // The samples are copied, so the result does not depend on buffer.data after return.
  std::memcpy(pcm->interleavedData(), buffer.data, buffer.bytes);
  pcm->setFrameLength(frames);
  return pcm;
}

int32_t DeviceServices::currentProcessId() {
  return int32_t(getpid());
}

int32_t DeviceServices::parentProcessId(int32_t pid) {
  // If the file cannot be opened, stat stays empty, rfind fails and the result is 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // pid (comm) state ppid ...; comm may hold spaces and parentheses.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int32_t ppid = 0;
  if (!(rest >> state >> ppid)) return 0;
  return ppid;
}

}  // namespace tavlo
