// Standard input during `record`: the reader's line rules, then every command
// on a recorder of the simulated platform, with time passing between them so
// that the recovery they start runs too. The events written must stay a
// well-formed stream.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "tests/support/protocol.h"
#include "tests/support/recorder_rig.h"

using namespace tavlo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> commands;
  std::string input(reinterpret_cast<const char*>(data), size);
  FILE* in = size > 0 ? fmemopen(input.data(), input.size(), "r") : nullptr;
  if (in) {
    readCommandLines(in, [&](std::string c) { commands.push_back(std::move(c)); });
    std::fclose(in);
  }
  if (commands.size() > 64) commands.resize(64);

  // The test commands are on: they reach the most recovery code.
  RecorderRig rig({}, "1");
  rig.start();
  // Time passes between the commands, and long enough at the end for a
  // debounced rebuild (0.3 s) to run.
  for (auto& c : commands) {
    rig.command(c);
    rig.advance(0.02);
  }
  rig.advance(0.4);
  if (!rig.finish()) {
    std::fprintf(stderr, "the recorder did not finish\n");
    std::abort();
  }
  std::string error;
  if (!test::parseEvents(rig.channel().eventStream(), &error)) {
    std::fprintf(stderr, "malformed event stream: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}
