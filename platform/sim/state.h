// The simulated platform's state, shared by its files. One mutex (`mu`)
// guards it; a second one (`io`) is held while an IO or tap block runs, so
// that stopping a device or removing a tap waits for the block in flight.
// The objects and their properties are the shared device model's: the state
// hands it a view after every change. Listener calls, configuration-change
// notifications and permission answers are made with no lock held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/device_model.h"
#include "platform/sim/sim.h"
#include "platform/sim/sound.h"

namespace tavlo {

class SimEngine;

struct SimPlatform::State {
  mutable std::mutex mu;
  std::recursive_mutex io;
  std::unique_ptr<Queue> queue;  // IO cycles, timed events, answers
  DeviceModel model;

  struct Device {
    AudioObjectId id = 0;
    SimDevice spec;
  };
  std::map<AudioObjectId, Device> devices;  // by the model's id
  AudioObjectId defaultInput = 0, defaultOutput = 0;

  struct Process {
    int32_t pid = 0;
    int32_t parent = 0;
    SimSource plays;
  };
  std::map<AudioObjectId, Process> processes;  // by the model's id
  std::map<int32_t, int32_t> parents;          // the kernel's process table
  int32_t selfPid = 0;

  std::set<AudioObjectId> taps;
  double tapRateFixed = 0;
  uint32_t tapChannels = 2;
  bool tapInterleaved = true;

  struct Proc {
    IOBlock block;
    bool running = false;
    uint64_t chain = 0;
  };
  struct Aggregate {
    std::string masterUid;
    std::string tapUuid;
    double rate = 0;
    bool dead = false;  // its main device went away
    std::map<IOProcId, Proc> procs;
  };
  std::map<AudioObjectId, Aggregate> aggregates;
  IOProcId nextProc = 1;
  uint32_t ioFrames = 480;
  bool hostTimeValid = true;

  std::map<uint64_t, EngineObserver> observers;
  uint64_t nextObserver = 1;
  std::vector<std::weak_ptr<SimEngine>> engines;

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

  Counts counters;
  TapDescription lastTap;
  Dictionary lastAggregate;

  // What to do once the lock is released.
  struct Effects {
    Notices notices;
    std::vector<std::shared_ptr<SimEngine>> changed;
  };

  Queue& q();
  // A fault due for `op`, consumed.
  std::optional<Fault> faultFor(SimOp op);
  Device* device(AudioObjectId id);
  Device* deviceByUid(const std::string& uid);
  double tapRate();
  AudioFormat tapFormat();

  // Hands the model the devices, processes and defaults as they are now,
  // and lets taps and aggregates follow them.
  void show(Effects& fx);
  // Taps and aggregates follow the devices; tell their listeners.
  void follow(Effects& fx);
  // Picks a new default when the old one went away, as the system does.
  void settleDefaults();
  // Stops the running engines `which` picks, as a configuration change does.
  void changeEngines(Effects& fx, const std::function<bool(SimEngine&)>& which);
  // Posts the listener calls and tells the observers. Call without the lock.
  void run(Effects& fx);
};

// Schedules cycle `cycle` of an aggregate device's proc, whose cycles count
// from `start`: `frames` at `rate`, which take `pace` frames a second of
// host time on the main device's clock.
void scheduleIo(const std::shared_ptr<SimPlatform::State>& st, AudioObjectId agg, IOProcId proc,
                uint64_t chain, double start, uint64_t cycle, double rate, double pace,
                uint32_t frames);

// `rate` on the clock of the device `uid` (as it is when it is gone).
double paceOf(SimPlatform::State& st, const std::string& uid, double rate);

}  // namespace tavlo
