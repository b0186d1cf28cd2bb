/*
 * Runs child processes for tests and collects what they leave behind. runProgram builds the
 * environment and argument arrays and three pipes, then forks. It polls to feed stdin and drain
 * stdout and stderr until both output pipes reach end of file or the deadline passes, and then
 * reaps the child. measuredRun spawns a program with its output discarded and reads the child's
 * resource usage through wait4. TempDir and readFile are small file helpers.
 */
#include "tests/support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tavlo::test {

std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  // Entries without '=' are dropped. The map sorts the result by name and lets each change replace
  // or erase one name.
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : changes) {
    if (v)
      envMap[k] = *v;
    else
      envMap.erase(k);
  }
  std::vector<std::string> out;
  for (auto& [k, v] : envMap) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> execArray(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  // The pointers stay valid only while `strings` is alive and unchanged.
  for (auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int in[2], out[2], err[2];
  // O_CLOEXEC closes the original pipe descriptors at exec; the dup2 copies on 0, 1 and 2 do not
  // carry the flag and survive. On failure the result keeps status -1.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  // Everything the child needs is made before fork: only exec-safe calls after.
  std::vector<std::string> envStrings = environmentWith(options.env);
  std::vector<char*> cenv = execArray(envStrings), cargs = execArray(argv);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // execve does no PATH lookup, so argv[0] must be a path. Both exec failure and chdir failure
    // show up as status 127.
    execve(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  // Closing the child's ends here is what lets reads return end of file once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Ignoring SIGPIPE makes a write to a child that stopped reading fail with an error instead of
  // killing this process; the setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);

  size_t inputAt = 0;
  int inFd = in[1];
  // Non-blocking writes return partial counts instead of stalling while the child waits for its
  // output to be drained.
  fcntl(inFd, F_SETFL, O_NONBLOCK);
  // With no input, stdin is closed at once so the child reads end of file.
  if (options.input.empty()) {
    close(inFd);
    inFd = -1;
  }
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeoutSeconds);
  int outFd = out[0], errFd = err[0];
  char buf[65536];
  // The loop ends on the output pipes alone; unwritten input does not keep it running.
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // On timeout the child is killed; the descriptors are closed below and waitpid reaps it.
    if (left <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    // A failed poll (such as EINTR) retries, and the deadline is checked again first.
    if (poll(fds, n, int(left)) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, options.input.data() + inputAt, options.input.size() - inputAt);
        if (w > 0) inputAt += size_t(w);
        // Any error other than EAGAIN, such as EPIPE, abandons the rest of the input.
        if (w < 0 && errno != EAGAIN) inputAt = options.input.size();
        if (inputAt >= options.input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      // Both end of file and a read error end that stream.
      if (r <= 0) {
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      } else {
        (fds[i].fd == outFd ? result.out : result.err).append(buf, size_t(r));
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  int status = 0;
  waitpid(pid, &status, 0);
  // status stays -1 when a signal ended the child.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tavlo-test-XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Passing error_code keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ignored);
}

// A missing file gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ChildUsage measuredRun(const std::vector<std::string>& argv) {
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdin and stdout go to /dev/null; stderr is inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ChildUsage usage;
  auto began = std::chrono::steady_clock::now();
  pid_t pid;
  // Unlike runProgram, posix_spawnp searches PATH.
  int spawned = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return usage;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return usage;
  usage.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Seconds and microseconds are summed separately: 1 s + 500000 us user and 0 s + 250000 us
  // system give 1.75.
  usage.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MB.
  usage.rssMb = double(ru.ru_maxrss) / 1024;
  usage.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return usage;
}

}  // namespace tavlo::test
