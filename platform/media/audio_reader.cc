// Asset, AssetReader and AudioFile on libavformat and libavcodec.
//
// Decoded audio is trimmed by time stamps to [0, start + duration) of its
// stream, with the decoder's own skipping turned off: FFmpeg applies an edit
// list to ordinary MPEG-4 files but not to fragmented ones, so this is the
// one rule that gives the written length for both. MPEG-4 files are read
// only up to their last complete box, so a fragment cut short by a crash
// does not make the whole file unreadable.
//
// MPEG-4 AAC files, ours among them, are demuxed by Mp4AudioTrack, which
// leaves the sample tables on disk; FFmpeg's demuxer would hold them in
// memory, tens of bytes per packet. Everything else goes through FFmpeg.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/audio_file.h"
#include "platform/media/mp4_track.h"
#include "platform/media/mp4_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace tavlo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A demuxer over the first `limit` bytes of a file.
class Demuxer {
 public:
  ~Demuxer() { close(); }

  bool open(const std::filesystem::path& path, std::string* error) {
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

  void close() {
    if (ctx_) avformat_close_input(&ctx_);
    if (pb_) {
      av_freep(&pb_->buffer);
      avio_context_free(&pb_);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  AVFormatContext* ctx() const { return ctx_; }
  int64_t limit() const { return limit_; }

 private:
  static int readFd(void* opaque, uint8_t* buf, int size) {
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

  static int64_t seekFd(void* opaque, int64_t offset, int whence) {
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

  bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }

  AVFormatContext* ctx_ = nullptr;
  AVIOContext* pb_ = nullptr;
  int fd_ = -1;
  int64_t limit_ = 0;
  int64_t at_ = 0;
};

uint32_t formatOf(const AVCodecParameters* par, std::optional<AacConfig> aac) {
  switch (par->codec_id) {
    case AV_CODEC_ID_AAC:
      if (aac && aac->ps) return kFormatHEAACv2;
      if (aac && aac->sbr) return kFormatHEAAC;
      if (par->profile == FF_PROFILE_AAC_HE_V2) return kFormatHEAACv2;
      if (par->profile == FF_PROFILE_AAC_HE) return kFormatHEAAC;
      return kFormatAAC;
    case AV_CODEC_ID_MP3:
      return fourCC(".mp3");
    case AV_CODEC_ID_FLAC:
      return fourCC("flac");
    case AV_CODEC_ID_OPUS:
      return fourCC("opus");
    case AV_CODEC_ID_ALAC:
      return fourCC("alac");
    default:
      break;
  }
  const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
  if (desc && (desc->props & AV_CODEC_PROP_LOSSLESS) && desc->name &&
      std::strncmp(desc->name, "pcm_", 4) == 0)
    return kFormatLinearPCM;
  return fourCC("????");
}

// The window [0, end) of a stream in seconds; end is NaN when unknown.
double streamEnd(const AVFormatContext* ctx, const AVStream* st) {
  double tb = av_q2d(st->time_base);
  double start = st->start_time != AV_NOPTS_VALUE ? double(st->start_time) * tb : 0.0;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0) return start + double(st->duration) * tb;
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
    double cstart = ctx->start_time != AV_NOPTS_VALUE ? double(ctx->start_time) / AV_TIME_BASE : 0;
    return cstart + double(ctx->duration) / AV_TIME_BASE;
  }
  return kNaN;
}

int64_t mediaBytes(AVStream* st) {
  int64_t bytes = 0;
  int n = avformat_index_get_entries_count(st);
  for (int i = 0; i < n; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (e) bytes += e->size;
  }
  return bytes;
}

// What an AudioSpecificConfig says about the decoded stream.
void describeAac(const AacConfig& aac, StreamDescription& d) {
  d.formatID = aac.ps ? kFormatHEAACv2 : aac.sbr ? kFormatHEAAC : kFormatAAC;
  d.sampleRate = aac.outputRate;
  if (aac.channels > 0) d.channels = uint32_t(aac.ps ? 2 : aac.channels);
  d.framesPerPacket = aac.sbr ? 2048 : 1024;
  d.bitsPerChannel = 0;
}

AssetTrack trackOf(const Mp4AudioTrack& mp4) {
  AssetTrack t;
  t.streamIndex = 0;
  StreamDescription d;
  describeAac(mp4.aac(), d);
  t.formats.push_back(d);
  t.duration = double(mp4.presented()) / mp4.timescale();
  if (mp4.mediaBytes() > 0 && t.duration > 0)
    t.estimatedDataRate = float(double(mp4.mediaBytes()) * 8.0 / t.duration);
  return t;
}

AssetTrack trackOf(const AVFormatContext* ctx, AVStream* st, int64_t fileBytes) {
  AssetTrack t;
  t.streamIndex = st->index;
  const AVCodecParameters* par = st->codecpar;
  std::optional<AacConfig> aac;
  if (par->codec_id == AV_CODEC_ID_AAC)
    aac = parsedAacConfig(par->extradata, size_t(par->extradata_size));
  StreamDescription d;
  d.formatID = formatOf(par, aac);
  d.sampleRate = par->sample_rate;
  d.channels = uint32_t(std::max(par->ch_layout.nb_channels, 0));
  d.framesPerPacket = uint32_t(std::max(par->frame_size, 0));
  d.bitsPerChannel = uint32_t(std::max(par->bits_per_raw_sample, 0));
  if (d.bitsPerChannel == 0) d.bitsPerChannel = uint32_t(std::max(par->bits_per_coded_sample, 0));
  if (aac) describeAac(*aac, d);
  t.formats.push_back(d);
  double end = streamEnd(ctx, st);
  t.duration = std::isfinite(end) ? std::max(0.0, end) : kNaN;
  int64_t bytes = mediaBytes(st);
  if (bytes > 0 && t.duration > 0) {
    t.estimatedDataRate = float(double(bytes) * 8.0 / t.duration);
  } else if (par->bit_rate > 0) {
    t.estimatedDataRate = float(par->bit_rate);
  } else if (t.duration > 0) {
    t.estimatedDataRate = float(double(fileBytes) * 8.0 / t.duration);
  }
  return t;
}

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

// Empties each channel's samples, keeping the vectors' storage.
void clearPlanes(std::vector<std::vector<float>>& planes, size_t channels) {
  planes.resize(channels);
  for (auto& p : planes) p.clear();
}

}  // namespace

// Decodes one audio stream into planar float at its own rate, trimmed to
// the stream's window.
class StreamDecoder {
 public:
  ~StreamDecoder() {
    avcodec_free_context(&codec_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  bool open(const std::filesystem::path& path, int streamIndex, std::string* error) {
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
    rate_ =
        stream_->codecpar->sample_rate > 0 ? stream_->codecpar->sample_rate : codec_->sample_rate;
    channels_ = stream_->codecpar->ch_layout.nb_channels;
    if (rate_ <= 0 || channels_ <= 0) return fail(error, "the audio has no sample rate");
    double end = streamEnd(ctx, stream_);
    endSample_ = std::isfinite(end) ? int64_t(std::llround(end * rate_)) : INT64_MAX;
    if (endSample_ < 0) endSample_ = 0;
    return true;
  }

  // An AAC track read by Mp4AudioTrack.
  bool openMp4(std::string* error) {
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

  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // Frames the window holds, when the container knows them exactly.
  int64_t expectedFrames() const {
    if (endSample_ == INT64_MAX) return -1;
    auto id = codecId_;
    bool exact = byTimestamps_ || id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_ALAC ||
                 (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT);
    return exact ? endSample_ : -1;
  }
  int streamIndex() const { return streamIndex_; }

  // Decodes the next frame's kept samples into `planes` (one vector per
  // channel, appended to). False at the end; `error` set on failure.
  bool next(std::vector<std::vector<float>>& planes, std::string* error) {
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

  bool failed() const { return failed_; }

 private:
  bool keep(std::vector<std::vector<float>>& planes) {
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

  bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }

  std::unique_ptr<Mp4AudioTrack> mp4_;
  Demuxer demux_;
  AVStream* stream_ = nullptr;
  int streamIndex_ = -1;
  AVRational timeBase_{1, 1};
  AVCodecID codecId_ = AV_CODEC_ID_NONE;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int rate_ = 0;
  int channels_ = 0;
  int64_t endSample_ = INT64_MAX;
  int64_t cursor_ = 0;   // where a frame without a time stamp starts
  int64_t emitted_ = 0;  // samples handed out, on the stream's timeline
  bool flushed_ = false;
  bool failed_ = false;
  bool byTimestamps_ = false;
};

// ---------------------------------------------------------------------------

AssetPtr Asset::open(const std::filesystem::path& path) {
  auto asset = std::make_shared<Asset>();
  asset->path_ = path;
  asset->duration_ = kNaN;
  int64_t limit = completeMp4Bytes(path);
  if (auto mp4 = Mp4AudioTrack::open(path, limit)) {
    asset->readable_ = limit;
    asset->tracks_.push_back(trackOf(*mp4));
    asset->duration_ = asset->tracks_[0].duration;
    return asset;
  }
  Demuxer demux;
  if (!demux.open(path, &asset->error_)) return asset;
  asset->readable_ = demux.limit();
  AVFormatContext* ctx = demux.ctx();
  double longest = kNaN;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* st = ctx->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    AssetTrack t = trackOf(ctx, st, demux.limit());
    if (std::isfinite(t.duration) && !(longest >= t.duration)) longest = t.duration;
    asset->tracks_.push_back(std::move(t));
  }
  asset->duration_ = longest;
  if (asset->tracks_.empty()) asset->error_ = "no audio track";
  return asset;
}

// ---------------------------------------------------------------------------

struct AssetReader::Impl {
  AssetPtr asset;
  std::optional<AssetTrack> track;
  PcmSettings settings;
  StreamDecoder decoder;
  ConverterPtr converter;
  ReaderStatus status = ReaderStatus::unknown;
  std::string error;
  std::vector<std::vector<float>> planes;
  PcmBufferPtr in;  // the converter's input, reused
  int64_t delivered = 0;
  bool inputEnded = false;
  bool done = false;
};

AssetReader::~AssetReader() = default;

AssetReaderPtr AssetReader::make(const AssetPtr& asset, std::string* error) {
  if (!asset || asset->audioTracks().empty()) {
    if (error) *error = asset && !asset->error().empty() ? asset->error() : "no audio track";
    return nullptr;
  }
  AssetReaderPtr reader(new AssetReader());
  reader->impl_ = std::make_unique<Impl>();
  reader->impl_->asset = asset;
  return reader;
}

bool AssetReader::canAdd(const AssetTrack& track, const PcmSettings& settings) const {
  if (impl_->track || impl_->status != ReaderStatus::unknown) return false;
  if (settings.bigEndian || !(settings.sampleRate > 0) || settings.sampleRate > 1e6) return false;
  if (settings.channels == 0 || settings.channels > 64) return false;
  for (auto& t : impl_->asset->audioTracks())
    if (t.streamIndex == track.streamIndex) return true;
  return false;
}

bool AssetReader::addOutput(const AssetTrack& track, const PcmSettings& settings) {
  if (!canAdd(track, settings)) return false;
  impl_->track = track;
  impl_->settings = settings;
  return true;
}

bool AssetReader::startReading() {
  Impl& d = *impl_;
  if (d.status != ReaderStatus::unknown) return false;
  if (!d.track) {
    d.status = ReaderStatus::failed;
    d.error = "no track output";
    return false;
  }
  if (!d.decoder.open(d.asset->path(), d.track->streamIndex, &d.error)) {
    d.status = ReaderStatus::failed;
    return false;
  }
  AudioFormat from{double(d.decoder.rate()), uint32_t(d.decoder.channels()), false};
  AudioFormat to{d.settings.sampleRate, d.settings.channels, d.settings.interleaved};
  d.converter = Converter::make(from, to);
  if (!d.converter) {
    d.status = ReaderStatus::failed;
    d.error = "can't convert the audio to the requested format";
    return false;
  }
  d.status = ReaderStatus::reading;
  return true;
}

SampleBufferPtr AssetReader::copyNextSampleBuffer() {
  Impl& d = *impl_;
  if (d.status != ReaderStatus::reading) return nullptr;
  const AudioFormat& to = d.converter->outputFormat();
  const AudioFormat& from = d.converter->inputFormat();
  // Same rate and channels: the decoded samples are delivered as they are.
  const bool direct = from.sampleRate == to.sampleRate && from.channels == to.channels;
  while (!d.done) {
    // Decode one frame (or learn that the input ended), convert it.
    uint32_t n = 0;
    if (!d.inputEnded) {
      clearPlanes(d.planes, from.channels);
      std::string err;
      if (d.decoder.next(d.planes, &err)) {
        n = uint32_t(d.planes[0].size());
      } else if (d.decoder.failed()) {
        d.status = ReaderStatus::failed;
        d.error = err;
        return nullptr;
      } else {
        d.inputEnded = true;
      }
    }
    PcmBufferPtr out;
    if (direct) {
      if (d.inputEnded) {
        d.done = true;
        break;
      }
      if (n == 0 || !(out = PcmBuffer::make(to, n))) continue;
      for (uint32_t c = 0; c < to.channels; ++c) {
        const float* src = d.planes[c].data();
        if (to.interleaved && to.channels > 1) {
          float* dst = out->interleavedData() + c;
          for (uint32_t i = 0; i < n; ++i) dst[size_t(i) * to.channels] = src[i];
        } else {
          std::memcpy(out->channel(c), src, n * sizeof(float));
        }
      }
      out->setFrameLength(n);
    } else {
      if (n > 0) {
        if (!d.in || d.in->frameCapacity() < n) d.in = PcmBuffer::make(from, n);
        if (!d.in) continue;
        for (uint32_t c = 0; c < from.channels; ++c)
          std::memcpy(d.in->channel(c), d.planes[c].data(), n * sizeof(float));
        d.in->setFrameLength(n);
      }
      uint32_t cap = n > 0 ? uint32_t(double(n) * to.sampleRate / from.sampleRate) + 256 : 4096;
      out = PcmBuffer::make(to, cap);
      if (!out) {
        d.status = ReaderStatus::failed;
        d.error = "out of memory";
        return nullptr;
      }
      bool given = false;
      std::string err;
      ConvertStatus st = d.converter->convert(
          *out,
          [&](InputStatus& s) -> const PcmBuffer* {
            if (d.inputEnded) {
              s = InputStatus::endOfStream;
              return nullptr;
            }
            if (given || n == 0) {
              s = InputStatus::noDataNow;
              return nullptr;
            }
            given = true;
            s = InputStatus::haveData;
            return d.in.get();
          },
          &err);
      if (st == ConvertStatus::error) {
        d.status = ReaderStatus::failed;
        d.error = err;
        return nullptr;
      }
      if (st == ConvertStatus::endOfStream) d.done = true;
      if (out->frameLength() == 0) continue;
    }
    uint32_t frames = out->frameLength();
    auto sb = SampleBuffer::make(to, frames, MediaTime{1, int32_t(to.sampleRate)},
                                 MediaTime{d.delivered, int32_t(to.sampleRate)});
    if (!sb) {
      d.status = ReaderStatus::failed;
      d.error = "out of memory";
      return nullptr;
    }
    sb->data_ = std::move(out);
    d.delivered += frames;
    return sb;
  }
  d.status = ReaderStatus::completed;
  return nullptr;
}

ReaderStatus AssetReader::status() const {
  return impl_->status;
}
std::string AssetReader::errorDescription() const {
  return impl_->error;
}

// ---------------------------------------------------------------------------

struct AudioFile::Impl {
  StreamDecoder decoder;
  std::vector<std::vector<float>> planes;  // decoded, not yet read
  size_t planesAt = 0;
  bool ended = false;
};

AudioFile::~AudioFile() = default;

AudioFilePtr AudioFile::openForReading(const std::filesystem::path& path, std::string* error) {
  AudioFilePtr file(new AudioFile());
  file->impl_ = std::make_unique<Impl>();
  if (!file->impl_->decoder.open(path, -1, error)) return nullptr;
  StreamDecoder& dec = file->impl_->decoder;
  file->format_ = AudioFormat{double(dec.rate()), uint32_t(dec.channels()), false};
  int64_t frames = dec.expectedFrames();
  if (frames < 0) {
    // The container only estimates its length (MP3 and the like): count.
    StreamDecoder counter;
    if (!counter.open(path, dec.streamIndex(), error)) return nullptr;
    std::vector<std::vector<float>> planes;
    frames = 0;
    while (counter.next(planes, nullptr)) {
      frames += int64_t(planes[0].size());
      for (auto& p : planes) p.clear();
    }
  }
  file->length_ = frames;
  return file;
}

bool AudioFile::read(PcmBuffer& into, std::optional<uint32_t> frames, std::string* error) {
  if (into.format().sampleRate != format_.sampleRate ||
      into.format().channels != format_.channels) {
    if (error) *error = "the buffer's format differs from the file's";
    return false;
  }
  Impl& d = *impl_;
  uint32_t want = std::min(frames.value_or(into.frameCapacity()), into.frameCapacity());
  int64_t left = length_ - position_;
  if (int64_t(want) > left) want = uint32_t(std::max<int64_t>(left, 0));
  const uint32_t ch = format_.channels;
  uint32_t got = 0;
  while (got < want) {
    size_t avail = d.planes.empty() ? 0 : d.planes[0].size() - d.planesAt;
    if (avail == 0) {
      if (d.ended) break;
      clearPlanes(d.planes, ch);
      d.planesAt = 0;
      std::string err;
      if (!d.decoder.next(d.planes, &err)) {
        d.ended = true;
        if (d.decoder.failed()) {
          if (error) *error = err;
          into.setFrameLength(got);
          position_ += got;
          return false;
        }
      }
      continue;
    }
    uint32_t n = uint32_t(std::min<size_t>(avail, want - got));
    for (uint32_t c = 0; c < ch; ++c) {
      const float* src = d.planes[c].data() + d.planesAt;
      if (into.format().interleaved && ch > 1) {
        for (uint32_t i = 0; i < n; ++i) into.interleavedData()[size_t(got + i) * ch + c] = src[i];
      } else {
        std::memcpy(into.channel(c) + got, src, n * sizeof(float));
      }
    }
    d.planesAt += n;
    got += n;
  }
  into.setFrameLength(got);
  position_ += got;
  // The container promised more than the stream held: the file ends here.
  if (got < want && d.ended) length_ = position_;
  return true;
}

}  // namespace tavlo
