// Part metadata as join reads it: the first line is the name of a file in the
// recording directory, the rest the content of every "part.N.json" that the
// listing asks for.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dirtools/parts.h"
#include "tests/support/scratch_dir.h"

using namespace tavlo;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t end = input.find('\n');
  std::string name = end == std::string::npos ? "me.1.m4a" : input.substr(0, end);
  std::string text = end == std::string::npos ? input : input.substr(end + 1);
  if (name.empty() || name.size() > 200 || name == "." || name == ".." ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return 0;

  static ScratchDir dir("fuzz-parts");
  std::error_code ignored;
  for (auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path(), ignored);
  put(dir / name, "");
  put(dir / "part.1.json", text);
  for (auto& part : partsOf("me", dir.path()))
    if (part.number >= 1) put(dir / ("part." + std::to_string(part.number) + ".json"), text);

  double first = partStartMs(1, dir.path());
  int64_t before = INT64_MIN;
  for (auto& part : partsOf("me", dir.path())) {
    if (part.number < before) broken("parts out of order");
    before = part.number;
    if (part.url.parent_path() != dir.path()) broken("a part outside the directory");
    if (!fs::exists(part.url)) broken("a part that does not exist");
    // Every part reads the same text, so the same start (NaN for none).
    if (part.number >= 1 &&
        !(part.startMs == first || (std::isnan(part.startMs) && std::isnan(first))))
      broken("two readings of one text differ");
  }
  return 0;
}
