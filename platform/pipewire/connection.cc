// The libpipewire connection and its mirror of the graph: sinks, sources,
// the streams that play and the sinks they are linked to, and the defaults.
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/pod/iter.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/pipewire/pipewire.h"

namespace tavlo::pw {

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

const Device* Snapshot::sinkNamed(const std::string& name) const {
  for (auto& [_, d] : sinks)
    if (d.name == name) return &d;
  return nullptr;
}

const Device* Snapshot::sourceNamed(const std::string& name) const {
  for (auto& [_, d] : sources)
    if (d.name == name) return &d;
  return nullptr;
}

namespace {

// Captured audio is handed from the graph's thread to the connection's
// thread in batches this long, unless a prompt token asks for every buffer.
// Each batch is one wakeup of that thread, for every stream and tap.
constexpr double kBatchSeconds = 0.04;

void initOnce() {
  static bool done = [] {
    pw_init(nullptr, nullptr);
    return true;
  }();
  (void)done;
}

const char* prop(const spa_dict* props, const char* key) {
  return props ? spa_dict_lookup(props, key) : nullptr;
}

int64_t number(const char* text) {
  if (!text) return 0;
  char* end = nullptr;
  long long n = std::strtoll(text, &end, 10);
  return end == text ? 0 : n;
}

enum class Role { none, sink, source, playing };

Role roleOf(const char* mediaClass) {
  if (!mediaClass) return Role::none;
  std::string c = mediaClass;
  if (c == "Audio/Sink") return Role::sink;
  if (c == "Audio/Source" || c == "Audio/Source/Virtual") return Role::source;
  if (c == "Stream/Output/Audio") return Role::playing;
  return Role::none;
}

// The first (default) value of property `key` of an object pod.
std::optional<int32_t> intProp(const spa_pod* param, uint32_t key) {
  const spa_pod_prop* p = spa_pod_find_prop(param, nullptr, key);
  if (!p) return std::nullopt;
  uint32_t n = 0, choice = 0;
  const spa_pod* v = spa_pod_get_values(&p->value, &n, &choice);
  int32_t out = 0;
  if (n < 1 || spa_pod_get_int(v, &out) < 0) return std::nullopt;
  return out;
}

std::vector<std::string> positionsOf(const spa_pod* param) {
  std::vector<std::string> out;
  const spa_pod_prop* p = spa_pod_find_prop(param, nullptr, SPA_FORMAT_AUDIO_position);
  if (!p || !spa_pod_is_array(&p->value)) return out;
  uint32_t ids[SPA_AUDIO_MAX_CHANNELS];
  uint32_t n = spa_pod_copy_array(&p->value, SPA_TYPE_Id, ids, SPA_AUDIO_MAX_CHANNELS);
  for (uint32_t i = 0; i < n; ++i) {
    const char* name = spa_debug_type_find_short_name(spa_type_audio_channel, ids[i]);
    out.push_back(name ? name : "UNK");
  }
  return out;
}

std::vector<std::string> positionsOf(const char* text) {
  // "FL,FR" or "[ FL FR ]"
  std::vector<std::string> out;
  if (!text) return out;
  std::string cur;
  for (const char* c = text;; ++c) {
    if (*c == 0 || *c == ',' || *c == ' ' || *c == '[' || *c == ']') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*c == 0) break;
    } else {
      cur += *c;
    }
  }
  return out;
}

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
  int32_t pid = 0;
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

}  // namespace

// Everything libpipewire calls back into, and the mirror's raw material.
struct Connection::Impl {
  Connection* conn = nullptr;
  spa_hook coreHook{}, registryHook{};
  std::map<uint32_t, std::unique_ptr<Node>> nodes;
  std::map<uint32_t, Link> links;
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
  void publish() {
    Snapshot next;
    {
      std::lock_guard<std::mutex> lock(conn->mirrorMu_);
      next.connected = conn->mirror_.connected;
    }
    next.defaultSink = defaultSink;
    next.defaultSource = defaultSource;
    for (auto& [id, n] : nodes) {
      if (!n->complete) continue;
      if (n->role == Role::playing) {
        Playing p;
        p.index = id;
        p.serial = n->serial;
        p.pid = n->pid;
        p.corked = !n->running;
        p.name = n->name;
        for (auto& [_, l] : links) {
          auto in = nodes.find(l.in);
          if (l.out == id && in != nodes.end() && in->second->role == Role::sink) {
            p.sink = l.in;
            break;
          }
        }
        next.playing[id] = p;
        continue;
      }
      Device d;
      d.index = id;
      d.serial = n->serial;
      d.name = n->name;
      d.description = n->description.empty() ? n->name : n->description;
      d.rate = n->rate(graphRate);
      d.channels = n->channels();
      d.positions = n->positions();
      (n->role == Role::sink ? next.sinks : next.sources)[id] = d;
    }
    Snapshot before;
    {
      std::lock_guard<std::mutex> lock(conn->mirrorMu_);
      before = conn->mirror_;
      conn->mirror_ = next;
    }
    if (!next.connected) return;
    std::vector<std::tuple<Kind, Change, uint32_t>> changes;
    if (before.defaultSink != next.defaultSink || before.defaultSource != next.defaultSource)
      changes.emplace_back(Kind::server, Change::changed, 0);
    auto diff = [&](Kind kind, const auto& was, const auto& now, auto same) {
      for (auto& [id, v] : now) {
        auto it = was.find(id);
        if (it == was.end())
          changes.emplace_back(kind, Change::added, id);
        else if (!same(it->second, v))
          changes.emplace_back(kind, Change::changed, id);
      }
      for (auto& [id, _] : was)
        if (!now.count(id)) changes.emplace_back(kind, Change::removed, id);
    };
    auto sameDevice = [](const Device& a, const Device& b) {
      return a.name == b.name && a.description == b.description && a.rate == b.rate &&
             a.channels == b.channels && a.positions == b.positions;
    };
    auto samePlaying = [](const Playing& a, const Playing& b) {
      return a.sink == b.sink && a.pid == b.pid && a.corked == b.corked && a.name == b.name;
    };
    diff(Kind::sink, before.sinks, next.sinks, sameDevice);
    diff(Kind::source, before.sources, next.sources, sameDevice);
    diff(Kind::playing, before.playing, next.playing, samePlaying);
    for (auto& [k, c, i] : changes) conn->notify(k, c, i);
  }

  // Core events.
  static void onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE && seq == self->initialSeq) {
      self->initialDone = true;
      self->conn->signal();
    }
  }

  static void onCoreError(void* data, uint32_t id, int, int res, const char*) {
    auto* self = static_cast<Impl*>(data);
    if (id != PW_ID_CORE || res != -EPIPE) return;
    self->conn->failed_ = true;
    bool was;
    {
      std::lock_guard<std::mutex> lock(self->conn->mirrorMu_);
      was = self->conn->mirror_.connected;
      self->conn->mirror_ = Snapshot();
    }
    // Everything is gone as far as listeners can tell.
    if (was) self->conn->notify(Kind::server, Change::removed, 0);
    self->conn->signal();
  }

  // Node events.
  static void onNodeInfo(void* data, const pw_node_info* info) {
    auto* n = static_cast<Node*>(data);
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
      const spa_dict* p = info->props;
      if (const char* v = prop(p, PW_KEY_NODE_NAME)) n->name = v;
      if (const char* v = prop(p, PW_KEY_NODE_DESCRIPTION)) n->description = v;
      if (const char* v = prop(p, PW_KEY_OBJECT_SERIAL)) n->serial = uint64_t(number(v));
      int64_t pid = number(prop(p, PW_KEY_APP_PROCESS_ID));
      n->pid = pid > 0 && pid <= INT32_MAX ? int32_t(pid) : 0;
      n->propsRate = double(number(prop(p, "audio.rate")));
      n->propsChannels = uint32_t(std::max<int64_t>(number(prop(p, PW_KEY_AUDIO_CHANNELS)), 0));
      n->propsPositions = positionsOf(prop(p, "audio.position"));
    }
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE)
      n->running = info->state == PW_NODE_STATE_RUNNING;
    if (n->complete) n->impl->publish();
  }

  static void onNodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* n = static_cast<Node*>(data);
    uint32_t mediaType = 0, mediaSubtype = 0;
    bool audio = param && spa_format_parse(param, &mediaType, &mediaSubtype) >= 0 &&
                 mediaType == SPA_MEDIA_TYPE_audio && mediaSubtype == SPA_MEDIA_SUBTYPE_raw;
    if (id == SPA_PARAM_Format) {
      // A format that goes away (a suspended node) leaves the last one known.
      if (!audio) return;
      if (auto r = intProp(param, SPA_FORMAT_AUDIO_rate); r && *r > 0) n->formatRate = *r;
      if (auto c = intProp(param, SPA_FORMAT_AUDIO_channels); c && *c > 0)
        n->formatChannels = uint32_t(*c);
      auto pos = positionsOf(param);
      if (!pos.empty()) n->formatPositions = pos;
    } else if (id == SPA_PARAM_EnumFormat && audio) {
      if (auto r = intProp(param, SPA_FORMAT_AUDIO_rate); r && *r > 0 && n->enumRate == 0)
        n->enumRate = *r;
      if (auto c = intProp(param, SPA_FORMAT_AUDIO_channels); c && *c > 0 && !n->enumChannels)
        n->enumChannels = uint32_t(*c);
      if (n->enumPositions.empty()) n->enumPositions = positionsOf(param);
    }
    if (n->complete) n->impl->publish();
  }

  static void onProxyDone(void* data, int) {
    auto* n = static_cast<Node*>(data);
    if (n->complete) return;
    n->complete = true;
    n->impl->publish();
  }

  // Metadata events.
  static int onSettingsProperty(void* data, uint32_t subject, const char* key, const char*,
                                const char* value) {
    auto* self = static_cast<Impl*>(data);
    if (subject != PW_ID_CORE || !key || std::strcmp(key, "clock.rate") != 0) return 0;
    int64_t rate = number(value);
    self->graphRate = rate > 0 ? double(rate) : 48000;
    self->publish();
    return 0;
  }

  static int onMetadataProperty(void* data, uint32_t subject, const char* key, const char*,
                                const char* value) {
    auto* self = static_cast<Impl*>(data);
    if (subject != PW_ID_CORE) return 0;
    auto nameOf = [](const char* v) -> std::string {
      if (!v) return "";
      auto j = nlohmann::json::parse(v, nullptr, false);
      if (j.is_object() && j.contains("name") && j["name"].is_string())
        return j["name"].get<std::string>();
      return "";
    };
    if (!key) {
      self->defaultSink.clear();
      self->defaultSource.clear();
    } else if (std::strcmp(key, "default.audio.sink") == 0) {
      self->defaultSink = nameOf(value);
    } else if (std::strcmp(key, "default.audio.source") == 0) {
      self->defaultSource = nameOf(value);
    } else {
      return 0;
    }
    self->publish();
    return 0;
  }

  // Registry events.
  static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                       const spa_dict* props) {
    auto* self = static_cast<Impl*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      Role role = roleOf(prop(props, PW_KEY_MEDIA_CLASS));
      if (role == Role::none) return;
      auto n = std::make_unique<Node>();
      n->id = id;
      n->role = role;
      n->impl = self;
      n->proxy = static_cast<pw_proxy*>(
          pw_registry_bind(self->conn->registry_, id, type, PW_VERSION_NODE, 0));
      if (!n->proxy) return;
      static const pw_node_events nodeEvents = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = &Impl::onNodeInfo;
        e.param = &Impl::onNodeParam;
        return e;
      }();
      static const pw_proxy_events proxyEvents = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.done = &Impl::onProxyDone;
        return e;
      }();
      pw_proxy_add_object_listener(n->proxy, &n->nodeHook, &nodeEvents, n.get());
      pw_proxy_add_listener(n->proxy, &n->proxyHook, &proxyEvents, n.get());
      uint32_t ids[] = {SPA_PARAM_EnumFormat, SPA_PARAM_Format};
      pw_node_subscribe_params(reinterpret_cast<pw_node*>(n->proxy), ids, 2);
      pw_proxy_sync(n->proxy, 0);
      self->nodes[id] = std::move(n);
      return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      Link l;
      l.out = uint32_t(number(prop(props, PW_KEY_LINK_OUTPUT_NODE)));
      l.in = uint32_t(number(prop(props, PW_KEY_LINK_INPUT_NODE)));
      self->links[id] = l;
      self->publish();
      return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
      const char* name = prop(props, PW_KEY_METADATA_NAME);
      bool isDefault = name && std::strcmp(name, "default") == 0;
      bool isSettings = name && std::strcmp(name, "settings") == 0;
      Metadata& m = isDefault ? self->defaults : self->settings;
      if ((!isDefault && !isSettings) || m.proxy) return;
      m.proxy = static_cast<pw_proxy*>(
          pw_registry_bind(self->conn->registry_, id, type, PW_VERSION_METADATA, 0));
      if (!m.proxy) return;
      m.id = id;
      static const pw_metadata_events defaultEvents = [] {
        pw_metadata_events e{};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = &Impl::onMetadataProperty;
        return e;
      }();
      static const pw_metadata_events settingsEvents = [] {
        pw_metadata_events e{};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = &Impl::onSettingsProperty;
        return e;
      }();
      pw_proxy_add_object_listener(m.proxy, &m.hook, isDefault ? &defaultEvents : &settingsEvents,
                                   self);
    }
  }

  static void onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    if (auto it = self->nodes.find(id); it != self->nodes.end()) {
      dropNode(*it->second);
      self->nodes.erase(it);
      self->publish();
      return;
    }
    if (self->links.erase(id)) {
      self->publish();
      return;
    }
    if (self->defaults.proxy && id == self->defaults.id) {
      dropMetadata(self->defaults);
      self->defaultSink.clear();
      self->defaultSource.clear();
      self->publish();
    }
    if (self->settings.proxy && id == self->settings.id) dropMetadata(self->settings);
  }

  static void dropNode(Node& n) {
    spa_hook_remove(&n.nodeHook);
    spa_hook_remove(&n.proxyHook);
    pw_proxy_destroy(n.proxy);
    n.proxy = nullptr;
  }

  static void dropMetadata(Metadata& m) {
    spa_hook_remove(&m.hook);
    pw_proxy_destroy(m.proxy);
    m = Metadata();
  }

  static void onWake(void* data, uint64_t) { static_cast<Impl*>(data)->conn->drain(); }
  static void onBatch(void* data, uint64_t) {
    auto* self = static_cast<Impl*>(data);
    self->conn->drain();
    // A copy: a call may add calls; those that are done drop out.
    auto calls = self->afterBatch;
    std::vector<std::shared_ptr<std::function<bool()>>> keep;
    for (auto& fn : calls)
      if ((*fn)()) keep.push_back(fn);
    // Calls added meanwhile stay.
    for (auto& fn : self->afterBatch)
      if (std::find(calls.begin(), calls.end(), fn) == calls.end()) keep.push_back(fn);
    self->afterBatch = std::move(keep);
  }
};

// A repeating call on the connection's thread.
struct Repeat {
  pw_loop* loop = nullptr;
  spa_source* source = nullptr;
  std::function<bool()> fn;
  std::vector<Repeat*>* ended = nullptr;
  bool done = false;
};

namespace {

void repeatTick(void* data, uint64_t) {
  auto* r = static_cast<Repeat*>(data);
  if (r->done) return;
  if (r->fn()) return;
  r->done = true;
  // Disarmed here, freed later: not from inside its own callback.
  pw_loop_update_timer(r->loop, r->source, nullptr, nullptr, false);
  r->ended->push_back(r);
}

timespec timespecOf(double seconds) {
  auto ns = int64_t(std::max(seconds, 0.0) * 1e9);
  if (ns == 0) ns = 1;  // zero would disarm the timer
  return timespec{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
}

}  // namespace

void Connection::Impl::freeEnded(pw_loop* loop) {
  for (Repeat* r : ended) {
    pw_loop_destroy_source(loop, r->source);
    std::erase(repeats, r);
    delete r;
  }
  ended.clear();
}

Connection::Connection() : impl_(std::make_unique<Impl>()) {
  impl_->conn = this;
}

std::shared_ptr<Connection> Connection::open(double seconds) {
  std::shared_ptr<Connection> c(new Connection());
  if (!c->connect(seconds)) return nullptr;
  return c;
}

std::shared_ptr<Connection> Connection::shared() {
  static std::mutex mu;
  // Never destroyed: its thread may still serve callbacks at exit.
  static auto* current = new std::shared_ptr<Connection>();
  static int64_t lastTry = 0;
  std::lock_guard<std::mutex> lock(mu);
  if (*current && (*current)->alive()) return *current;
  // After a failure, try again at most twice a second.
  int64_t now = monotonicNs();
  if (lastTry != 0 && now - lastTry < 500'000'000) return nullptr;
  lastTry = now;
  *current = open();
  return *current;
}

bool Connection::connect(double seconds) {
  initOnce();
  loop_ = pw_thread_loop_new("tavlo.pipewire", nullptr);
  if (!loop_) return false;
  // The client-rt configuration gives the graph's thread, which runs our
  // capture callbacks, real-time priority where the system allows it.
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (!context_) return false;
  if (pw_thread_loop_start(loop_) < 0) return false;
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect(
      context_,
      pw_properties_new(PW_KEY_APP_NAME, "tavlo-audio", PW_KEY_APP_ID, "tavlo-audio", nullptr), 0);
  if (!core_) {
    pw_thread_loop_unlock(loop_);
    return false;
  }
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &Impl::onCoreDone;
    e.error = &Impl::onCoreError;
    return e;
  }();
  pw_core_add_listener(core_, &impl_->coreHook, &coreEvents, impl_.get());
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &Impl::onGlobal;
    e.global_remove = &Impl::onGlobalRemove;
    return e;
  }();
  pw_registry_add_listener(registry_, &impl_->registryHook, &registryEvents, impl_.get());
  pw_loop* loop = pw_thread_loop_get_loop(loop_);
  impl_->wakeEvent = pw_loop_add_event(loop, &Impl::onWake, impl_.get());
  impl_->batchTimer = pw_loop_add_timer(loop, &Impl::onBatch, impl_.get());
  timespec batch = timespecOf(kBatchSeconds);
  pw_loop_update_timer(loop, impl_->batchTimer, &batch, &batch, false);

  // Two round trips: the first announces every object, the second answers
  // what we asked of each (node infos, formats, metadata).
  timespec until;
  pw_thread_loop_get_time(loop_, &until, int64_t(seconds * 1e9));
  bool ok = true;
  for (int round = 0; round < 2 && ok; ++round) {
    impl_->initialDone = false;
    impl_->initialSeq = pw_core_sync(core_, PW_ID_CORE, 0);
    while (!impl_->initialDone && !failed_)
      if (pw_thread_loop_timed_wait_full(loop_, &until) != 0) break;
    ok = impl_->initialDone && !failed_;
  }
  if (ok) {
    for (auto& [_, n] : impl_->nodes) n->complete = true;
    {
      std::lock_guard<std::mutex> lock(mirrorMu_);
      mirror_.connected = true;
    }
    impl_->publish();
  }
  pw_thread_loop_unlock(loop_);
  return ok;
}

Connection::~Connection() {
  if (loop_) pw_thread_loop_stop(loop_);
  if (impl_) {
    for (auto& [_, n] : impl_->nodes) Impl::dropNode(*n);
    impl_->nodes.clear();
    if (impl_->defaults.proxy) Impl::dropMetadata(impl_->defaults);
    if (impl_->settings.proxy) Impl::dropMetadata(impl_->settings);
  }
  if (registry_) {
    spa_hook_remove(&impl_->registryHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  if (core_) {
    spa_hook_remove(&impl_->coreHook);
    pw_core_disconnect(core_);
  }
  if (loop_) {
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    if (impl_->wakeEvent) pw_loop_destroy_source(loop, impl_->wakeEvent);
    if (impl_->batchTimer) pw_loop_destroy_source(loop, impl_->batchTimer);
    impl_->ended = impl_->repeats;
    impl_->freeEnded(loop);
  }
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
}

bool Connection::alive() const {
  std::lock_guard<std::mutex> lock(mirrorMu_);
  return mirror_.connected && !failed_;
}

Snapshot Connection::snapshot() const {
  std::lock_guard<std::mutex> lock(mirrorMu_);
  return mirror_;
}

int Connection::addListener(Listener listener) {
  int id = 0;
  locked([&] {
    id = nextListener_++;
    listeners_[id] = std::move(listener);
  });
  return id;
}

void Connection::removeListener(int id) {
  locked([&] { listeners_.erase(id); });
}

bool Connection::onOwnThread() const {
  return loop_ && pw_thread_loop_in_thread(loop_);
}

void Connection::locked(const std::function<void()>& fn) {
  if (onOwnThread()) {
    fn();
    return;
  }
  pw_thread_loop_lock(loop_);
  fn();
  pw_thread_loop_unlock(loop_);
}

void Connection::waitLocked(const std::function<bool()>& done, double seconds) {
  timespec until;
  pw_thread_loop_get_time(loop_, &until, int64_t(seconds * 1e9));
  while (!done() && !failed_)
    if (pw_thread_loop_timed_wait_full(loop_, &until) != 0) return;
}

void Connection::signal() {
  pw_thread_loop_signal(loop_, false);
}

void Connection::afterEachBatch(std::function<bool()> fn) {
  locked(
      [&] { impl_->afterBatch.push_back(std::make_shared<std::function<bool()>>(std::move(fn))); });
}

void Connection::every(double seconds, std::function<bool()> fn) {
  locked([&] {
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    // Timers that ended are freed here, outside their callbacks.
    impl_->freeEnded(loop);
    auto* r = new Repeat{loop, nullptr, std::move(fn), &impl_->ended};
    r->source = pw_loop_add_timer(loop, &repeatTick, r);
    if (!r->source) {
      delete r;
      return;
    }
    impl_->repeats.push_back(r);
    timespec t = timespecOf(seconds);
    pw_loop_update_timer(loop, r->source, &t, &t, false);
  });
}

std::shared_ptr<void> Connection::prompt() {
  auto prompts = prompts_;
  ++*prompts;
  return std::shared_ptr<void>(nullptr, [prompts](void*) { --*prompts; });
}

void Connection::wake() {
  if (impl_->wakeEvent) pw_loop_signal_event(pw_thread_loop_get_loop(loop_), impl_->wakeEvent);
}

void Connection::attach(RecordStream* stream) {
  streams_.insert(stream);
}

void Connection::detach(RecordStream* stream) {
  streams_.erase(stream);
}

void Connection::drain() {
  // A copy: delivering may open or close streams.
  std::vector<RecordStream*> streams(streams_.begin(), streams_.end());
  for (RecordStream* s : streams)
    if (streams_.count(s)) s->deliver();
}

void Connection::notify(Kind kind, Change change, uint32_t index) {
  // A copy: listeners may add or remove listeners.
  auto listeners = listeners_;
  for (auto& [id, fn] : listeners)
    if (listeners_.count(id)) fn(kind, change, index);
}

}  // namespace tavlo::pw
