// The simulated speech framework of the test build: analyzers whose results,
// failures and refusals a test chooses. Tests set it with setSimSpeech();
// the test executable reads TAVLO_SIM_SPEECH once, a list of settings
// separated by ";": off, supported=en-US,de-DE, installed=..., downloadable=...,
// format=none|RATE, refuse=1,3, fail=N, failatend, hang, echo=off.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/speech.h"

namespace tavlo {

struct SimSpeech {
  bool available = true;
  std::vector<std::string> supported{"en-US"};
  std::vector<std::string> installed{"en-US"};
  std::vector<std::string> downloadable;  // what an installation request installs
  bool requestFails = false;
  bool downloadFails = false;
  std::optional<AudioFormat> format = AudioFormat{16000, 1, false};
  std::set<int> refuse;    // analyzer starts (counted from 1) that fail
  int hold = 0;            // this start waits for releaseSimStart()
  int failing = 0;         // the first N started analyzers fail at their first input
  bool failAtEnd = false;  // result streams fail at the end of input instead of ending
  bool hang = false;       // finalisation never returns (until the next reset)
  bool echo = true;        // one final result " sim" per input, timed like it
  std::vector<TranscriptResult> script;  // delivered at the first input of the first analyzer
};

// Replaces the settings, forgets every record and ends any hang.
void setSimSpeech(SimSpeech settings);
// Lets a held start go on.
void releaseSimStart();
// Reads the settings list of TAVLO_SIM_SPEECH.
SimSpeech simSpeechFrom(const std::string& text);

// What the analyzers were given.
struct SimInput {
  int analyzer;  // which start, from 1
  MediaTime start;
  uint32_t frames;
  float first;  // the first sample
};
std::vector<SimInput> simInputs();

struct SimCounts {
  int starts = 0;
  int installRequests = 0;
  int downloads = 0;
  int reserves = 0;
};
SimCounts simCounts();

}  // namespace tavlo
