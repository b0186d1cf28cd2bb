// Placeholder until the speech wiring lands (speech/wiring.cc): a build
// without a transcriber, which says so and finishes no transcribers.
#include "cli/channel.h"
#include "recorder/recorder.h"

namespace tavlo {

void Recorder::startSpeech(const std::string&) {
  log("speech: needs macOS 26");
  send({{"t", "speech-off"}});
}

void Recorder::finishSpeech(const GroupPtr&) {}

}  // namespace tavlo
