/*
 * Muxes one mono AAC stream into a fragmented MP4 through FFmpeg, sending every byte to a caller's
 * file descriptor through the writeFd and seekFd callbacks. openFragmented sets up the context and
 * writes the header, write adds packets, cut ends a fragment and forces it to disk, and close
 * writes the trailer, syncs and releases the context and descriptor. writeFd records a failed
 * write in failed_ and failedErrno_, so sync can report the system error and not only FFmpeg's
 * code.
 */
#include "platform/media/fragment_muxer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/media/mp4_util.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace tavlo {

namespace {

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

}  // namespace

bool FragmentMuxer::openFragmented(int fd, const Stream& stream, std::string* error) {
  // From here the descriptor is used by bytesOnDisk, sync and both callbacks, and release closes
  // it.
  fd_ = fd;
  if (!alloc(stream, error)) return false;
  const int size = 1 << 16;
  auto* buf = static_cast<uint8_t*>(av_malloc(size));
  // The flag 1 makes the context writable, and passing this as opaque lets the static callbacks
  // find the muxer.
  pb_ = avio_alloc_context(buf, size, 1, this, nullptr, &FragmentMuxer::writeFd,
                           &FragmentMuxer::seekFd);
  if (!pb_) return fail(error, "out of memory");
  ctx_->pb = pb_;
  ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* opts = nullptr;
  // With frag_custom a fragment ends only when cut writes a null packet, and delay_moov holds the
  // movie header back until the first such write.
  av_dict_set(&opts, "movflags", "+empty_moov+delay_moov+default_base_moof+frag_custom", 0);
  av_dict_set(&opts, "use_editlist", "1", 0);
  // A timescale equal to the sample rate lets pts and duration be counted in samples.
  av_dict_set_int(&opts, "movie_timescale", stream.coreRate, 0);
  int rc = avformat_write_header(ctx_, &opts);
  av_dict_free(&opts);
  if (rc < 0) return fail(error, avErrorText(rc));
  return true;
}

bool FragmentMuxer::write(const uint8_t* data, int size, int64_t pts, int64_t duration,
                          std::string* error) {
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, size) < 0) {
    av_packet_free(&pkt);
    return fail(error, "out of memory");
  }
  std::memcpy(pkt->data, data, size_t(size));
  // Audio packets are never reordered, so dts equals pts.
  pkt->pts = pkt->dts = pts;
  pkt->duration = duration;
  pkt->stream_index = 0;
  pkt->flags |= AV_PKT_FLAG_KEY;
  int rc = av_write_frame(ctx_, pkt);
  av_packet_free(&pkt);
  if (rc < 0) return fail(error, avErrorText(rc));
  return true;
}

bool FragmentMuxer::cut(std::string* error) {
  // The first cut only writes the delayed movie header.
  for (int i = cuts_ == 0 ? 2 : 1; i > 0; --i) {
    int rc = av_write_frame(ctx_, nullptr);
    if (rc < 0) return fail(error, avErrorText(rc));
  }
  ++cuts_;
  return sync(error);
}

int64_t FragmentMuxer::bytesOnDisk() const {
  struct stat st;
  // Returns -1 when fstat fails.
  return ::fstat(fd_, &st) == 0 ? int64_t(st.st_size) : -1;
}

bool FragmentMuxer::close(std::string* error) {
  int rc = av_write_trailer(ctx_);
  if (rc < 0) return fail(error, avErrorText(rc));
  if (!sync(error)) return false;
  release();
  return true;
}

// Each handle is reset after it is freed, so a second call does nothing.
void FragmentMuxer::release() {
  if (ctx_) {
    if (pb_) {
      avio_flush(pb_);
      // avio_context_free leaves the buffer, which FFmpeg may have replaced, so the current one is
      // freed first.
      av_freep(&pb_->buffer);
      avio_context_free(&pb_);
      ctx_->pb = nullptr;
    }
    avformat_free_context(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool FragmentMuxer::alloc(const Stream& stream, std::string* error) {
  quietFfmpeg();
  int rc = avformat_alloc_output_context2(&ctx_, nullptr, "ipod", nullptr);
  if (rc < 0 || !ctx_) return fail(error, avErrorText(rc));
  AVStream* st = avformat_new_stream(ctx_, nullptr);
  if (!st) return fail(error, "out of memory");
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_AAC;
  par->sample_rate = stream.coreRate;
  av_channel_layout_default(&par->ch_layout, 1);
  // AAC frames hold 1024 samples each.
  par->frame_size = 1024;
  par->bit_rate = stream.bitRate;
  par->extradata =
      static_cast<uint8_t*>(av_mallocz(stream.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return fail(error, "out of memory");
  std::memcpy(par->extradata, stream.config.data(), stream.config.size());
  par->extradata_size = int(stream.config.size());
  st->time_base = AVRational{1, stream.coreRate};
  return true;
}

bool FragmentMuxer::sync(std::string* error) {
  avio_flush(pb_);
  // A failure seen by writeFd takes precedence, so its errno is the one reported.
  if (failed_ || pb_->error < 0)
    return fail(error, failed_ ? std::strerror(failedErrno_) : avErrorText(pb_->error));
  // Data reaches the disk here, so a finished fragment survives a crash.
  if (::fdatasync(fd_) != 0) return fail(error, std::strerror(errno));
  return true;
}

int FragmentMuxer::writeFd(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<FragmentMuxer*>(opaque);
  int done = 0;
  while (done < size) {
    // Partial writes are continued, and an interrupted write is retried.
    ssize_t n = ::write(self->fd_, buf + done, size_t(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      self->failed_ = true;
      self->failedErrno_ = errno;
      return AVERROR(errno);
    }
    done += int(n);
  }
  return size;
}

int64_t FragmentMuxer::seekFd(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<FragmentMuxer*>(opaque);
  // AVSEEK_SIZE asks only for the file size, which fstat gives without moving the offset.
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    return ::fstat(self->fd_, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  // AVSEEK_FORCE is an FFmpeg flag, so it is removed before lseek sees whence.
  off_t at = ::lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

}  // namespace tavlo
