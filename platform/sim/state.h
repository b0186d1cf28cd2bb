// The simulated platform's state, shared by its files: the server and the
// device services over it, and what the hook in front of them adds. Its
// mutex is never held while the server or the device services are called.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/server_engine.h"
#include "platform/sim/server.h"
#include "platform/sim/sim.h"
#include "platform/sim/sound.h"

namespace tavlo {

class SimDevices;

struct SimPlatform::State {
  mutable std::mutex mu;
  std::unique_ptr<Queue> queue;  // timed scenario commands, answers
  std::shared_ptr<SimServer> server = std::make_shared<SimServer>();
  // Never destroyed: engines and server deliveries may still reach it.
  SimDevices* devices = nullptr;

  std::map<int32_t, int32_t> parents;  // the kernel's process table
  int32_t selfPid = 0;

  // What Core Audio shows and no sound server does.
  std::set<std::string> notDefault;           // UIDs of devices that can't be the default
  std::map<std::string, double> clientRates;  // where an engine's client side starts
  double tapRateFixed = 0;
  uint32_t tapChannels = 2;
  bool tapInterleaved = true;
  bool hostTimeValid = true;

  struct Fault {
    Status status = 0;
    int times = 0;
    std::string error;
  };
  std::map<SimOp, Fault> faults;

  std::optional<int> capture;  // preflight answer; nothing: no library
  SimRequest request = SimRequest::granted;
  std::vector<std::function<void(bool)>> outstanding;
  MicAuth micAuth = MicAuth::authorized;
  bool micAnswer = true;

  // What lives, for counts().
  std::set<AudioObjectId> taps;
  struct Aggregate {
    std::string main;                // the UID of its main device
    std::map<IOProcId, bool> procs;  // running
  };
  std::map<AudioObjectId, Aggregate> aggregates;
  std::set<uint64_t> observers;
  std::vector<std::weak_ptr<AudioEngine>> engines;
  Counts counters;
  TapDescription lastTap;
  Dictionary lastAggregate;

  Queue& q();
  // A fault due for `op`, consumed.
  std::optional<Fault> faultFor(SimOp op);
};

}  // namespace tavlo
