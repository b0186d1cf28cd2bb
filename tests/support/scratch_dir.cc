/*
 * Creates scratch directories under the system temporary folder and writes text files into them;
 * each ScratchDir owns its path until it is destroyed.
 */
#include "tests/support/scratch_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tavlo {

ScratchDir::ScratchDir(const std::string& tag) {
  std::string templ =
      (std::filesystem::temp_directory_path() / ("tavlo-" + tag + "-XXXXXX")).string();
  // mkdtemp fills the XXXXXX in templ's buffer in place, so templ holds the created path
  // afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  // Setting the variable to any value keeps the directory.
  if (std::getenv("TAVLO_KEEP_SCRATCH")) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace tavlo
