// AacDecoder on libavcodec, compiled against our own LGPL build of FFmpeg's
// AAC decoder (nothing else of FFmpeg is in it), whose static libraries are
// linked into this shared library with their symbols hidden.
#include "platform/media/aac_decoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace tavlo {

// Holds the libavcodec context, frame and packet; ~Impl frees all three, and it also runs when
// make returns early and drops a decoder that is only partly set up.
struct AacDecoder::Impl {
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  ~Impl() {
    avcodec_free_context(&codec);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

namespace {

// av_strerror fills the zeroed buffer with libav's text for a negative error code.
std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

AacDecoder::~AacDecoder() = default;

std::unique_ptr<AacDecoder> AacDecoder::make(const std::vector<uint8_t>& config,
                                             std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return nullptr;
  };
  // Silences libav logging for the whole process, again on every make.
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!dec) return fail("no AAC decoder");
  std::unique_ptr<AacDecoder> d(new AacDecoder());
  d->impl_ = std::make_unique<Impl>();
  Impl& m = *d->impl_;
  m.codec = avcodec_alloc_context3(dec);
  m.frame = av_frame_alloc();
  m.packet = av_packet_alloc();
  if (!m.codec || !m.frame || !m.packet) return fail("out of memory");
  if (!config.empty()) {
    // The config is copied into zeroed memory with AV_INPUT_BUFFER_PADDING_SIZE extra bytes, as
    // libavcodec reads past the end of extradata; the context owns it from here.
    m.codec->extradata =
        static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!m.codec->extradata) return fail("out of memory");
    std::memcpy(m.codec->extradata, config.data(), config.size());
    m.codec->extradata_size = int(config.size());
  }
  // Priming is trimmed by the caller, from the container's numbers.
  m.codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  int rc = avcodec_open2(m.codec, dec, nullptr);
  if (rc < 0) return fail(errorText(rc));
  return d;
}

int AacDecoder::decode(const uint8_t* data, size_t size) {
  Impl& m = *impl_;
  // Empty units and units over 1 MiB are refused, which also keeps int(size) in range; an
  // allocation failure counts as damage too.
  if (size == 0 || size > (1u << 20) || av_new_packet(m.packet, int(size)) < 0) return -1;
  std::memcpy(m.packet->data, data, size);
  int rc = avcodec_send_packet(m.codec, m.packet);
  av_packet_unref(m.packet);
  if (rc < 0) return -1;
  int samples = 0;
  // Drains every frame the packet yields, appending each channel's samples: two frames of 1024
  // give planes of 2048 and a result of 2048.
  while (avcodec_receive_frame(m.codec, m.frame) == 0) {
    const int n = m.frame->nb_samples;
    const int ch = m.frame->ch_layout.nb_channels;
    // The decoder's output is always planar float.
    if (n > 0 && ch > 0 && m.frame->format == AV_SAMPLE_FMT_FLTP) {
      // The planes restart on the call's first usable frame, or when the channel count changes
      // within a call, dropping what that call had gathered.
      if (samples == 0 || int(planes_.size()) != ch) {
        planes_.assign(size_t(ch), {});
        samples = 0;
      }
      rate_ = m.frame->sample_rate;
      for (int c = 0; c < ch; ++c) {
        auto& p = planes_[size_t(c)];
        p.resize(size_t(samples + n));
        std::memcpy(p.data() + samples, m.frame->extended_data[c], size_t(n) * sizeof(float));
      }
      samples += n;
    }
    av_frame_unref(m.frame);
  }
  // With no usable frame the planes are cleared, so channels() is 0 after a call that returned 0.
  if (samples == 0) planes_.clear();
  return samples;
}

}  // namespace tavlo
