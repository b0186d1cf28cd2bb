/*
 * Reads the scenario language. parseScenario strips comments and splits lines into commands to run
 * at once and "at SECONDS" commands. runScenarioCommand turns one line into SimPlatform calls.
 * loadScenario runs the immediate lines in order, then queues each timed line with its delay.
 * Options are space-separated words, either key=value or bare flags, and name and error take the
 * rest of the line. A command is read only when it runs, so a bad timed command is logged at its
 * time instead of failing the load.
 */
#include "platform/sim/scenario.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/sim/state.h"

namespace tavlo {
namespace {

// A bare word such as "noname" becomes a key with an empty value; for repeated keys the last one
// wins.
std::map<std::string, std::string> options(std::istringstream& in, std::string* name) {
  std::map<std::string, std::string> opts;
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) {
      opts[word] = "";
      continue;
    }
    std::string key = word.substr(0, eq);
    std::string value = word.substr(eq + 1);
    // The name takes the rest of the line, spacing included: "name=USB Mic  Pro" gives "USB Mic
    // Pro", and no options after it are read.
    if (key == "name" && name) {
      std::string rest;
      std::getline(in, rest);
      *name = value + rest;
      continue;
    }
    // Error text also swallows the rest of the line, so it must come last.
    if (key == "error") {
      std::string rest;
      std::getline(in, rest);
      value += rest;
    }
    opts[key] = value;
  }
  return opts;
}

std::optional<SimOp> opNamed(const std::string& name) {
  static const std::map<std::string, SimOp> ops = {
      {"tap", SimOp::tap},
      {"tap-format", SimOp::tapFormat},
      {"aggregate", SimOp::aggregate},
      {"io-proc", SimOp::ioProc},
      {"device-start", SimOp::deviceStart},
      {"bind", SimOp::bind},
      {"engine-start", SimOp::engineStart},
      {"rate-set", SimOp::rateSet},
      {"rate-read", SimOp::rateRead},
  };
  auto it = ops.find(name);
  if (it == ops.end()) return std::nullopt;
  return it->second;
}

double number(const std::string& text, double fallback = 0) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The whole text must parse: "44100" gives 44100, while "fast", "12x" and "" give the fallback.
  return end && *end == 0 && !text.empty() ? v : fallback;
}

}  // namespace

bool runScenarioCommand(SimPlatform& p, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "defaults") {
    p.useDefaults();
  } else if (cmd == "device") {
    SimDevice d;
    if (!(in >> d.uid)) return false;
    std::string name;
    bool named = false;
    auto o = options(in, &name);
    if (!name.empty() || o.count("name")) named = true;
    // Without a name option the uid doubles as the name.
    d.name = named ? name : d.uid;
    d.hasName = !o.count("noname");
    // Looking up a missing key inserts an empty value, which yields the fallback.
    d.inputChannels = uint32_t(number(o["in"], 0));
    d.outputChannels = uint32_t(number(o["out"], 0));
    d.rate = number(o["rate"], 48000);
    if (o.count("client-rate")) d.clientRate = number(o["client-rate"], d.rate);
    // Any value except "0" allows the device to be a default.
    d.canBeDefault = o.count("default-ok") ? o["default-ok"] != "0" : true;
    // Input devices play 440 Hz by default; others are silent.
    d.source.frequency = number(o["tone"], d.inputChannels ? 440 : 0);
    d.source.amplitude = o.count("amp") ? number(o["amp"], 0.1) : 0.1;
    d.source.file = o["file"];
    p.addDevice(d);
  } else if (cmd == "unplug") {
    std::string uid;
    if (!(in >> uid)) return false;
    p.unplug(uid);
  } else if (cmd == "default-input" || cmd == "default-output") {
    std::string uid;
    if (!(in >> uid)) return false;
    // "none" clears the default.
    if (uid == "none") uid.clear();
    if (cmd == "default-input")
      p.setDefaultInput(uid);
    else
      p.setDefaultOutput(uid);
  } else if (cmd == "skew") {
    std::string uid, ppm;
    // The NAN fallback makes unreadable ppm values fail the finiteness check.
    if (!(in >> uid >> ppm) || !std::isfinite(number(ppm, NAN))) return false;
    p.setSkew(uid, number(ppm));
  } else if (cmd == "rate" || cmd == "client-rate") {
    std::string uid, hz;
    // An unreadable rate falls back to 0 and is refused, so "rate usb fast" does not read.
    if (!(in >> uid >> hz) || !(number(hz) > 0)) return false;
    if (cmd == "rate")
      p.setRate(uid, number(hz));
    else
      p.setClientRate(uid, number(hz));
  } else if (cmd == "tap-rate") {
    std::string hz;
    if (!(in >> hz)) return false;
    // "auto" passes 0, and so does any unreadable value.
    p.setTapRate(hz == "auto" ? 0 : number(hz));
  } else if (cmd == "tap-format") {
    auto o = options(in, nullptr);
    p.setTapFormat(uint32_t(number(o["channels"], 2)), o["interleaved"] != "0");
  } else if (cmd == "process") {
    std::string pidText;
    if (!(in >> pidText)) return false;
    auto o = options(in, nullptr);
    int32_t self = p.currentProcessId();
    // The parent is 1 unless given: "self" is the current process, "host" is the current process's
    // parent, otherwise a number.
    int32_t parent = 1;
    if (o["parent"] == "self")
      parent = self;
    else if (o["parent"] == "host")
      parent = p.parentProcessId(self);
    else if (o.count("parent"))
      parent = int32_t(number(o["parent"], 1));
    SimSource plays{number(o["tone"], 0), o.count("amp") ? number(o["amp"], 0.1) : 0.1, o["file"]};
    p.addProcess(int32_t(number(pidText, 0)), parent, plays);
  } else if (cmd == "self") {
    std::string pid;
    if (!(in >> pid)) return false;
    auto o = options(in, nullptr);
    p.setSelf(int32_t(number(pid)), int32_t(number(o["host"], 1)));
  } else if (cmd == "stop-engine") {
    p.stopEngines();
  } else if (cmd == "fail") {
    std::string name, status;
    if (!(in >> name >> status)) return false;
    auto op = opNamed(name);
    if (!op) return false;
    auto o = options(in, nullptr);
    // When times is absent or unreadable it is -1.
    int times = o.count("times") ? int(number(o["times"], -1)) : -1;
    p.fail(*op, Status(number(status)), times, o["error"]);
  } else if (cmd == "permission") {
    std::string v;
    if (!(in >> v)) return false;
    if (v == "missing")
      p.setCapturePermission(std::nullopt);
    else
      p.setCapturePermission(int(number(v, 2)));
  } else if (cmd == "request") {
    std::string v;
    if (!(in >> v)) return false;
    if (v == "granted")
      p.setRequestAnswer(SimRequest::granted);
    else if (v == "refused")
      p.setRequestAnswer(SimRequest::refused);
    else if (v == "later")
      p.setRequestAnswer(SimRequest::later);
    else
      return false;
  } else if (cmd == "answer") {
    std::string v;
    if (!(in >> v) || (v != "granted" && v != "refused")) return false;
    p.answerRequest(v == "granted");
  } else if (cmd == "mic-auth") {
    std::string v;
    if (!(in >> v)) return false;
    // Values must lie in 0 to 3; unreadable text falls back to 3 and is accepted. The current
    // micAnswer is kept.
    int n = int(number(v, 3));
    if (n < 0 || n > 3) return false;
    p.setMicAuth(MicAuth(n), p.micAnswer());
  } else if (cmd == "mic-answer") {
    std::string v;
    if (!(in >> v)) return false;
    // Anything other than "yes" means no.
    p.setMicAuth(p.micAuth(), v == "yes");
  } else if (cmd == "host-time") {
    std::string v;
    if (!(in >> v)) return false;
    p.setHostTimeValid(v != "0");
  } else if (cmd == "io-frames") {
    std::string v;
    if (!(in >> v)) return false;
    // An unreadable count falls back to 480.
    p.setIoFrames(uint32_t(number(v, 480)));
  } else {
    return false;
  }
  return true;
}

bool parseScenario(const std::string& text, Scenario& scenario, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    // A '#' anywhere ends the line, including inside name or error text.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::string first;
    if (!(in >> first)) continue;
    if (first != "at") {
      // Immediate lines are kept as written after comment stripping, trailing spaces included.
      scenario.now.push_back(line);
      continue;
    }
    std::string when;
    in >> when;
    char* end = nullptr;
    double t = std::strtod(when.c_str(), &end);
    std::string rest;
    std::getline(in, rest);
    // A missing time, trailing characters, a negative time or an empty command all fail; "at 3   #
    // x" leaves only spaces after the time.
    if (when.empty() || *end != 0 || t < 0 || rest.find_first_not_of(" \t") == std::string::npos) {
      if (error) *error = "line " + std::to_string(number) + ": " + line;
      return false;
    }
    // The command keeps its leading space; runScenarioCommand's stream skips it.
    scenario.timed.emplace_back(t, rest);
  }
  return true;
}

bool SimPlatform::loadScenario(const std::string& text, std::string* error) {
  Scenario scenario;
  if (!parseScenario(text, scenario, error)) return false;
  for (auto& l : scenario.now) {
    // Lines before the failing one stay applied, and no timed line is queued.
    if (!runScenarioCommand(*this, l)) {
      if (error) *error = "can't run: " + l;
      return false;
    }
  }
  std::weak_ptr<State> weak = state_;
  for (auto& [t, l] : scenario.timed) {
    std::string cmd = l;
    // Delays count from load time; a command runs only while this platform's state still exists
    // and is still its current state.
    state_->q().after(t, [this, weak, cmd] {
      auto st = weak.lock();
      if (!st || st != state_) return;
      // A timed command that does not read is only logged.
      if (!runScenarioCommand(*this, cmd)) simLog("sim: can't run: " + cmd);
    });
  }
  return true;
}

bool SimPlatform::loadScenarioFile(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "can't read " + path;
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return loadScenario(text, error);
}

}  // namespace tavlo
