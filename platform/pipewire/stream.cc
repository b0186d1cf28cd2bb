// Capture streams over libpipewire, timed by the graph clock.
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>

#include <cmath>
#include <cstring>
#include <deque>

#include "platform/pipewire/pipewire.h"

namespace tavlo::pw {

// What the graph's thread hands to the connection's thread: samples in one
// ring, and per buffer a header in another. One writer, one reader.
// One buffer the graph's thread handed on.
struct RecordStream::Header {
  uint32_t frames = 0;
  int64_t cycleNs = 0;  // the graph clock's time of the cycle
  int64_t ticksNs = 0;  // the graph's position then, as time
  int64_t heardNs = 0;  // when the first frame was heard
  bool timed = false;
};

struct RecordStream::Ring {
  using Header = RecordStream::Header;
  static constexpr size_t kHeaders = 256;

  explicit Ring(size_t samples) : data(std::bit_ceil(samples)), headers(kHeaders) {}

  std::vector<float> data;
  std::vector<Header> headers;
  std::atomic<uint64_t> dataWritten{0}, dataRead{0};
  std::atomic<uint64_t> headersWritten{0}, headersRead{0};

  // On the graph's thread: false when there is no room (the buffer is lost,
  // and shows up as a gap in the cycles).
  bool push(const float* samples, size_t count, const Header& h) {
    uint64_t w = dataWritten.load(std::memory_order_relaxed);
    uint64_t hw = headersWritten.load(std::memory_order_relaxed);
    if (w + count - dataRead.load(std::memory_order_acquire) > data.size()) return false;
    if (hw - headersRead.load(std::memory_order_acquire) >= headers.size()) return false;
    size_t mask = data.size() - 1;
    size_t at = size_t(w) & mask;
    size_t first = std::min(count, data.size() - at);
    std::memcpy(data.data() + at, samples, first * sizeof(float));
    std::memcpy(data.data(), samples + first, (count - first) * sizeof(float));
    headers[size_t(hw) % headers.size()] = h;
    dataWritten.store(w + count, std::memory_order_release);
    headersWritten.store(hw + 1, std::memory_order_release);
    return true;
  }

  // On the connection's thread: the next buffer's header and samples.
  bool pop(Header& h, std::vector<float>& out, uint32_t channels) {
    uint64_t hr = headersRead.load(std::memory_order_relaxed);
    if (hr == headersWritten.load(std::memory_order_acquire)) return false;
    h = headers[size_t(hr) % headers.size()];
    size_t count = size_t(h.frames) * channels;
    uint64_t r = dataRead.load(std::memory_order_relaxed);
    size_t mask = data.size() - 1;
    size_t at = size_t(r) & mask;
    size_t first = std::min(count, data.size() - at);
    out.resize(count);
    std::memcpy(out.data(), data.data() + at, first * sizeof(float));
    std::memcpy(out.data() + first, data.data(), (count - first) * sizeof(float));
    dataRead.store(r + count, std::memory_order_release);
    headersRead.store(hr + 1, std::memory_order_release);
    return true;
  }

  // Where the last delivered buffer left off.
  std::optional<Header> last;
  // The newest buffers, held back a little: a callback that ran late reads
  // a later cycle's clock, which the buffers after it show.
  struct Held {
    Header h;
    std::vector<float> samples;
  };
  std::deque<Held> held;
  int64_t heldFrames = 0;  // frames in `held`
};

struct StreamHook {
  spa_hook hook{};
};

namespace {

void stateCallback(void* self, pw_stream_state, pw_stream_state state, const char* error) {
  static_cast<RecordStream*>(self)->onState(int(state), error);
}

void processCallback(void* self) {
  static_cast<RecordStream*>(self)->onProcess();
}

uint32_t channelId(const std::string& name) {
  for (const spa_type_info* t = spa_type_audio_channel; t->name; ++t)
    if (name == spa_debug_type_short_name(t->name)) return t->type;
  return SPA_AUDIO_CHANNEL_UNKNOWN;
}

// The node `target` names: by node.name, or by object.serial.
const Device* deviceNamed(const Snapshot& snap, const std::string& target) {
  auto match = [&](const Device& d) {
    return d.name == target || std::to_string(d.serial) == target;
  };
  for (auto& [_, d] : snap.sinks)
    if (match(d)) return &d;
  for (auto& [_, d] : snap.sources)
    if (match(d)) return &d;
  return nullptr;
}

// How much captured audio waits for the connection's thread at most.
constexpr size_t kRingSeconds = 2;
// How much captured audio is held back to see whether a buffer's times were
// read late.
constexpr double kLookaheadNs = 60e6;
// Longer than the graph's time can move alone when its quantum changes
// (one old quantum, 8192 frames at most).
constexpr double kStoppedNs = 250e6;

}  // namespace

RecordStream::RecordStream(std::shared_ptr<Connection> conn, StreamOptions options, OnData onData,
                           OnEnd onEnd)
    : StreamOn(std::move(conn), std::move(options), std::move(onData), std::move(onEnd)) {}

std::unique_ptr<soundserver::Stream> Connection::record(const server::StreamOptions& options,
                                                        OnData onData, OnEnd onEnd,
                                                        std::string* why) {
  return RecordStream::served(self(), options, std::move(onData), std::move(onEnd), why);
}

bool RecordStream::connect(std::string* why) {
  Snapshot snap = conn_->snapshot();
  // With the format given, the graph alone says whether the node is there
  // (the mirror may not have heard of a node just plugged).
  const Device* node = deviceNamed(snap, options_.source);
  if (!node && !(options_.rate && options_.channels)) {
    *why = "no node " + options_.source;
    return false;
  }
  rate_ = options_.rate ? *options_.rate : node->rate;
  channels_ = options_.channels ? *options_.channels : node->channels;
  if (!(rate_ > 0) || channels_ == 0 || channels_ > SPA_AUDIO_MAX_CHANNELS) {
    *why = "no usable format for " + options_.source;
    return false;
  }
  ring_ = std::make_unique<Ring>(size_t(rate_) * channels_ * kRingSeconds);

  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production",
      PW_KEY_NODE_NAME, options_.name.c_str(), PW_KEY_TARGET_OBJECT, options_.source.c_str(),
      PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  if (options_.captureSink) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  stream_ = pw_stream_new(conn_->core(), options_.name.c_str(), props);
  if (!stream_) {
    *why = std::string("can't make a stream: ") + std::strerror(errno);
    return false;
  }
  hook_ = std::make_unique<StreamHook>();
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &stateCallback;
    e.process = &processCallback;
    return e;
  }();
  pw_stream_add_listener(stream_, &hook_->hook, &events, this);

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = uint32_t(std::lround(rate_));
  info.channels = channels_;
  // The channel order asked for, or the node's own when the counts agree,
  // so nothing is remixed on the way.
  std::vector<std::string> positions = options_.positions;
  if (positions.empty() && node && node->channels == channels_) positions = node->positions;
  if (positions.size() == channels_) {
    for (uint32_t c = 0; c < channels_; ++c) info.position[c] = channelId(positions[c]);
  } else {
    info.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;
  }
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  // The callback runs on the graph's thread, so a busy machine delays our
  // other threads without losing cycles.
  auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                               PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT);
  conn_->attach(this);
  int res = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
  if (res < 0) {
    *why = std::string("can't connect a stream: ") + std::strerror(-res);
    conn_->detach(this);
    spa_hook_remove(&hook_->hook);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
    return false;
  }
  return true;
}

RecordStream::~RecordStream() {
  conn_->locked([this] {
    conn_->detach(this);
    if (!stream_) return;
    spa_hook_remove(&hook_->hook);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  });
}

void RecordStream::onState(int state, const char* error) {
  switch (pw_stream_state(state)) {
    case PW_STREAM_STATE_STREAMING:
      recording();
      break;
    case PW_STREAM_STATE_ERROR:
      finish(error ? error : "the stream failed");
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      finish(error ? error : "the stream ended");
      break;
    default:
      break;
  }
  conn_->signal();
}

void RecordStream::onProcess() {
  pw_buffer* buffers[8];
  uint32_t n = 0;
  while (n < 8 && (buffers[n] = pw_stream_dequeue_buffer(stream_))) ++n;
  if (n == 0) return;
  pw_time t{};
  bool timed = pw_stream_get_time_n(stream_, &t, sizeof t) == 0 && t.rate.denom > 0 && t.now > 0;
  // The cycle's samples end where the graph clock says, less the delay from
  // the device and what the resampler holds.
  int64_t endNs = 0;
  if (timed)
    endNs = t.now - int64_t(double(t.delay) * 1e9 * t.rate.num / t.rate.denom) -
            int64_t(double(t.buffered) * 1e9 / rate_);
  uint32_t total = 0;
  const size_t frameBytes = sizeof(float) * channels_;
  for (uint32_t i = 0; i < n; ++i) {
    const spa_data& d = buffers[i]->buffer->datas[0];
    total += d.data && d.chunk ? d.chunk->size / uint32_t(frameBytes) : 0;
  }
  uint32_t before = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const spa_data& d = buffers[i]->buffer->datas[0];
    uint32_t frames = d.data && d.chunk ? d.chunk->size / uint32_t(frameBytes) : 0;
    if (frames > 0) {
      // Buffers left over from cycles we missed come first: each belongs to
      // the cycle its place before the newest one says.
      auto back = int64_t(double(total - before - frames) * 1e9 / rate_);
      Ring::Header h;
      h.frames = frames;
      h.cycleNs = t.now - back;
      h.ticksNs =
          int64_t(double(t.ticks) * 1e9 * t.rate.num / std::max<uint32_t>(t.rate.denom, 1)) - back;
      h.timed = timed;
      h.heardNs = endNs - back - int64_t(double(frames) * 1e9 / rate_);
      const auto* samples = static_cast<const float*>(
          SPA_PTROFF(d.data, d.chunk->offset % std::max<uint32_t>(d.maxsize, 1), void));
      ring_->push(samples, size_t(frames) * channels_, h);
    }
    before += frames;
    pw_stream_queue_buffer(stream_, buffers[i]);
  }
  if (conn_->prompted()) conn_->wake();
}

void RecordStream::deliver(bool all) {
  if (!ring_) return;
  Header h;
  std::vector<float> samples;
  while (ring_->pop(h, samples, channels_)) {
    ring_->heldFrames += h.frames;
    ring_->held.push_back({h, std::move(samples)});
  }
  // Prompt delivery (or the end) does not wait.
  bool now = all || conn_->prompted();
  while (!ring_->held.empty() && (now || double(ring_->heldFrames) * 1e9 / rate_ > kLookaheadNs)) {
    // A buffer is no later than any buffer after it says, less what lies
    // between them: late reads only ever make a time later.
    Header first = ring_->held.front().h;
    double between = 0;
    for (auto& b : ring_->held) {
      if (b.h.timed && first.timed) {
        auto back = int64_t(between * 1e9 / rate_);
        first.cycleNs = std::min(first.cycleNs, b.h.cycleNs - back);
        first.ticksNs = std::min(first.ticksNs, b.h.ticksNs - back);
        first.heardNs = std::min(first.heardNs, b.h.heardNs - back);
      }
      between += b.h.frames;
    }
    hand(first, ring_->held.front().samples);
    ring_->heldFrames -= ring_->held.front().h.frames;
    ring_->held.pop_front();
  }
}

void RecordStream::hand(const Header& h, const std::vector<float>& samples) {
  // Cycles the graph ran without us are frames we never got: a hole of
  // that length keeps the frame count on the graph's clock. Both the
  // graph's time and its position must have moved on: either alone moves
  // a little when the quantum changes or the graph gets another driver,
  // with nothing lost. A graph that stopped (nothing drove it) and went on
  // lets time pass alone: a hole of that time.
  if (ring_->last && h.timed && ring_->last->timed) {
    double expected = double(ring_->last->frames) * 1e9 / rate_;
    double byTime = double(h.cycleNs - ring_->last->cycleNs) - expected;
    double byPosition = double(h.ticksNs - ring_->last->ticksNs) - expected;
    double limit = std::max(expected / 2, 1e6);
    std::optional<double> gap;
    if (byTime > limit && byPosition > limit && std::abs(byTime - byPosition) < limit)
      gap = byPosition;
    else if (byTime > kStoppedNs)
      gap = byTime;
    if (gap) {
      auto missing = uint32_t(std::llround(std::min(*gap, 3600e9) * rate_ / 1e9));
      Chunk hole;
      hole.frames = missing;
      hole.channels = channels_;
      hole.rate = rate_;
      hole.frame = frames_;
      hole.heardNs = h.heardNs - int64_t(double(missing) * 1e9 / rate_);
      frames_ += missing;
      if (onData_) onData_(hole);
    }
  }
  ring_->last = h;
  Chunk c;
  c.data = samples.data();
  c.frames = h.frames;
  c.channels = channels_;
  c.rate = rate_;
  c.frame = frames_;
  if (h.timed) c.heardNs = h.heardNs;
  frames_ += h.frames;
  if (onData_) onData_(c);
}

}  // namespace tavlo::pw
