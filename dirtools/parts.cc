/*
 * Finds the parts of a recording's tracks in its directory and keeps copies of audio files that
 * are about to be replaced. partsOf gives the track's whole file as part 0 with start 0. Each
 * "<track>.<n>.m4a" with n of 1 or more gets the start read by partStartMs from part.<n>.json. The
 * list is sorted by number. retainAudio hard-links a file into "original" under a random prefix
 * from uuidText, so the data survives when the file is later removed.
 */
#include "dirtools/parts.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "base/process.h"

namespace tavlo {
namespace fs = std::filesystem;

namespace {

// Marks a start that is missing or unreadable, so callers that test for a finite start refuse the
// part.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Empty pieces are dropped, so "me..1.m4a" gives the same three pieces as "me.1.m4a".
std::vector<std::string> nonEmptyPieces(const std::string& name) {
  std::vector<std::string> pieces;
  std::string piece;
  std::istringstream in(name);
  while (std::getline(in, piece, '.'))
    if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

}  // namespace

double partStartMs(int64_t number, const fs::path& dir) {
  std::ifstream in(dir / ("part." + std::to_string(number) + ".json"), std::ios::binary);
  if (!in) return kNaN;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return kNaN;
  auto it = json.find("startMs");
  if (it == json.end() || !it->is_number()) return kNaN;
  // Any JSON number is accepted, including negative values.
  return it->get<double>();
}

std::vector<PartEntry> partsOf(const std::string& track, const fs::path& dir) {
  std::vector<PartEntry> parts;
  std::error_code ec;
  fs::path whole = dir / (track + ".m4a");
  if (fs::exists(whole, ec)) parts.push_back({0, whole, 0});

  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto pieces = nonEmptyPieces(name);
    if (pieces.size() != 3 || pieces[0] != track || pieces[2] != "m4a") continue;
    auto number = parsedInteger(pieces[1]);
    // Numbers below 1 are skipped, so no listed file can take part 0 from the whole track file.
    if (!number || *number < 1) continue;
    parts.push_back({*number, dir / name, partStartMs(*number, dir)});
  }
  // A stable sort keeps directory order among entries with equal numbers.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const PartEntry& a, const PartEntry& b) { return a.number < b.number; });
  return parts;
}

std::string uuidText() {
  std::random_device random;
  uint8_t bytes[16];
  // Four 32-bit draws fill the 16 bytes, each word stored low byte first.
  for (int i = 0; i < 16; i += 4) {
    uint32_t word = random();
    for (int k = 0; k < 4; k++) bytes[i + k] = uint8_t(word >> (8 * k));
  }
  bytes[6] = (bytes[6] & 0x0f) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static constexpr const char* hex = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; i++) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout in uppercase hex.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 0x0f];
  }
  return text;
}

std::error_code retainAudio(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  fs::path original = dir / "original";
  fs::create_directories(original, ec);
  if (ec) return ec;
  // A hard link shares the file's data without a copy. It fails when the target name already
  // exists, and the random prefix keeps two retained files with the same name apart.
  fs::create_hard_link(file, original / (uuidText() + "-" + file.filename().string()), ec);
  return ec;
}

}  // namespace tavlo
