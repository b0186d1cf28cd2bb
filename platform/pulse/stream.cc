// Record streams over libpulse, with heard times on the host clock.
#include <pulse/pulseaudio.h>

#include "platform/pulse/pulse.h"

namespace tavlo::pulse {
namespace {

void stateCallback(pa_stream*, void* self) {
  static_cast<RecordStream*>(self)->onState();
}

void readCallback(pa_stream*, size_t bytes, void* self) {
  static_cast<RecordStream*>(self)->onRead(bytes);
}

}  // namespace

std::unique_ptr<soundserver::Stream> Connection::record(const server::StreamOptions& options,
                                                        OnData onData, OnEnd onEnd,
                                                        std::string* why) {
  return RecordStream::served(self(), options, std::move(onData), std::move(onEnd), why);
}

bool RecordStream::connect(std::string* why) {
  pa_context* ctx = conn_->context();
  Snapshot snap = conn_->snapshot();
  // With the format given, the server alone says whether the source is
  // there (the mirror may not have heard of a source just plugged).
  const Device* src = snap.sourceNamed(options_.source);
  if (!src && !(options_.rate && options_.channels)) {
    *why = "no source " + options_.source;
    return false;
  }
  pa_sample_spec ss;
  ss.format = PA_SAMPLE_FLOAT32LE;
  ss.rate = uint32_t(options_.rate ? *options_.rate : src->rate);
  ss.channels = uint8_t(options_.channels ? *options_.channels : src->channels);
  if (!pa_sample_spec_valid(&ss)) {
    *why = "no usable format for " + options_.source;
    return false;
  }
  stream_ = pa_stream_new(ctx, options_.name.c_str(), &ss, nullptr);
  if (!stream_) {
    *why = pa_strerror(pa_context_errno(ctx));
    return false;
  }
  if (options_.sinkInput) pa_stream_set_monitor_stream(stream_, *options_.sinkInput);
  pa_stream_set_state_callback(stream_, &stateCallback, this);
  pa_stream_set_read_callback(stream_, &readCallback, this);

  pa_buffer_attr attr;
  attr.maxlength = uint32_t(-1);
  attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
  attr.fragsize = uint32_t(pa_usec_to_bytes(pa_usec_t(options_.fragmentMs * 1000), &ss));
  // Never moved: a monitor moved off a vanished sink would record the
  // microphone. The channel map is the source's own when the counts agree.
  auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |

                                 (options_.channels ? 0 : PA_STREAM_FIX_CHANNELS));
  if (pa_stream_connect_record(stream_, options_.source.c_str(), &attr, flags) < 0) {
    *why = pa_strerror(pa_context_errno(ctx));
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    return false;
  }
  rate_ = ss.rate;
  channels_ = ss.channels;
  clock_ = std::make_unique<HeardClock>(rate_);
  return true;
}

RecordStream::~RecordStream() {
  conn_->locked([this] {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  });
}

void RecordStream::onState() {
  switch (pa_stream_get_state(stream_)) {
    case PA_STREAM_READY: {
      const pa_sample_spec* ss = pa_stream_get_sample_spec(stream_);
      rate_ = ss->rate;
      channels_ = ss->channels;
      clock_ = std::make_unique<HeardClock>(rate_);
      sourceIndex_ = pa_stream_get_device_index(stream_);
      recording();
      break;
    }
    case PA_STREAM_FAILED:
      finish(pa_strerror(pa_context_errno(conn_->context())));
      break;
    case PA_STREAM_TERMINATED:
      finish("the stream ended");
      break;
    default:
      break;
  }
  conn_->signal();
}

void RecordStream::onRead(size_t) {
  const size_t frameBytes = sizeof(float) * channels_;
  while (stream_ && pa_stream_readable_size(stream_) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return;
    if (bytes == 0) return;  // nothing, or nothing yet
    auto frames = uint32_t(bytes / frameBytes);
    int64_t now = monotonicNs();

    // A chunk was heard before it arrived. The server's reported latency
    // is no better a guide: monitors report their sink's, PipeWire's
    // wanders.
    clock_->observe(frames_ + frames, now);

    Chunk chunk;
    chunk.data = static_cast<const float*>(data);
    chunk.frames = frames;
    chunk.frame = frames_;
    chunk.channels = channels_;
    chunk.rate = rate_;
    chunk.heardNs = clock_->at(frames_);
    frames_ += frames;
    if (frames > 0 && onData_) onData_(chunk);
    if (stream_) pa_stream_drop(stream_);
  }
}

}  // namespace tavlo::pulse
