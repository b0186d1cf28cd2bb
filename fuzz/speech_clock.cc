// speech-clock's input: the first line is the rate, as the command line would
// give it (a rate that does not read ends in the usage message), the rest the
// lines the command reads. For a positive rate the placed positions must
// never go back.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/process.h"
#include "cli/diag/diagnostics.h"

using namespace tavlo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t end = input.find('\n');
  if (end == std::string::npos) return 0;
  auto rate = parsedMs(input.substr(0, end));
  if (!rate) return 0;
  std::string lines = input.substr(end + 1);
  if (lines.empty()) return 0;

  FILE* in = fmemopen(lines.data(), lines.size(), "r");
  char* outBytes = nullptr;
  size_t outSize = 0;
  FILE* out = open_memstream(&outBytes, &outSize);
  if (!in || !out) std::abort();
  placeClockLines(*rate, in, out);
  std::fclose(in);
  std::fclose(out);

  std::istringstream answers(std::string(outBytes, outSize));
  std::free(outBytes);
  long long previous = 0;
  bool first = true;
  for (long long position; answers >> position; first = false) {
    if (*rate > 0 && !first && position < previous) {
      std::fprintf(stderr, "position %lld after %lld\n", position, previous);
      std::abort();
    }
    previous = position;
  }
  return 0;
}
