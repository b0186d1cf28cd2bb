/*
 * Command-line entry: runMain chooses a command from the arguments and never returns, since every
 * branch ends the process through exitProcess, mostly via exitWith, which logs an outcome's
 * message and exits with its status. Arguments that match no branch reach the usage failure. For
 * record, the part file is written and microphone permission settled before the Recorder is built,
 * its start is queued on the work queue, a detached thread feeds it standard-input commands, and
 * the main thread parks. The speech commands run as separate tasks bounded by ranWithin.
 */
#include "cli/entry.h"

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/channel.h"
#include "base/process.h"
#include "cli/diag/diagnostics.h"
#include "dirtools/commands.h"
#include "platform/permission.h"
#include "recorder/recorder.h"
#include "speech/commands.h"

namespace tavlo {
namespace {

constexpr const char* kUsage =
    "usage: tavlo-audio record --dir DIR [--part N --start-ms X] [--speech LOCALE] "
    "[--echo-cancel] | join --dir DIR | inspect --dir DIR | compact --dir DIR --out STAGING | "
    "speech-locales | speech-install LOCALE";

// Logs the outcome's message, if it has one, and exits with its status.
[[noreturn]] void exitWith(const Outcome& outcome) {
  if (!outcome.message.empty()) log(outcome.message);
  exitProcess(outcome.status);
}

[[noreturn]] void fail(const std::string& message) {
  exitWith(failed(message));
}

void writePartFile(const Process& process) {
  if (process.part < 1) return;
  // A whole offset is written as an integer: {"startMs":750}.
  double offset = process.startOffsetMs;
  Event meta = {{"startMs", offset}};
  // 9e15 lies below 2^53, so any whole double under it converts to int64 exactly; fractional or
  // larger offsets keep the double form.
  if (std::trunc(offset) == offset && std::fabs(offset) < 9e15) meta["startMs"] = int64_t(offset);
  auto path =
      std::filesystem::path(process.dir) / ("part." + std::to_string(process.part) + ".json");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << meta.dump();
}

void settleMicPermission(Process& process) {
  switch (micAuthorization()) {
    case MicAuth::restricted:
    case MicAuth::denied:
      log("no microphone access: allow it in the desktop's privacy settings");
      send(process, {{"t", "warn"}, {"code", "no-mic"}});
      break;
    case MicAuth::notDetermined: {
      // The answer comes through the callback; wait blocks until it signals, and only a refusal
      // sends the no-mic warning.
      auto answered = std::make_shared<Semaphore>();
      auto granted = std::make_shared<std::atomic<bool>>(false);
      requestMicAccess([answered, granted](bool yes) {
        *granted = yes;
        answered->signal();
      });
      answered->wait();
      if (!*granted) send(process, {{"t", "warn"}, {"code", "no-mic"}});
      break;
    }
    case MicAuth::authorized:
      break;
  }
}

// Reads commands from standard input until its end, handing each to `work`.
void readCommands(Process& process) {
  // Each line is moved into its own task, so commands run on work in the order read. finish is
  // queued after the last one, so it runs after all of them.
  readCommandLines(stdin, [&process](std::string line) {
    process.work->async([&process, line = std::move(line)] { process.recorder->command(line); });
  });
  process.work->async([&process] { process.recorder->finish(); });
}

[[noreturn]] void runRecord(Process& process) {
  writePartFile(process);
  settleMicPermission(process);
  process.recorder = new Recorder(process, process.dir);  // lives until the process ends
  // A write failure ends the recording through the same finish that end of input uses.
  setWriteFailureHandler(process, [&process] { process.recorder->finish(); });
  process.work->async([&process] { process.recorder->start(); });
  // Reading blocks on standard input, so it gets its own thread while the main thread parks.
  detachThread([&process] { readCommands(process); });
  parkMainThread();
}

[[noreturn]] void runDirectoryCommand(Process& process, const std::string& command) {
  process.dir = *process.argValue("--dir");
  // process.dir is replaced by the absolute path, which every later step uses.
  std::filesystem::path path = std::filesystem::absolute(process.dir);
  process.dir = path.string();
  // inspect and compact exit before create_directories, so only join and record create the
  // directory.
  if (command == "inspect") exitWith(inspectAudio(path));
  if (command == "compact") {
    auto out = process.argValue("--out");
    if (!out) fail("compact: --out is required");
    exitWith(compactAudio(process, path, std::filesystem::absolute(*out)));
  }
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  if (command == "join") exitWith(joinParts(process, path));
  runRecord(process);
}

// Runs `body` as an independent task and waits for it at most `seconds`.
bool ranWithin(double seconds, std::function<void()> body) {
  auto done = std::make_shared<Semaphore>();
  startTask([done, body = std::move(body)](TaskHandle&) {
    body();
    done->signal();
  });
  return done->wait(seconds);
}

}  // namespace

// Strips one trailing \n, then one \r, then spaces and tabs at both ends: "  stop \r\n" gives
// "stop", and a line of only blanks gives nullopt.
std::optional<std::string> commandOf(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string_view::npos) return std::nullopt;
  size_t e = line.find_last_not_of(" \t");
  return std::string(line.substr(b, e - b + 1));
}

void readCommandLines(FILE* in, const std::function<void(std::string)>& onCommand) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, in)) >= 0) {
    if (auto command = commandOf(std::string_view(buf, size_t(n)))) onCommand(std::move(*command));
  }
  free(buf);
}

void runMain(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stderr, nullptr, _IONBF, 0);
  const char* test = std::getenv("TAVLO_AUDIO_TEST");
  // Lives until the process ends, as every command does.
  Process& process = *new Process(executor(), std::vector<std::string>(argv, argv + argc), test);
  const std::vector<std::string>& args = process.args;

  size_t count = args.size();
  const std::string command = count >= 2 ? args[1] : "";

  // Each diagnostic branch ends the process itself, so control moves on only when a check fails; a
  // speech-clock whose rate won't parse falls through to usage.
  if (count >= 2 && command == "writer-probe") {
    if (!process.testing || !process.argValue("--dir") || !process.argValue("--me") ||
        !process.argValue("--them"))
      fail("writer-probe requires TAVLO_AUDIO_TEST=1 and fixture paths");
    runWriterProbe(process);
  }
  if (count >= 3 && command == "speech-clock") {
    if (auto rate = parsedMs(args[2])) runSpeechClock(*rate);
  }
  if (count >= 3 && command == "decode") exitWith(runDecode(args[2]));
  if (count >= 4 && command == "speech-file") {
    if (!speechAvailable()) fail("speech-file: no speech model is installed");
    std::string locale = args[2], file = args[3];
    auto outcome = std::make_shared<Outcome>();
    // The Outcome is shared so the task can still write it after a timeout; in that case the
    // process exits with a default Outcome. outQ is synced first so queued events go out.
    bool ended = ranWithin(600, [&process, outcome, locale, file] {
      *outcome = transcribeFile(process, locale, file);
    });
    process.outQ->sync([] {});
    exitWith(ended ? *outcome : Outcome{});
  }
  if (count >= 2 && (command == "speech-locales" || command == "speech-install")) {
    // Without a speech model these answer with fixed JSON and status 0 instead of failing.
    if (!speechAvailable()) {
      std::string line = command == "speech-locales"
                             ? "{\"available\":false,\"supported\":[],\"installed\":[]}\n"
                             : "{\"installed\":false}\n";
      writeAll(line);
      exitProcess(0);
    }
    if (command == "speech-locales") {
      ranWithin(900, [] { printSpeechLocales(); });
    } else {
      std::optional<std::string> locale;
      if (count >= 3) locale = args[2];
      ranWithin(900, [locale] { installSpeechLocale(locale); });
    }
    exitProcess(0);
  }
  // Directory commands need at least four arguments and a --dir value; anything else reaches the
  // usage failure.
  if (count >= 4 &&
      (command == "record" || command == "join" || command == "inspect" || command == "compact") &&
      process.argValue("--dir")) {
    runDirectoryCommand(process, command);
  }
  fail(kUsage);
}

}  // namespace tavlo
