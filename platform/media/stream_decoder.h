// The decoding half of the reader: one audio stream of a file decoded into
// planar float at its own rate, trimmed to the stream's window (see
// audio_reader.cc). AAC in MPEG-4 (through Mp4AudioTrack) and in ADTS frames
// goes through AacDecoder; everything else libsndfile reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/aac_decoder.h"
#include "platform/media/adts.h"
#include "platform/media/mp4_track.h"

struct sf_private_tag;

namespace tavlo {

class StreamDecoder {
 public:
  StreamDecoder() = default;
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // False, with `error` set, when no reader takes the file.
  bool open(const std::filesystem::path& path, std::string* error);

  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // Frames the window holds, when the container knows them exactly; -1
  // when only decoding tells.
  int64_t expectedFrames() const { return expected_; }
  // What the container says, exact or not; -1 when it says nothing.
  int64_t estimatedFrames() const { return expected_ >= 0 ? expected_ : estimated_; }

  // Decodes the next frame's kept samples into `planes` (one vector per
  // channel, appended to). False at the end; `error` set on failure.
  bool next(std::vector<std::vector<float>>& planes, std::string* error);

  bool failed() const { return failed_; }

  // Which reader took the file; libsndfile's format word for its files.
  enum class Kind { none, mp4, adts, sndfile };
  Kind kind() const {
    return mp4_ ? Kind::mp4 : adts_ ? Kind::adts : snd_ ? Kind::sndfile : Kind::none;
  }
  int sndFormat() const { return sndFormat_; }
  const AdtsStream* adts() const { return adts_.get(); }

 private:
  bool openAac(const std::vector<uint8_t>& config, int configRate, int configChannels,
               std::string* error);
  // Reads and decodes the next AAC packet into the decoder; false at the end.
  bool decodeNext();
  bool keep(std::vector<std::vector<float>>& planes, int samples);
  bool fail(std::string* error, const std::string& why);

  std::unique_ptr<Mp4AudioTrack> mp4_;
  std::unique_ptr<AdtsStream> adts_;
  std::unique_ptr<AacDecoder> aac_;
  sf_private_tag* snd_ = nullptr;
  std::vector<uint8_t> packet_;
  std::vector<float> interleaved_;
  int sndFormat_ = 0;
  int pending_ = 0;  // samples decoded by open(), not handed out yet
  int rate_ = 0;
  int channels_ = 0;
  int64_t expected_ = -1;
  int64_t estimated_ = -1;
  int64_t endSample_ = INT64_MAX;
  int64_t ticks_ = 0;    // the last MPEG-4 packet's time stamp, priming excluded
  int64_t cursor_ = 0;   // where a frame without a time stamp starts
  int64_t emitted_ = 0;  // samples handed out, on the stream's timeline
  bool failed_ = false;
};

}  // namespace tavlo
