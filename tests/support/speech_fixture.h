// Speech for tests: flite's voice "slt" saying a script, with the times at
// which the synthesiser placed each word, and word error rates.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavlo::test {

struct SpokenWord {
  std::string text;  // lower case, without punctuation
  double startMs = 0;
  double endMs = 0;
};

struct Speech {
  std::string wav;             // 16 kHz mono 16-bit
  std::vector<float> samples;  // the same audio
  std::vector<SpokenWord> words;
};

// Says `script` into `wavPath`, read from a text file as flite reads a
// script. Nothing when flite fails or its segments do not line up with the
// words.
std::optional<Speech> fliteSpeech(const std::string& script, const std::string& wavPath);

// The raw 32-bit float samples that `command` writes to standard output
// (its standard error dropped); empty when it cannot run.
std::vector<float> floatSamplesOf(const std::string& command);

// espeak-ng's voice `name` saying `text`, mono at 48 kHz; `room`: as a
// microphone hears it across a room (band-limited, reverberant), 10 dB
// quieter.
std::vector<float> espeakVoice(const std::string& name, const std::string& text, bool room = false);

// Lower-case words without punctuation ("Don't stop." gives don't, stop).
std::vector<std::string> wordsOf(const std::string& text);

// Word-level edit distance over the length of `truth`.
double wordErrorRate(const std::vector<std::string>& truth, const std::vector<std::string>& heard);

// The pairs (index in truth, index in heard) of the words a minimal edit
// leaves as they are.
std::vector<std::pair<size_t, size_t>> matchedWords(const std::vector<std::string>& truth,
                                                    const std::vector<std::string>& heard);

}  // namespace tavlo::test
