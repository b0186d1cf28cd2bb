/*
 * Starts a program with piped standard streams and reads them on two threads: readEvents turns
 * standard output into HelperEvents (a JSON line, plus 4 * n bytes of floats after a pcm line),
 * and readLog appends standard error to the log. Both share mu_ and cv_, and each append notifies,
 * so waitFor and waitForLog recheck their conditions. wait reaps the program and then joins both
 * readers, so events() and log() are complete after it returns; the destructor kills, reaps and
 * joins the same way.
 */
#include "tests/support/live_helper.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tavlo::test {
namespace {

// Monotonic nanoseconds, the clock of spawnedNs_ and arrivedNs, so these compare with other
// CLOCK_MONOTONIC times.
int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Reads exactly `n` bytes; false at the end of the stream.
bool readAll(int fd, char* p, size_t n) {
  // Retries on EINTR and continues after short reads; a zero return (end of stream) or another
  // error ends with false.
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

LiveHelper::LiveHelper(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return;
  // Everything the child needs is made before fork: other threads run.
  std::vector<std::string> vars;
  // Keeps each inherited variable whose name, the text before '=', is not a key of env, so a key
  // in env replaces the inherited value rather than duplicating it.
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    if (!env.count(var.substr(0, var.find('=')))) vars.push_back(var);
  }
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // Taken just before fork, the earliest moment the program could start.
  spawnedNs_ = nowNs();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // All six pipe ends are closed after the dups, so only descriptors 0, 1 and 2 keep the pipes
    // open in the program.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve failed; wait then reports 127.
    _exit(127);
  }
  // The parent drops the child's ends; otherwise the readers would never see end of stream.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  outReader_ = std::thread([this, fd = out[0]] { readEvents(fd); });
  errReader_ = std::thread([this, fd = err[0]] { readLog(fd); });
}

LiveHelper::~LiveHelper() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  closeInput();
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

bool LiveHelper::send(const std::string& line) {
  if (in_ < 0) return false;
  std::string text = line + "\n";
  // True only when the whole line went out in one write.
  return write(in_, text.data(), text.size()) == ssize_t(text.size());
}

void LiveHelper::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void LiveHelper::readEvents(int fd) {
  std::string line;
  char c;
  for (;;) {
    line.clear();
    // Reads one byte at a time up to the newline, so no byte of a following pcm payload is taken
    // into the line.
    bool ok;
    while ((ok = readAll(fd, &c, 1)) && c != '\n') line += c;
    if (!ok) break;
    HelperEvent ev;
    // Stamped when the line is complete, before any payload is read.
    ev.arrivedNs = nowNs();
    // Without exceptions, a line that is not JSON becomes a discarded value and is still stored as
    // an event.
    ev.e = nlohmann::json::parse(line, nullptr, false);
    if (ev.e.is_object() && ev.e.value("t", "") == "pcm") {
      // n counts floats: n = 160 means 640 payload bytes follow the line.
      size_t n = ev.e.value("n", size_t(0));
      ev.payload.resize(n);
      // A payload cut short by end of stream drops its event and ends reading.
      if (!readAll(fd, reinterpret_cast<char*>(ev.payload.data()), n * 4)) break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(ev));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  // Marks the end, so waitFor stops waiting for events that cannot come.
  outDone_ = true;
  cv_.notify_all();
}

void LiveHelper::readLog(int fd) {
  char buf[1024];
  ssize_t n;
  // Loops while data arrives or a read was interrupted; ends on end of stream or another error.
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n <= 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    log_.append(buf, size_t(n));
    cv_.notify_all();
  }
  close(fd);
}

bool LiveHelper::waitFor(const std::function<bool(const std::vector<HelperEvent>&)>& pred,
                         double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  // Wakes at each notify and stops early once the output ended; the final pred call makes that
  // case, and a timeout, return whether pred actually holds.
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    return pred(events_) || outDone_;
  }) && pred(events_);
}

bool LiveHelper::waitForLog(const std::string& text, double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  // The end of standard error is not watched, so a log that ends without `text` waits the whole
  // time.
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return log_.find(text) != std::string::npos; });
}

std::optional<int> LiveHelper::wait(double seconds) {
  if (pid_ <= 0) return std::nullopt;
  // Deadline in ns: seconds = 2.5 gives now + 2'500'000'000.
  int64_t until = nowNs() + int64_t(seconds * 1e9);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (nowNs() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return std::nullopt;
    }
    // Polls every 10 ms, since waitpid has no time-out of its own.
    usleep(10000);
  }
  pid_ = -1;
  // Joined only after the exit, so every event and log line the program wrote is in events_ and
  // log_ when this returns.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A signal gives its number negated: SIGKILL gives -9.
  return -WTERMSIG(status);
}

std::vector<HelperEvent> LiveHelper::events() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::string LiveHelper::log() {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<nlohmann::json> eventsOf(const std::vector<HelperEvent>& events, const std::string& t,
                                     const std::string& code) {
  std::vector<nlohmann::json> out;
  // An empty code matches every event of kind t.
  for (auto& ev : events)
    if (ev.e.is_object() && ev.e.value("t", "") == t &&
        (code.empty() || ev.e.value("code", "") == code))
      out.push_back(ev.e);
  return out;
}

PcmTimeline pcmTimeline(const std::vector<HelperEvent>& events, const std::string& track) {
  PcmTimeline tl;
  bool first = true;
  for (auto& ev : events) {
    if (!ev.e.is_object() || ev.e.value("t", "") != "pcm" || ev.e.value("track", "") != track)
      continue;
    double ms = ev.e.value("ms", 0.0);
    if (first) {
      tl.firstMs = ms;
      first = false;
    }
    // 16 samples per ms, rounded: an event at ms 1020.5 on a timeline with firstMs 1000 starts at
    // sample int(20.5 * 16 + 0.5) = 328.
    auto at = int64_t((ms - tl.firstMs) * 16.0 + 0.5);
    // Events earlier than the first one of the track are dropped.
    if (at < 0) continue;
    size_t end = size_t(at) + ev.payload.size();
    // Gaps grow the vector with zeros; an overlapping event overwrites the earlier samples.
    if (tl.samples.size() < end) tl.samples.resize(end, 0.0f);
    std::memcpy(tl.samples.data() + at, ev.payload.data(), ev.payload.size() * 4);
  }
  return tl;
}

}  // namespace tavlo::test
