// A simulated sound server behind the sound-server interface
// (platform/server.h), for the device services over a server in tests:
// sinks and sources made of simulated devices, players that play into the
// default sink, and record streams and taps whose frames are paced by the
// executor's clock (real time, or a ManualExecutor's virtual time) on each
// device's own clock (its skew), stamped with the host time they were heard.
//
// Audio is delivered on the server's queue ("sim.server") of the executor
// current when the server was made. What a test changes (devices, defaults,
// rates) is told to the change listeners, and the end of a stream to its
// OnEnd, on the calling thread before the call returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/server.h"
#include "platform/sim/sim.h"

namespace tavlo {

class SimServer final : public server::Connection {
 public:
  SimServer();
  ~SimServer() override;

  // A device with input channels is a source that hears its SimSource
  // (the first channel; the others the same inverted), one with output
  // channels a sink with its monitor source "UID.monitor"; one may be both.
  // The device's name is the description; its UID the server name. The same
  // UID again is a new device: the streams on the old one end.
  void addDevice(const SimDevice& device);
  // The device goes: its streams and taps end, and a default that named it
  // moves to the first device left that can be one.
  void unplug(const std::string& uid);
  void setDefaultSource(const std::string& uid);  // "" for none
  void setDefaultSink(const std::string& uid);
  // Streams keep the rate they were opened at.
  void setRate(const std::string& uid, double rate);
  // The device's clock; running streams take the new pace after the
  // delivery under way.
  void setSkew(const std::string& uid, double ppm);
  // A process that plays `plays` into the default sink (pid 0: one the
  // server cannot name). The same pid again replaces it.
  void addPlayer(int32_t pid, const SimSource& plays);
  void removePlayer(int32_t pid);
  // The next `times` record streams (taps) fail to open with `why`; every
  // one when `times` is negative; 0 clears.
  void failRecord(int times, const std::string& why = "Access denied");
  void failTap(int times, const std::string& why = "Access denied");
  // Ends every record stream with `reason`, as a server that moved or
  // killed them does.
  void endStreams(const std::string& reason);
  // Frames a tap delivers at a time (480 unless set).
  void setTapFrames(uint32_t frames);

  // What was opened, for tests: the options of each record stream and the
  // sink of each tap, in order, and which are still open.
  struct Opened {
    server::StreamOptions options;  // of a tap: `source` names its sink
    bool tap = false;
    bool open = true;
  };
  std::vector<Opened> opened() const;
  std::vector<int32_t> players() const;
  // The device as it was last given; nothing when it is not plugged in.
  std::optional<SimDevice> device(const std::string& uid) const;

  // server::Connection.
  server::Snapshot snapshot() const override;
  void onChange(std::function<void()> changed) override;
  std::shared_ptr<void> prompt() override;
  std::unique_ptr<server::RecordStream> record(const server::StreamOptions& options,
                                               server::RecordStream::OnData onData,
                                               server::RecordStream::OnEnd onEnd,
                                               std::string* why) override;
  std::unique_ptr<server::Tap> tap(const std::string& sink, server::Tap::Excluded excluded,
                                   server::Tap::OnBuffer onBuffer, std::function<void()> onEnd,
                                   std::string* why) override;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tavlo
