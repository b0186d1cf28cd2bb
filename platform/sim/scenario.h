// Scenarios of the simulated platform: text with one command per line (the
// commands are listed at SimPlatform::loadScenario).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/sim/sim.h"

namespace tavlo {

struct Scenario {
  std::vector<std::string> now;                       // commands run at once, in order
  std::vector<std::pair<double, std::string>> timed;  // seconds after loading, command
};

// Splits scenario text into its commands; "#" starts a comment, "at SECONDS
// COMMAND" times one. False, with `error` naming the line, when an "at"
// line does not read; the commands themselves are read when they run.
bool parseScenario(const std::string& text, Scenario& scenario, std::string* error = nullptr);

// Runs one command on `platform`; false when it does not read.
bool runScenarioCommand(SimPlatform& platform, const std::string& command);

}  // namespace tavlo
