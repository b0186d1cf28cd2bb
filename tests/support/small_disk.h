// A small file system of its own for tests of a full disk: a tmpfs of a
// given size mounted on a fresh directory (mounting needs root), unmounted
// and removed when the object goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavlo::test {

class SmallDisk {
 public:
  explicit SmallDisk(int64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // False when the tmpfs could not be mounted; why() says why.
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // True when this process may mount (it runs as root): a disk that is not
  // mounted then is a failure, not a reason to skip.
  static bool mayMount();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Bytes still free for files.
  int64_t freeBytes() const;
  // Writes a filler file so that about `bytes` stay free (never less than
  // a page apart). False when the disk already has less than that.
  bool leaveFree(int64_t bytes);

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_;
  int fillers_ = 0;
};

}  // namespace tavlo::test

// In a test body: skips the test when `disk` could not be mounted because the
// test does not run as root, and fails it when it runs as root.
#define TAVLO_NEED_SMALL_DISK(disk)                                     \
  do {                                                                  \
    if (!(disk).mounted()) {                                            \
      if (::tavlo::test::SmallDisk::mayMount()) FAIL() << (disk).why(); \
      GTEST_SKIP() << "a small disk needs root: " << (disk).why();      \
    }                                                                   \
  } while (0)
