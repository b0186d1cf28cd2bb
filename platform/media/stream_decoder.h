// The decoding half of the FFmpeg-backed reader: a demuxer over the
// complete part of a file, and a decoder of one audio stream into planar
// float, trimmed to the stream's window (see audio_reader.cc).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/mp4_track.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tavlo {

// A demuxer over the first `limit` bytes of a file.
class Demuxer {
 public:
  ~Demuxer();

  bool open(const std::filesystem::path& path, std::string* error);
  void close();

  AVFormatContext* ctx() const { return ctx_; }
  int64_t limit() const { return limit_; }

 private:
  static int readFd(void* opaque, uint8_t* buf, int size);
  static int64_t seekFd(void* opaque, int64_t offset, int whence);
  bool fail(std::string* error, const std::string& why);

  AVFormatContext* ctx_ = nullptr;
  AVIOContext* pb_ = nullptr;
  int fd_ = -1;
  int64_t limit_ = 0;
  int64_t at_ = 0;
};

// The window [0, end) of a stream in seconds; end is NaN when unknown.
double streamEnd(const AVFormatContext* ctx, const AVStream* st);

// Decodes one audio stream into planar float at its own rate, trimmed to
// the stream's window.
class StreamDecoder {
 public:
  ~StreamDecoder();

  bool open(const std::filesystem::path& path, int streamIndex, std::string* error);
  // An AAC track read by Mp4AudioTrack.
  bool openMp4(std::string* error);

  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // Frames the window holds, when the container knows them exactly.
  int64_t expectedFrames() const;
  int streamIndex() const { return streamIndex_; }

  // Decodes the next frame's kept samples into `planes` (one vector per
  // channel, appended to). False at the end; `error` set on failure.
  bool next(std::vector<std::vector<float>>& planes, std::string* error);

  bool failed() const { return failed_; }

 private:
  bool keep(std::vector<std::vector<float>>& planes);
  bool fail(std::string* error, const std::string& why);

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

}  // namespace tavlo
