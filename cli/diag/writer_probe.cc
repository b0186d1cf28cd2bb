// writer-probe: feeds two fixtures through two tracks at about real-time
// pace, then either finishes the files or leaves them as a crash would.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/process.h"
#include "cli/diag/diagnostics.h"
#include "platform/audio_file.h"
#include "track/track.h"

namespace tavlo {

namespace {

constexpr const char* kNeedNew = "writer-probe requires new output and a short readable fixture";
constexpr const char* kReadFailed = "writer-probe fixture read failed";

struct Feed {
  AudioFilePtr fixture;
  TrackPtr track;
};

// The probe ends the process itself, with its tracks as they are: a probe
// that stops without "finish" leaves the files as a crash would.
[[noreturn]] void fail(const std::string& message) {
  log(message);
  exitProcess(1);
}

}  // namespace

void runWriterProbe(Process& process) {
  std::filesystem::path out = *process.argValue("--dir");
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) fail("writer-probe can't create " + out.string() + ": " + ec.message());

  std::vector<Feed> feeds;
  for (auto [name, option] : {std::pair{"me", "--me"}, std::pair{"them", "--them"}}) {
    std::filesystem::path file = out / (std::string(name) + ".m4a");
    if (std::filesystem::exists(file, ec)) fail(kNeedNew);
    auto fixture = AudioFile::openForReading(*process.argValue(option));
    if (!fixture) fail(kNeedNew);
    double rate = fixture->processingFormat().sampleRate;
    if (!(rate > 0) || double(fixture->length()) / rate > 60.0) fail(kNeedNew);
    auto track = Track::forFile(process, name, file);
    track->setStreaming(false);
    track->openWriter();
    if (!track->hasWriter()) fail("writer-probe could not open writer");
    feeds.push_back({fixture, track});
  }

  double inputMs = 0;
  for (auto& f : feeds) {
    double rate = f.fixture->processingFormat().sampleRate;
    inputMs = std::max(inputMs, double(f.fixture->length()) / rate * 1000.0);
  }

  for (bool more = true; more;) {
    more = false;
    for (auto& f : feeds) {
      AudioFile& fixture = *f.fixture;
      if (fixture.framePosition() >= fixture.length()) continue;
      double rate = fixture.processingFormat().sampleRate;
      int64_t n =
          std::min<int64_t>(fixture.length() - fixture.framePosition(), int64_t(rate / 10.0));
      auto buffer = PcmBuffer::make(fixture.processingFormat(), uint32_t(n));
      if (!buffer) fail(kReadFailed);
      int64_t p = fixture.framePosition();
      if (!fixture.read(*buffer, uint32_t(n))) fail(kReadFailed);
      if (buffer->frameLength() > 0) f.track->append(*buffer, double(p) / rate * 1000.0);
      if (!f.track->writing()) fail("writer-probe writer stopped");
      if (fixture.framePosition() < fixture.length()) more = true;
    }
    if (more) ::usleep(100000);
  }

  send(process, {{"t", "writer-fed"},
                 {"inputMs", inputMs},
                 {"fragmentMs", feeds[0].track->fragmentSeconds() * 1000.0}});
  // Let the event reach the host before waiting for its answer.
  process.outQ->sync([] {});

  std::string line;
  if (std::getline(std::cin, line) && line == "finish") {
    auto group = std::make_shared<Group>();
    for (auto& f : feeds) f.track->finish(group);
    group->wait();
  }
  exitProcess(0);
}

}  // namespace tavlo
