// The mirror of the graph: sinks, sources, the streams that play and the
// sinks they are linked to, and the defaults, followed through the registry
// and the "default" and "settings" metadata.
#include <pipewire/extensions/metadata.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/pipewire/connection_impl.h"

namespace tavlo::pw {

namespace {

// Null props give null, so callers can pass a node's info props or a global's props without
// checking them first.
const char* prop(const spa_dict* props, const char* key) {
  return props ? spa_dict_lookup(props, key) : nullptr;
}

// The leading decimal integer of the text, or 0 for null text or text with no digits to parse:
// "48000" gives 48000, "12abc" gives 12, "abc" gives 0.
int64_t number(const char* text) {
  if (!text) return 0;
  char* end = nullptr;
  long long n = std::strtoll(text, &end, 10);
  return end == text ? 0 : n;
}

// Only 1..INT32_MAX counts as a process; 0, negatives and larger values give 0, which the mirror
// reads as not given.
int32_t pidOf(const char* text) {
  int64_t pid = number(text);
  return pid > 0 && pid <= INT32_MAX ? int32_t(pid) : 0;
}

// Only these media classes are followed; any other node gives Role::none, and onGlobal then binds
// nothing for it.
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
  // For a choice (a range or an enum), spa_pod_get_values points at its first value, the default:
  // a rate offered as a range with default 48000 gives 48000. A missing key, no values or a value
  // that is not an int give nothing.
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
  // Nothing when there is no position array; at most SPA_AUDIO_MAX_CHANNELS ids are copied, and an
  // id with no short name becomes "UNK".
  if (!p || !spa_pod_is_array(&p->value)) return out;
  uint32_t ids[SPA_AUDIO_MAX_CHANNELS];
  uint32_t n = spa_pod_copy_array(&p->value, SPA_TYPE_Id, ids, SPA_AUDIO_MAX_CHANNELS);
  for (uint32_t i = 0; i < n; ++i) {
    const char* name = spa_debug_type_find_short_name(spa_type_audio_channel, ids[i]);
    out.push_back(name ? name : "UNK");
  }
  return out;
}

// Any run of separators splits once and adds no empty names: "[ FL FR ]" and "FL,FR" both give
// {FL, FR}; null gives nothing.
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

}  // namespace

// Builds the next snapshot from complete nodes only, swaps it into conn->mirror_ under mirrorMu_,
// and notifies listeners only after the lock is released. The connected flag is carried over from
// the stored mirror, never set here.
void Connection::Impl::publish() {
  Snapshot next;
  {
    std::lock_guard<std::mutex> lock(conn->mirrorMu_);
    next.connected = conn->mirror_.connected;
  }
  next.defaultSink = defaultSink;
  next.defaultSource = defaultSource;
  // onGlobal stores only sinks, sources and playing streams, so a node here that is not playing is
  // a device.
  for (auto& [id, n] : nodes) {
    if (!n->complete) continue;
    if (n->role == Role::playing) {
      Playing p;
      p.index = id;
      p.serial = n->serial;
      p.pid = n->pid;
      // A stream that names no process takes its client's, as onGlobal recorded it; with neither,
      // pid stays 0.
      if (!p.pid)
        if (auto c = clientPids.find(n->client); c != clientPids.end()) p.pid = c->second;
      p.corked = !n->running;
      p.name = n->name;
      // The sink is the input node of the first link, in link id order, that leads out of this
      // stream into a known sink; with none, sink keeps its UINT32_MAX default.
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
    // An empty description falls back to the name, so there is always something to show.
    d.description = n->description.empty() ? n->name : n->description;
    // Format rate, else the props' audio.rate, else the first EnumFormat rate, else the graph's
    // clock.rate: a node that never ran and names no rate shows 48000 while clock.rate is unset.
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
  // While not connected the mirror is still replaced, but nobody is told.
  if (!next.connected) return;
  std::vector<std::tuple<Kind, Change, uint32_t>> changes;
  // A change of either default is reported as one server change with id 0.
  if (before.defaultSink != next.defaultSink || before.defaultSource != next.defaultSource)
    changes.emplace_back(Kind::server, Change::changed, 0);
  // Ids only in `now` are added, ids in both that `same` rejects are changed, ids only in `was`
  // are removed; neither comparer looks at serial, so a change of serial alone is not reported.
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
  // Listeners hear sink changes first, then sources, then streams, each in the order the diff
  // finds them.
  diff(Kind::sink, before.sinks, next.sinks, sameDevice);
  diff(Kind::source, before.sources, next.sources, sameDevice);
  diff(Kind::stream, before.playing, next.playing, samePlaying);
  for (auto& [k, c, i] : changes) conn->notify(k, c, i);
}

// A props change rewrites every prop-derived field: a key missing from the new props resets pid,
// client, rate, channels and positions to 0 or empty, while name, description and serial keep
// their last value.
void Connection::Impl::onNodeInfo(void* data, const pw_node_info* info) {
  auto* n = static_cast<Node*>(data);
  if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
    const spa_dict* p = info->props;
    if (const char* v = prop(p, PW_KEY_NODE_NAME)) n->name = v;
    if (const char* v = prop(p, PW_KEY_NODE_DESCRIPTION)) n->description = v;
    if (const char* v = prop(p, PW_KEY_OBJECT_SERIAL)) n->serial = uint64_t(number(v));
    n->pid = pidOf(prop(p, PW_KEY_APP_PROCESS_ID));
    // client.id is clamped into uint32 range; missing or non-numeric text gives 0.
    n->client = uint32_t(std::clamp<int64_t>(number(prop(p, PW_KEY_CLIENT_ID)), 0, UINT32_MAX));
    n->propsRate = double(number(prop(p, "audio.rate")));
    n->propsChannels = uint32_t(std::max<int64_t>(number(prop(p, PW_KEY_AUDIO_CHANNELS)), 0));
    n->propsPositions = positionsOf(prop(p, "audio.position"));
  }
  if (info->change_mask & PW_NODE_CHANGE_MASK_STATE)
    n->running = info->state == PW_NODE_STATE_RUNNING;
  // Before onProxyDone marks the node complete, changes are only gathered; the first publish there
  // includes them.
  if (n->complete) n->impl->publish();
}

void Connection::Impl::onNodeParam(void* data, int, uint32_t id, uint32_t, uint32_t,
                                   const spa_pod* param) {
  auto* n = static_cast<Node*>(data);
  uint32_t mediaType = 0, mediaSubtype = 0;
  // Only raw audio formats are read; a null param (a format that was cleared) counts as not audio.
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
    // From EnumFormat only the first offered values are kept: a later enum does not replace a
    // rate, channel count or position list already set.
    if (auto r = intProp(param, SPA_FORMAT_AUDIO_rate); r && *r > 0 && n->enumRate == 0)
      n->enumRate = *r;
    if (auto c = intProp(param, SPA_FORMAT_AUDIO_channels); c && *c > 0 && !n->enumChannels)
      n->enumChannels = uint32_t(*c);
    if (n->enumPositions.empty()) n->enumPositions = positionsOf(param);
  }
  if (n->complete) n->impl->publish();
}

// Runs on the reply to the sync that onGlobal sends after subscribing to params; only the first
// reply marks the node complete and publishes, later ones are ignored.
void Connection::Impl::onProxyDone(void* data, int) {
  auto* n = static_cast<Node*>(data);
  if (n->complete) return;
  n->complete = true;
  n->impl->publish();
}

int Connection::Impl::onSettingsProperty(void* data, uint32_t subject, const char* key, const char*,
                                         const char* value) {
  auto* self = static_cast<Impl*>(data);
  // Only the core's clock.rate matters; a null key, which clears all properties, changes nothing
  // here.
  if (subject != PW_ID_CORE || !key || std::strcmp(key, "clock.rate") != 0) return 0;
  int64_t rate = number(value);
  // A removed or non-numeric rate falls back to 48000.
  self->graphRate = rate > 0 ? double(rate) : 48000;
  self->publish();
  return 0;
}

int Connection::Impl::onMetadataProperty(void* data, uint32_t subject, const char* key, const char*,
                                         const char* value) {
  auto* self = static_cast<Impl*>(data);
  if (subject != PW_ID_CORE) return 0;
  auto nameOf = [](const char* v) -> std::string {
    if (!v) return "";
    // The value is a JSON object holding a string "name"; parsing runs with exceptions off, so bad
    // JSON, a non-object or a non-string name all give an empty default.
    auto j = nlohmann::json::parse(v, nullptr, false);
    if (j.is_object() && j.contains("name") && j["name"].is_string())
      return j["name"].get<std::string>();
    return "";
  };
  // A null key means the whole metadata was cleared, so both defaults go.
  if (!key) {
    self->defaultSink.clear();
    self->defaultSource.clear();
  } else if (std::strcmp(key, "default.audio.sink") == 0) {
    self->defaultSink = nameOf(value);
  } else if (std::strcmp(key, "default.audio.source") == 0) {
    self->defaultSource = nameOf(value);
  } else {
    // Other keys neither change state nor publish.
    return 0;
  }
  self->publish();
  return 0;
}

void Connection::Impl::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                                const spa_dict* props) {
  auto* self = static_cast<Impl*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    Role role = roleOf(prop(props, PW_KEY_MEDIA_CLASS));
    if (role == Role::none) return;
    auto n = std::make_unique<Node>();
    n->id = id;
    n->role = role;
    n->impl = self;
    // The Node lives on the heap and does not move when its unique_ptr goes into nodes, so the
    // pointer given as listener data stays valid until dropNode removes the hooks. If binding
    // fails, the node is discarded and never followed.
    n->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(self->conn->registry_, id, type, PW_VERSION_NODE, 0));
    if (!n->proxy) return;
    // The event tables are built once and shared by every node; only info, param and done are set.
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
    // Subscribing to both asks for the offered formats and the current one, and for them again as
    // they change; the sync after it is what onProxyDone answers.
    uint32_t ids[] = {SPA_PARAM_EnumFormat, SPA_PARAM_Format};
    pw_node_subscribe_params(reinterpret_cast<pw_node*>(n->proxy), ids, 2);
    pw_proxy_sync(n->proxy, 0);
    self->nodes[id] = std::move(n);
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    // The process the client says it is, else the one the server saw
    // connect: nodes made later name the client.
    int32_t pid = pidOf(prop(props, PW_KEY_APP_PROCESS_ID));
    // sec.pid is the fallback when the client names no process; a client with neither is not
    // recorded.
    if (!pid) pid = pidOf(prop(props, PW_KEY_SEC_PID));
    if (pid) self->clientPids[id] = pid;
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    Link l;
    // A link is stored whatever nodes it names; publish only uses links that run from a stream
    // into a known sink.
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
    // Only the first global of each name is bound; while its proxy is set, later ones are ignored.
    // For any other name m refers to settings, but the check returns before it is touched.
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
    // Both listeners get the Impl as data; the handler, chosen by the metadata's name, decides
    // which properties matter.
    pw_proxy_add_object_listener(m.proxy, &m.hook, isDefault ? &defaultEvents : &settingsEvents,
                                 self);
  }
}

// A removed id is looked up as a node, then a client, then a link, then metadata, and the first
// match ends the search. Removing a client only forgets its process id and publishes nothing.
void Connection::Impl::onGlobalRemove(void* data, uint32_t id) {
  auto* self = static_cast<Impl*>(data);
  if (auto it = self->nodes.find(id); it != self->nodes.end()) {
    dropNode(*it->second);
    self->nodes.erase(it);
    self->publish();
    return;
  }
  if (self->clientPids.erase(id)) return;
  if (self->links.erase(id)) {
    self->publish();
    return;
  }
  // Losing the default metadata clears both defaults and publishes; losing the settings one keeps
  // graphRate at its last value.
  if (self->defaults.proxy && id == self->defaults.id) {
    dropMetadata(self->defaults);
    self->defaultSink.clear();
    self->defaultSource.clear();
    self->publish();
  }
  if (self->settings.proxy && id == self->settings.id) dropMetadata(self->settings);
}

void Connection::Impl::dropNode(Node& n) {
  // The hooks come off before the proxy is destroyed, so no event reaches the Node that the caller
  // erases next.
  spa_hook_remove(&n.nodeHook);
  spa_hook_remove(&n.proxyHook);
  pw_proxy_destroy(n.proxy);
  n.proxy = nullptr;
}

void Connection::Impl::dropMetadata(Metadata& m) {
  spa_hook_remove(&m.hook);
  pw_proxy_destroy(m.proxy);
  // Resetting clears proxy and id, so a later global with the same name can be bound again.
  m = Metadata();
}

}  // namespace tavlo::pw
