/*
 * Records what actually reached a source, using parec and, when the server is PipeWire, a separate
 * pw-record child, and turns each recording into burst onsets. PwRecord forks pw-record into a
 * temporary WAV file; stop interrupts it, reaps it, reads channel 0 of the file and deletes the
 * file. Reference::onsetsMs stops both recordings and finds the bursts in each. It then merges
 * them, keeping parec's first onset and the widest spacing any recording saw for each gap.
 */
#include "tests/support/reference.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/support/signal.h"

namespace tavlo::test {

bool serverIsPipeWire() {
  bool ok = false;
  // pactl sets ok; a failed run gives false whatever it printed.
  std::string info = pactl("info", &ok);
  return ok && info.find("on PipeWire") != std::string::npos;
}

namespace {

// The samples of channel 0 in a WAV file of 32-bit floats; empty when it
// can't be read.
std::vector<float> wavChannel(const std::string& path, uint32_t channels) {
  // A file that cannot be opened yields no bytes, so the size check below returns an empty result.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  std::vector<float> out;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return out;
  // Chunks start after the 12-byte RIFF header (tag, size, form type).
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size = u32(at + 4);
    if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      // A recording stopped before its header was finished says 0 or too much.
      size_t n = std::min<size_t>(size ? size : SIZE_MAX, bytes.size() - at - 8) / sizeof(float);
      const char* data = bytes.data() + at + 8;
      // Only whole frames are read, and only their first sample; with 2 channels and n = 5 this
      // takes i = 0 and 2, dropping the half frame at 4.
      for (size_t i = 0; i + channels <= n; i += channels) {
        float v;
        std::memcpy(&v, data + i * sizeof(float), sizeof v);
        out.push_back(v);
      }
      return out;
    }
    // Chunk bodies are padded to an even length, so an odd size skips one more byte.
    at += 8 + size + (size & 1);
  }
  return out;
}

}  // namespace

PwRecord::PwRecord(const std::string& source, uint32_t channels) : channels_(channels) {
  // mkstemp reserves a unique name. If it fails, path_ stays empty and pid_ stays -1, so stop
  // returns nothing.
  char path[] = "/tmp/tavlo-pwrec-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return;
  close(fd);
  // pw-record picks the container by the name.
  path_ = std::string(path) + ".wav";
  std::rename(path, path_.c_str());
  const std::string monitor = ".monitor";
  // A name such as "speakers.monitor" is taken as a sink's monitor: pw-record targets "speakers"
  // and is asked to capture the sink.
  bool ofSink = source.size() > monitor.size() &&
                source.compare(source.size() - monitor.size(), monitor.size(), monitor) == 0;
  std::string target = ofSink ? source.substr(0, source.size() - monitor.size()) : source;
  std::string count = std::to_string(channels);
  // The child builds its argument list from its own copies of target, count and path_. Status 127
  // means exec failed.
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<const char*> args = {"pw-record",  "--target",    target.c_str(), "--rate", "48000",
                                     "--channels", count.c_str(), "--format",     "f32"};
    if (ofSink) {
      args.push_back("-P");
      args.push_back("stream.capture.sink=true");
    }
    args.push_back(path_.c_str());
    args.push_back(nullptr);
    execvp("pw-record", const_cast<char* const*>(args.data()));
    _exit(127);
  }
}

PwRecord::~PwRecord() {
  stop();
}

std::vector<float> PwRecord::stop() {
  if (pid_ > 0) {
    // SIGINT lets pw-record finish its file before waitpid reaps it.
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // After one stop path_ is empty, so the destructor's second stop reads and removes nothing.
  if (path_.empty()) return {};
  std::vector<float> out = wavChannel(path_, channels_);
  std::remove(path_.c_str());
  path_.clear();
  return out;
}

Reference::Reference(const std::string& source) : parec_(source) {
  // Without PipeWire, onsetsMs works from parec alone.
  if (serverIsPipeWire()) pw_ = std::make_unique<PwRecord>(source, 1);
}

Reference::~Reference() = default;

std::vector<double> burstOnsetsMs(const std::vector<float>& x, double rate, double hz,
                                  double apartMs, double firstMs) {
  std::vector<double> out;
  size_t from = 0;
  // Each search resumes apartMs after the last onset. At rate 48000 with apartMs 500 that is 24000
  // samples later, and an onset at sample 4800 is reported as firstMs + 100.
  while (auto at = toneOnset(x, rate, hz, 0.1, from)) {
    out.push_back(firstMs + double(*at) * 1000 / rate);
    from = *at + size_t(apartMs * rate / 1000);
  }
  return out;
}

std::optional<std::vector<double>> Reference::onsetsMs(double hz, size_t count, double apartMs) {
  std::vector<std::vector<double>> found;
  // 48000 must match the rate both recorders capture at.
  found.push_back(burstOnsetsMs(parec_.stop(), 48000, hz, apartMs));
  if (pw_) found.push_back(burstOnsetsMs(pw_->stop(), 48000, hz, apartMs));
  // Every recording must hold at least count bursts, or the whole result is empty.
  for (auto& f : found)
    if (f.size() < count) return std::nullopt;
  // Each later onset adds the widest gap seen. If parec saw 480 ms and pw-record 500 ms between
  // bursts 0 and 1, onset 1 is parec's first plus 500.
  std::vector<double> out = {found[0][0]};
  for (size_t k = 1; k < count; ++k) {
    double spacing = 0;
    for (auto& f : found) spacing = std::max(spacing, f[k] - f[k - 1]);
    out.push_back(out.back() + spacing);
  }
  return out;
}

}  // namespace tavlo::test
