// Placeholder until the recorder lands: records nothing, finishes on request.
#include "recorder/recorder.h"

#include "cli/channel.h"
#include "main/process.h"

namespace tavlo {

Recorder::Recorder(std::string dir) : dir_(std::move(dir)) {}

void Recorder::start() {}

void Recorder::finish() {
  if (finishing_) return;
  finishing_ = true;
  outQ->async([] { exitProcess(0); });
}

void Recorder::command(const std::string& line) {
  if (line == "stop") return finish();
  log("unknown command: " + line);
}

}  // namespace tavlo
