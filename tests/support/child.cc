/*
 * Runs a program as a child process with pipes on its standard input, output and error, and a
 * background thread that gathers its output. The thread polls both output pipes and a wake pipe.
 * Standard output goes through a protocol reader into a list of events, and standard error into a
 * text buffer, all under one mutex with a condition variable that waiters block on. waitFor scans
 * events from a cursor, so each is returned at most once. wait reaps the process and then lets the
 * output drain, and the destructor kills a child still running and stops the thread through the
 * wake pipe.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/run.h"

namespace tavlo::test {

Child::Child(const std::vector<std::string>& argv,
             const std::map<std::string, std::optional<std::string>>& env) {
  int in[2], out[2], err[2];
  // The pipes are close-on-exec, so after execve the child keeps only the copies duplicated onto
  // 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) ||
      pipe2(wake_, O_CLOEXEC))
    return;
  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<char*> cenv = execArray(envStrings), cargs = execArray(argv);

  // SIGPIPE is ignored for the whole process, so writing to a child that has exited fails with an
  // error instead of ending the test.
  signal(SIGPIPE, SIG_IGN);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // execve does not search PATH, so argv[0] must be a path. Status 127 means the exec failed.
    execve(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  // The parent closes its copies of the child's ends, so its reads see end of file once the child
  // exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  thread_ = std::thread([this] { pump(); });
}

Child::~Child() {
  if (pid_ > 0) {
    bool running;
    {
      std::lock_guard<std::mutex> lock(mu_);
      running = !exited_;
    }
    if (running) {
      kill(pid_, SIGKILL);
      wait(5);
    }
  }
  closeInput();
  // A 'q' on the wake pipe makes pump leave its loop, so the join below returns.
  if (wake_[1] >= 0) {
    char c = 'q';
    ssize_t ignored = ::write(wake_[1], &c, 1);
    (void)ignored;
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {out_, err_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void Child::write(const std::string& text) {
  size_t at = 0;
  // Partial writes are continued and EINTR is retried. Any other error, such as a closed input,
  // drops the rest silently.
  while (in_ >= 0 && at < text.size()) {
    ssize_t n = ::write(in_, text.data() + at, text.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    at += size_t(n);
  }
}

void Child::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Only the pump thread closes the output pipe, since it may be polling it. This call sets the flag
// and wakes the thread with a byte other than 'q'.
void Child::closeOutput() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closeOut_ = true;
  }
  char c = 'c';
  ssize_t ignored = ::write(wake_[1], &c, 1);
  (void)ignored;
}

void Child::pump() {
  char buf[65536];
  int out = out_, err = err_;
  for (;;) {
    pollfd fds[3];
    int n = 0;
    fds[n++] = {wake_[0], POLLIN, 0};
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    // The thread ends once both output pipes are closed.
    if (out < 0 && err < 0) break;
    if (poll(fds, nfds_t(n), -1) < 0) continue;
    if (fds[0].revents) {
      // One byte is read per wakeup: 'q' stops the thread, and any other byte makes it check for a
      // requested close.
      ssize_t r = read(wake_[0], buf, 1);
      if (r == 1 && buf[0] == 'q') break;
      std::lock_guard<std::mutex> lock(mu_);
      if (closeOut_ && out >= 0) {
        close(out);
        out = -1;
        out_ = -1;
        outDone_ = true;
        cv_.notify_all();
      }
    }
    for (int i = 1; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      ssize_t r = read(fd, buf, sizeof buf);
      std::lock_guard<std::mutex> lock(mu_);
      // End of file or a read error closes that pipe. Only the end of standard output sets
      // outDone_.
      if (r <= 0) {
        if (fd == out) {
          outDone_ = true;
          out = -1;
          close(out_);
          out_ = -1;
        } else {
          err = -1;
          close(err_);
          err_ = -1;
        }
      } else if (fd == out) {
        // The reader can hold a partial event across reads. Only complete events are appended.
        reader_.feed(std::string_view(buf, size_t(r)));
        while (auto e = reader_.next()) events_.push_back(std::move(*e));
      } else {
        errText_.append(buf, size_t(r));
      }
      cv_.notify_all();
    }
  }
}

std::optional<HostEvent> Child::waitFor(const std::function<bool(const HostEvent&)>& match,
                                        double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    for (; cursor_ < events_.size(); ++cursor_)
      if (match(events_[cursor_])) return events_[cursor_++];
    // Waiting stops once standard output has ended or the stream is malformed, since no more
    // events can arrive.
    if (outDone_ || !reader_.ok()) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<HostEvent> Child::waitFor(const std::string& type, double seconds) {
  return waitFor([&](const HostEvent& e) { return e.type() == type; }, seconds);
}

int Child::wait(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  for (;;) {
    // The child is polled every 5 ms. On timeout it is killed and reaped, and -1 is returned
    // without draining the output.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      std::lock_guard<std::mutex> lock(mu_);
      exited_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Let the reader take in the last bytes.
  {
    std::unique_lock<std::mutex> lock(mu_);
    exited_ = true;
    // A child ended by a signal reports -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // This waits up to 5 s for both pipes to end, so events and error text written just before
    // exit are collected.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return outDone_ && err_ < 0; });
    return status_;
  }
}

std::vector<HostEvent> Child::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::string Child::err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errText_;
}

bool Child::protocolOk() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Output that ended mid-event counts as a protocol error unless closeOutput cut it off.
  return reader_.ok() && (!outDone_ || closeOut_ || reader_.atBoundary());
}

std::string Child::protocolError() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reader_.ok()) return reader_.error();
  if (outDone_ && !closeOut_ && !reader_.atBoundary()) return "the output ends inside an event";
  return "";
}

}  // namespace tavlo::test
