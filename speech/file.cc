// speech-file LOCALE FILE [--live] [--break]: the live transcriber over a
// file, fed directly or through a Track's 16 kHz tap.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/channel.h"
#include "base/process.h"
#include "platform/audio_file.h"
#include "speech/commands.h"
#include "speech/live_speech.h"
#include "speech/locale.h"
#include "track/convert.h"
#include "track/track.h"

namespace tavlo {
namespace {

bool isMono16(const AudioFormat& f) {
  return f.sampleRate == 16000 && f.channels == 1;
}

// All of `buffer` through a converter of its own, the filter's tail included.
PcmBufferPtr converted(const PcmBuffer& buffer, const AudioFormat& to) {
  auto conv = Converter::make(buffer.format(), to);
  if (!conv) return nullptr;
  auto body = convert(*conv, buffer);
  auto tail = body ? drained(*conv) : nullptr;
  if (!body || !tail) return nullptr;
  uint64_t n = uint64_t(body->frameLength()) + tail->frameLength();
  if (n > std::numeric_limits<uint32_t>::max()) return nullptr;
  auto all = PcmBuffer::make(to, uint32_t(n));
  if (!all) return nullptr;
  std::copy_n(body->channel(0), body->frameLength(), all->channel(0));
  std::copy_n(tail->channel(0), tail->frameLength(), all->channel(0) + body->frameLength());
  all->setFrameLength(uint32_t(n));
  return all;
}

// Blocks of 16000 frames, each stamped with the time of the blocks before it.
void feedBlocks(AudioFile& file, LiveSpeech& speech) {
  const AudioFormat format = file.processingFormat();
  double ms = 0;
  for (;;) {
    auto block = PcmBuffer::make(format, 16000);
    if (!block || !file.read(*block) || block->frameLength() == 0) break;
    PcmBufferPtr use = block;
    if (!isMono16(format)) {
      if (auto out = converted(*block, mono16)) use = out;
    }
    speech.feed(*use, ms);
    ms += double(block->frameLength()) / format.sampleRate * 1000;
  }
}

// The whole file at 48 kHz through a track, 512 frames at a time, the way a
// recording delivers it.
// Nothing, or why the file could not be fed.
std::optional<std::string> feedTrack(Process& process, AudioFile& file, const LiveSpeechPtr& speech,
                                     const std::string& path, bool pauseAfterOverlap) {
  auto track = Track::forFile(process, "them",
                              std::filesystem::temp_directory_path() / "speech-file-live.m4a");
  track->setStreaming(false);
  track->setPcmTap([speech](const PcmBuffer& buffer, double atMs) { speech->feed(buffer, atMs); });
  if (file.length() > int64_t(std::numeric_limits<uint32_t>::max()))
    return path + " is too long to transcribe with --live";
  auto whole = PcmBuffer::make(file.processingFormat(), uint32_t(file.length()));
  if (!whole || !file.read(*whole)) return "can't read " + path;
  auto audio = converted(*whole, mono48);
  whole.reset();
  if (!audio || audio->frameLength() == 0) return "can't read " + path;

  const uint32_t total = audio->frameLength();
  bool broke = false;
  for (uint32_t at = 0; at < total; at += 512) {
    uint32_t n = std::min<uint32_t>(512, total - at);
    auto chunk = PcmBuffer::make(mono48, n);
    if (!chunk) break;
    std::copy_n(audio->channel(0) + at, n, chunk->channel(0));
    chunk->setFrameLength(n);
    track->append(*chunk, std::nullopt);
    // Once, at the 20 s mark: a buffer from time zero, far behind the stream.
    if (pauseAfterOverlap && !broke && at <= 959999 && at + n > 959999) {
      broke = true;
      PcmBuffer silence(mono16, 1600);
      silence.setFrameLength(1600);
      speech->testOverlap(silence);
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }
  return std::nullopt;
}

}  // namespace

Outcome transcribeFile(Process& process, const std::string& requested, const std::string& path) {
  SpeechFramework* framework = speechFramework();
  auto locale = speechLocale(requested, framework->installedLocales());
  if (!locale) return failed(requested + " is not installed");
  auto speech = std::make_shared<LiveSpeech>(process, "them", *locale);
  if (!speech->start()) return failed("speech did not start");
  auto file = AudioFile::openForReading(path);
  if (!file) return failed("can't read " + path);
  if (process.hasArg("--live")) {
    if (auto why = feedTrack(process, *file, speech, path, process.hasArg("--break")))
      return failed(*why);
  } else {
    feedBlocks(*file, *speech);
  }
  speech->finish();
  return {};
}

}  // namespace tavlo
