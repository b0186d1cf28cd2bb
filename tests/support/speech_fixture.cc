/*
 * Makes test speech with known word timings and scores transcripts against it. fliteSpeech runs
 * flite twice: once on the whole script for the audio and timed phones, and once with each word
 * said alone to learn each word's phone count. It then walks the timed phones, skipping pauses, to
 * give each word start and end milliseconds. wordsOf, wordErrorRate and matchedWords compare word
 * lists by edit distance. floatSamplesOf and espeakVoice read raw 32-bit float audio from shell
 * pipelines.
 */
#include "tests/support/speech_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tavlo::test {
namespace {

std::string quoted(const std::string& s) {
  std::string q = "'";
  // Each quote becomes '\'' for the shell, so it's turns into 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::optional<std::string> outputOf(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A nonzero exit status discards whatever was read.
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

// flite's segments as (phone, end seconds) in audio of `seconds`. Reading a
// file it says one utterance per line, each timed from its own start; the
// lines' own ends add up to a little more than the audio (about 2 ms per
// line), so that excess is taken off evenly at each line break.
std::vector<std::pair<std::string, double>> segmentsOf(const std::string& psdur, double seconds) {
  std::vector<std::vector<std::pair<std::string, double>>> lines;
  double total = 0;
  std::istringstream text(psdur);
  for (std::string line; std::getline(text, line);) {
    std::istringstream in(line);
    std::vector<std::pair<std::string, double>> segs;
    // Items look like "phone:end"; items without a colon are ignored, and lines without any items
    // are skipped.
    for (std::string item; in >> item;) {
      size_t colon = item.find(':');
      if (colon != std::string::npos)
        segs.emplace_back(item.substr(0, colon), std::atof(item.c_str() + colon + 1));
    }
    if (segs.empty()) continue;
    total += segs.back().second;
    lines.push_back(std::move(segs));
  }
  // Two lines ending at 1.002 and 2.002 s for 3.0 s of audio give total 3.004 and excess 0.002, so
  // the second line starts at 1.000.
  double excess = lines.size() > 1 ? (total - seconds) / double(lines.size()) : 0;
  std::vector<std::pair<std::string, double>> all;
  double offset = 0;
  for (const auto& segs : lines) {
    for (const auto& [phone, end] : segs) all.emplace_back(phone, offset + end);
    offset += segs.back().second - excess;
  }
  return all;
}

std::vector<std::string> phonesOf(const std::string& ps) {
  std::vector<std::string> phones;
  std::istringstream in(ps);
  std::string p;
  while (in >> p) phones.push_back(p);
  return phones;
}

std::optional<std::vector<float>> wavSamples(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return std::nullopt;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      // The data is read as 16-bit PCM, capped at the bytes present, and scaled into [-1, 1).
      size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2;
      std::vector<float> samples(n);
      for (size_t i = 0; i < n; ++i) {
        int16_t v;
        std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
        samples[i] = float(v) / 32768.0f;
      }
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  // The appended space flushes the last word. "Don't stop!" gives "don't" and "stop".
  for (char c : text + " ") {
    if (std::isalnum((unsigned char)c) || c == '\'') {
      w += char(std::tolower((unsigned char)c));
    } else if (!w.empty()) {
      words.push_back(w);
      w.clear();
    }
  }
  return words;
}

namespace {

// Edit distances between every prefix of `a` and every prefix of `b`.
std::vector<std::vector<size_t>> distances(const std::vector<std::string>& a,
                                           const std::vector<std::string>& b) {
  // d[i][j] is the fewest insertions, deletions and substitutions turning a's first i words into
  // b's first j; row and column 0 count pure deletions and insertions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
  return d;
}

}  // namespace

double wordErrorRate(const std::vector<std::string>& truth, const std::vector<std::string>& heard) {
  if (truth.empty()) return heard.empty() ? 0 : 1;
  // Four true words with one substituted give 0.25. Extra heard words can push the rate above 1.
  return double(distances(truth, heard)[truth.size()][heard.size()]) / double(truth.size());
}

std::vector<std::pair<size_t, size_t>> matchedWords(const std::vector<std::string>& truth,
                                                    const std::vector<std::string>& heard) {
  auto d = distances(truth, heard);
  std::vector<std::pair<size_t, size_t>> pairs;
  // Walking back from the full table, a diagonal step over equal words is taken first; the pairs
  // are indices of aligned equal words, reversed into increasing order.
  size_t i = truth.size(), j = heard.size();
  while (i > 0 && j > 0) {
    if (truth[i - 1] == heard[j - 1] && d[i][j] == d[i - 1][j - 1]) {
      pairs.emplace_back(--i, --j);
    } else if (d[i][j] == d[i - 1][j - 1] + 1) {
      --i, --j;
    } else if (d[i][j] == d[i - 1][j] + 1) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

std::optional<Speech> fliteSpeech(const std::string& script, const std::string& wavPath) {
  Speech speech;
  speech.wav = wavPath;
  std::string textPath = wavPath + ".txt";
  // flite reads the script from a text file beside the WAV, which is removed afterwards.
  std::ofstream(textPath) << script;
  auto psdur =
      outputOf("flite -voice slt -psdur -f " + quoted(textPath) + " -o " + quoted(wavPath));
  std::remove(textPath.c_str());
  if (!psdur) return std::nullopt;
  auto samples = wavSamples(wavPath);
  if (!samples) return std::nullopt;
  speech.samples = std::move(*samples);

  // Each word said on its own gives its phone count; the words of the
  // whole script are those runs of phones, in order, between pauses.
  auto words = wordsOf(script);
  std::string apart;
  // A period after each word makes flite pause between them, so the phone runs between "pau" marks
  // count each word's phones.
  for (const auto& w : words) apart += w + ". ";
  auto alone = outputOf("flite -voice slt -ps -t " + quoted(apart) + " -o none");
  if (!alone) return std::nullopt;
  std::vector<size_t> counts;
  size_t run = 0;
  for (const auto& p : phonesOf(*alone)) {
    if (p == "pau") {
      if (run) counts.push_back(run);
      run = 0;
    } else {
      ++run;
    }
  }
  // Merged or split words change the number of runs, and then no timing is given.
  if (counts.size() != words.size()) return std::nullopt;

  // The duration assumes flite's output is at 16000 Hz.
  auto segs = segmentsOf(*psdur, double(speech.samples.size()) / 16000);
  size_t at = 0;
  double prevEnd = 0;
  for (size_t k = 0; k < words.size(); ++k) {
    while (at < segs.size() && segs[at].first == "pau") prevEnd = segs[at++].second;
    if (at + counts[k] > segs.size()) return std::nullopt;
    double start = prevEnd;
    for (size_t i = 0; i < counts[k]; ++i) {
      // A pause inside a word's phones means the counts and the segments disagree, so the whole
      // result is dropped.
      if (segs[at].first == "pau") return std::nullopt;
      prevEnd = segs[at++].second;
    }
    speech.words.push_back({words[k], start * 1000, prevEnd * 1000});
  }
  return speech;
}

std::vector<float> floatSamplesOf(const std::string& command) {
  std::vector<float> out;
  // stderr is discarded and the exit status is not used; fread counts whole floats, so trailing
  // bytes of a partial float are lost.
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  float buf[4096];
  size_t n;
  while ((n = fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

std::vector<float> espeakVoice(const std::string& name, const std::string& text, bool room) {
  // sox converts espeak-ng's WAV to raw mono 32-bit floats at 48000 Hz. `room` adds band limiting,
  // reverb and a 10 dB cut.
  std::string cmd = "espeak-ng -v " + name + " --stdout \"" + text +
                    "\" | sox -t wav - -t raw -e floating-point -b 32 -r 48000 -c 1 -";
  if (room) cmd += " highpass 120 lowpass 5000 reverb 40 50 30 100 0 0 vol -10dB";
  return floatSamplesOf(cmd);
}

}  // namespace tavlo::test
