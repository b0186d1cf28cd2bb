#include "platform/media/stream_decoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/media/mp4_util.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace tavlo {

namespace {

// Appends samples [from, to) of channel `ch` of a frame, in any FFmpeg
// sample format, to `out` as float.
void appendSamples(const AVFrame* f, int ch, int from, int to, std::vector<float>& out) {
  auto fmt = AVSampleFormat(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  const size_t stride = planar ? 1 : size_t(f->ch_layout.nb_channels);
  const uint8_t* plane = planar ? f->extended_data[ch] : f->extended_data[0];
  const size_t at = out.size();
  const size_t n = size_t(to - from);
  out.resize(at + n);
  float* dst = out.data() + at;
  auto convert = [&](auto type, auto scaled) {
    using T = decltype(type);
    const T* src = reinterpret_cast<const T*>(plane) + (planar ? 0 : ch) + size_t(from) * stride;
    for (size_t i = 0; i < n; ++i) dst[i] = scaled(src[i * stride]);
  };
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      convert(uint8_t(), [](uint8_t v) { return (float(v) - 128.0f) / 128.0f; });
      break;
    case AV_SAMPLE_FMT_S16:
      convert(int16_t(), [](int16_t v) { return float(v) / 32768.0f; });
      break;
    case AV_SAMPLE_FMT_S32:
      convert(int32_t(), [](int32_t v) { return float(double(v) / 2147483648.0); });
      break;
    case AV_SAMPLE_FMT_S64:
      convert(int64_t(), [](int64_t v) { return float(double(v) / 9223372036854775808.0); });
      break;
    case AV_SAMPLE_FMT_FLT:
      if (stride == 1)
        std::memcpy(dst, reinterpret_cast<const float*>(plane) + from, n * sizeof(float));
      else
        convert(float(), [](float v) { return v; });
      break;
    case AV_SAMPLE_FMT_DBL:
      convert(double(), [](double v) { return float(v); });
      break;
    default:
      std::fill(dst, dst + n, 0.0f);
      break;
  }
}

}  // namespace

Demuxer::~Demuxer() {
  close();
}

bool Demuxer::open(const std::filesystem::path& path, std::string* error) {
  quietFfmpeg();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return fail(error, std::strerror(errno));
  limit_ = completeMp4Bytes(path);
  const int size = 1 << 16;
  auto* buf = static_cast<uint8_t*>(av_malloc(size));
  pb_ = avio_alloc_context(buf, size, 0, this, &Demuxer::readFd, nullptr, &Demuxer::seekFd);
  ctx_ = avformat_alloc_context();
  if (!pb_ || !ctx_) return fail(error, "out of memory");
  ctx_->pb = pb_;
  ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
  int rc = avformat_open_input(&ctx_, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    ctx_ = nullptr;  // freed by avformat_open_input
    return fail(error, avErrorText(rc));
  }
  rc = avformat_find_stream_info(ctx_, nullptr);
  if (rc < 0) return fail(error, avErrorText(rc));
  return true;
}

void Demuxer::close() {
  if (ctx_) avformat_close_input(&ctx_);
  if (pb_) {
    av_freep(&pb_->buffer);
    avio_context_free(&pb_);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Demuxer::readFd(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<Demuxer*>(opaque);
  int64_t left = self->limit_ - self->at_;
  if (left <= 0) return AVERROR_EOF;
  ssize_t n;
  do {
    n = ::pread(self->fd_, buf, size_t(std::min<int64_t>(size, left)), self->at_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return AVERROR(errno);
  if (n == 0) return AVERROR_EOF;
  self->at_ += n;
  return int(n);
}

int64_t Demuxer::seekFd(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<Demuxer*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return self->limit_;
  int64_t to = whence == SEEK_SET   ? offset
               : whence == SEEK_CUR ? self->at_ + offset
               : whence == SEEK_END ? self->limit_ + offset
                                    : -1;
  if (to < 0) return AVERROR(EINVAL);
  self->at_ = to;
  return to;
}

bool Demuxer::fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

double streamEnd(const AVFormatContext* ctx, const AVStream* st) {
  double tb = av_q2d(st->time_base);
  double start = st->start_time != AV_NOPTS_VALUE ? double(st->start_time) * tb : 0.0;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0) return start + double(st->duration) * tb;
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
    double cstart = ctx->start_time != AV_NOPTS_VALUE ? double(ctx->start_time) / AV_TIME_BASE : 0;
    return cstart + double(ctx->duration) / AV_TIME_BASE;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

StreamDecoder::~StreamDecoder() {
  avcodec_free_context(&codec_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
}

bool StreamDecoder::open(const std::filesystem::path& path, int streamIndex, std::string* error) {
  if (streamIndex <= 0) mp4_ = Mp4AudioTrack::open(path, completeMp4Bytes(path));
  if (mp4_) return openMp4(error);
  if (!demux_.open(path, error)) return false;
  AVFormatContext* ctx = demux_.ctx();
  if (streamIndex < 0)
    streamIndex = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (streamIndex < 0 || streamIndex >= int(ctx->nb_streams) ||
      ctx->streams[streamIndex]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
    return fail(error, "no audio track");
  stream_ = ctx->streams[streamIndex];
  streamIndex_ = streamIndex;
  timeBase_ = stream_->time_base;
  codecId_ = stream_->codecpar->codec_id;
  const AVCodec* dec = avcodec_find_decoder(stream_->codecpar->codec_id);
  if (!dec) return fail(error, "no decoder for the audio");
  codec_ = avcodec_alloc_context3(dec);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (!codec_ || !frame_ || !packet_) return fail(error, "out of memory");
  int rc = avcodec_parameters_to_context(codec_, stream_->codecpar);
  if (rc < 0) return fail(error, avErrorText(rc));
  codec_->pkt_timebase = stream_->time_base;
  // MPEG-4 files are trimmed here, by time stamps; other formats carry
  // their priming as skip counts, which FFmpeg applies itself.
  byTimestamps_ = std::strstr(ctx->iformat->name, "mp4") != nullptr;
  if (byTimestamps_) codec_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  rc = avcodec_open2(codec_, dec, nullptr);
  if (rc < 0) return fail(error, avErrorText(rc));
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (int(i) != streamIndex) ctx->streams[i]->discard = AVDISCARD_ALL;
  rate_ = stream_->codecpar->sample_rate > 0 ? stream_->codecpar->sample_rate : codec_->sample_rate;
  channels_ = stream_->codecpar->ch_layout.nb_channels;
  if (rate_ <= 0 || channels_ <= 0) return fail(error, "the audio has no sample rate");
  double end = streamEnd(ctx, stream_);
  endSample_ = std::isfinite(end) ? int64_t(std::llround(end * rate_)) : INT64_MAX;
  if (endSample_ < 0) endSample_ = 0;
  return true;
}

bool StreamDecoder::openMp4(std::string* error) {
  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!dec) return fail(error, "no decoder for the audio");
  codec_ = avcodec_alloc_context3(dec);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (!codec_ || !frame_ || !packet_) return fail(error, "out of memory");
  const std::vector<uint8_t>& config = mp4_->config();
  codec_->extradata =
      static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!codec_->extradata) return fail(error, "out of memory");
  std::memcpy(codec_->extradata, config.data(), config.size());
  codec_->extradata_size = int(config.size());
  const AacConfig& aac = mp4_->aac();
  rate_ = aac.outputRate;
  channels_ = aac.ps ? 2 : aac.channels;
  codec_->sample_rate = rate_;
  av_channel_layout_default(&codec_->ch_layout, channels_);
  timeBase_ = AVRational{1, mp4_->timescale()};
  codec_->pkt_timebase = timeBase_;
  codec_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  byTimestamps_ = true;
  codecId_ = AV_CODEC_ID_AAC;
  streamIndex_ = 0;
  int rc = avcodec_open2(codec_, dec, nullptr);
  if (rc < 0) return fail(error, avErrorText(rc));
  endSample_ =
      int64_t((__int128(mp4_->presented()) * rate_ + mp4_->timescale() / 2) / mp4_->timescale());
  return true;
}

int64_t StreamDecoder::expectedFrames() const {
  if (endSample_ == INT64_MAX) return -1;
  auto id = codecId_;
  bool exact = byTimestamps_ || id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_ALAC ||
               (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT);
  return exact ? endSample_ : -1;
}

bool StreamDecoder::next(std::vector<std::vector<float>>& planes, std::string* error) {
  for (;;) {
    int rc = avcodec_receive_frame(codec_, frame_);
    if (rc == 0) {
      bool kept = keep(planes);
      av_frame_unref(frame_);
      if (kept) return true;
      continue;
    }
    if (rc == AVERROR_EOF) return false;
    if (rc != AVERROR(EAGAIN)) {
      if (error) *error = avErrorText(rc);
      failed_ = true;
      return false;
    }
    if (flushed_) return false;
    if (mp4_) {
      Mp4AudioTrack::Packet p;
      if (!mp4_->next(p) || av_new_packet(packet_, int(p.size)) < 0 ||
          !mp4_->read(p, packet_->data)) {
        av_packet_unref(packet_);
        flushed_ = true;
        avcodec_send_packet(codec_, nullptr);
        continue;
      }
      packet_->pts = packet_->dts = p.dts - mp4_->skip();
      packet_->duration = p.duration;
      avcodec_send_packet(codec_, packet_);  // a damaged packet is skipped
      av_packet_unref(packet_);
      continue;
    }
    rc = av_read_frame(demux_.ctx(), packet_);
    if (rc < 0) {
      flushed_ = true;
      avcodec_send_packet(codec_, nullptr);
      continue;
    }
    if (packet_->stream_index == stream_->index) {
      rc = avcodec_send_packet(codec_, packet_);
      // A damaged packet is skipped, as players do.
      (void)rc;
    }
    av_packet_unref(packet_);
  }
}

bool StreamDecoder::keep(std::vector<std::vector<float>>& planes) {
  int n = frame_->nb_samples;
  int ch = frame_->ch_layout.nb_channels;
  if (n <= 0 || ch <= 0) return false;
  int64_t first = cursor_;
  if (byTimestamps_ && frame_->pts != AV_NOPTS_VALUE) {
    double t = double(frame_->pts) * av_q2d(timeBase_);
    first = int64_t(std::llround(t * rate_));
  }
  cursor_ = first + n;
  int64_t from = std::max<int64_t>(first, std::max<int64_t>(0, emitted_));
  int64_t to = std::min<int64_t>(first + n, endSample_);
  if (to <= from) return false;
  if (int(planes.size()) != channels_) planes.resize(size_t(channels_));
  for (int c = 0; c < channels_; ++c)
    appendSamples(frame_, std::min(c, ch - 1), int(from - first), int(to - first),
                  planes[size_t(c)]);
  emitted_ = to;
  return true;
}

bool StreamDecoder::fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

}  // namespace tavlo
