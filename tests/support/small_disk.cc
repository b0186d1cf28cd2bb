/*
 * Mounts a size-limited tmpfs on a fresh temporary directory so tests can run a disk out of space.
 * Failures are stored in why_ instead of thrown, so tests can skip or fail. leaveFree writes
 * filler files to bring free space down to a target.
 */
#include "tests/support/small_disk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavlo::test {

SmallDisk::SmallDisk(int64_t bytes) {
  std::string templ = (std::filesystem::temp_directory_path() / "tavlo-disk-XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    why_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  path_ = templ;
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  // The mount is nosuid and nodev, with the mount point readable only by its owner.
  if (::mount("tavlo-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH unmounts even while files are still open; the now-empty directory is removed after.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool SmallDisk::mayMount() {
  return ::geteuid() == 0;
}

int64_t SmallDisk::freeBytes() const {
  struct statvfs st;
  if (::statvfs(path_.c_str(), &st) != 0) return -1;
  // f_bavail counts blocks an unprivileged writer may use, in units of f_frsize.
  return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

bool SmallDisk::leaveFree(int64_t bytes) {
  // A failed statvfs gives -1 and so false. With 1048576 bytes free and 65536 asked, the filler is
  // 983040 bytes.
  int64_t fill = freeBytes() - bytes;
  if (fill < 0) return false;
  // Each call uses a new name, so earlier fillers stay and keep their space.
  std::string name = (path_ / ("filler." + std::to_string(fillers_++))).string();
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> zeros(size_t(fill), 0);
  bool ok = zeros.empty() || ::write(fd, zeros.data(), zeros.size()) == ssize_t(zeros.size());
  ::close(fd);
  return ok;
}

}  // namespace tavlo::test
