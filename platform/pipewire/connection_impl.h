// The connection's inside, shared by connection.cc (the loop, its timers
// and the connection's lifetime) and graph_mirror.cc (the registry, node
// and metadata events that the mirror of the graph is made of).
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/pipewire/pipewire.h"

namespace tavlo::pw {

enum class Role { none, sink, source, playing };

// A node we follow: what its info and params said.
struct Node {
  uint32_t id = 0;
  Role role = Role::none;
  pw_proxy* proxy = nullptr;
  spa_hook nodeHook{}, proxyHook{};
  Connection::Impl* impl = nullptr;
  bool complete = false;  // info and first params arrived
  std::string name, description;
  uint64_t serial = 0;
  int32_t pid = 0;      // application.process.id of the node; 0 when not given
  uint32_t client = 0;  // client.id: the client that made the node
  bool running = false;
  double formatRate = 0, propsRate = 0, enumRate = 0;
  uint32_t formatChannels = 0, propsChannels = 0, enumChannels = 0;
  std::vector<std::string> formatPositions, propsPositions, enumPositions;

  // `graphRate` when the node names none (a node that has not run yet).
  double rate(double graphRate) const {
    if (formatRate > 0) return formatRate;
    if (propsRate > 0) return propsRate;
    return enumRate > 0 ? enumRate : graphRate;
  }
  uint32_t channels() const {
    return formatChannels ? formatChannels : propsChannels ? propsChannels : enumChannels;
  }
  std::vector<std::string> positions() const {
    if (!formatPositions.empty()) return formatPositions;
    if (!propsPositions.empty()) return propsPositions;
    return enumPositions;
  }
};

struct Link {
  uint32_t out = 0, in = 0;
};

struct Repeat;

// Everything libpipewire calls back into, and the mirror's raw material.
struct Connection::Impl {
  Connection* conn = nullptr;
  spa_hook coreHook{}, registryHook{};
  std::map<uint32_t, std::unique_ptr<Node>> nodes;
  std::map<uint32_t, Link> links;
  // The process of each client, for nodes that do not name their own: a
  // native client (pw-play, a browser) names it on its client object only.
  std::map<uint32_t, int32_t> clientPids;
  // The "default" metadata (default devices) and the "settings" one (the
  // graph's rate).
  struct Metadata {
    pw_proxy* proxy = nullptr;
    uint32_t id = 0;
    spa_hook hook{};
  } defaults, settings;
  std::string defaultSink, defaultSource;
  double graphRate = 48000;
  int initialSeq = -1;
  bool initialDone = false;
  spa_source* wakeEvent = nullptr;
  spa_source* batchTimer = nullptr;
  std::vector<std::shared_ptr<std::function<bool()>>> afterBatch;
  std::vector<struct Repeat*> repeats, ended;

  void freeEnded(pw_loop* loop);

  // The mirror from the nodes; what changed since `before`, told to listeners.
  void publish();

  // Core events.
  static void onCoreDone(void* data, uint32_t id, int seq);
  static void onCoreError(void* data, uint32_t id, int, int res, const char*);

  // Node events.
  static void onNodeInfo(void* data, const pw_node_info* info);
  static void onNodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param);
  static void onProxyDone(void* data, int);

  // Metadata events.
  static int onSettingsProperty(void* data, uint32_t subject, const char* key, const char*,
                                const char* value);
  static int onMetadataProperty(void* data, uint32_t subject, const char* key, const char*,
                                const char* value);

  // Registry events.
  static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                       const spa_dict* props);
  static void onGlobalRemove(void* data, uint32_t id);
  static void dropNode(Node& n);
  static void dropMetadata(Metadata& m);
  static void onWake(void* data, uint64_t);
  static void onBatch(void* data, uint64_t);
};

}  // namespace tavlo::pw
