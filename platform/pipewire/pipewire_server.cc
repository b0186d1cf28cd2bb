/*
 * Presents the native connection through the server interface: served() copies the current mirror
 * and hands it, its playing streams and positionOf to the shared core's conversion, and
 * sharedServer() gives out the connection that the shared core serves.
 */
#include "platform/pipewire/pipewire_server.h"

#include <set>

#include "platform/pipewire/pipewire.h"

namespace tavlo::pw {
namespace {

// Names on the left, right or LFE lists map to those sides; empty, "UNK" (what positionsOf writes
// for an id with no short name) and "NA" are unknown; every other name, such as MONO or FC, is
// middle.
server::Position positionOf(const std::string& name) {
  static const std::set<std::string> left = {"FL",  "RL",  "SL",  "FLC", "RLC",  "TFL",
                                             "TRL", "TSL", "FLW", "FLH", "TFLC", "BLC"};
  static const std::set<std::string> right = {"FR",  "RR",  "SR",  "FRC", "RRC",  "TFR",
                                              "TRR", "TSR", "FRW", "FRH", "TFRC", "BRC"};
  static const std::set<std::string> lfe = {"LFE", "LFE2", "LLFE", "RLFE"};
  if (left.count(name)) return server::Position::left;
  if (right.count(name)) return server::Position::right;
  if (lfe.count(name)) return server::Position::lfe;
  if (name.empty() || name == "UNK" || name == "NA") return server::Position::unknown;
  return server::Position::middle;  // MONO, FC, RC, TC and the rest
}

}  // namespace

server::Snapshot Connection::served() const {
  Snapshot s = snapshot();
  return soundserver::servedSnapshot(s, s.playing, &positionOf);
}

server::ConnectionSource sharedServer() {
  return soundserver::serving<Connection>();
}

}  // namespace tavlo::pw
