// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes away (unless TAVLO_KEEP_SCRATCH is set).
#pragma once

#include <filesystem>
#include <string>

namespace tavlo {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "scratch");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `file`, replacing it.
void writeText(const std::filesystem::path& file, const std::string& text);

}  // namespace tavlo
