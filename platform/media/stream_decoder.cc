#include "platform/media/stream_decoder.h"

#include <sndfile.h>

#include <algorithm>

#include "platform/media/mp4_util.h"

namespace tavlo {

namespace {

constexpr int kSndBlock = 4096;  // frames read from libsndfile at a time

// Exact lengths come from everything libsndfile reads but MPEG audio, whose
// length without a LAME or Xing header is an estimate.
bool exactLength(int format) {
  return (format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG;
}

}  // namespace

StreamDecoder::~StreamDecoder() {
  if (snd_) sf_close(snd_);
}

bool StreamDecoder::open(const std::filesystem::path& path, std::string* error) {
  if ((mp4_ = Mp4AudioTrack::open(path, completeMp4Bytes(path)))) {
    const AacConfig& aac = mp4_->aac();
    if (!openAac(mp4_->config(), aac.outputRate, aac.ps ? 2 : aac.channels, error)) return false;
    endSample_ =
        int64_t((__int128(mp4_->presented()) * rate_ + mp4_->timescale() / 2) / mp4_->timescale());
    expected_ = endSample_;
    return true;
  }
  if ((adts_ = AdtsStream::open(path))) {
    if (!openAac({}, adts_->coreRate(), 0, error)) return false;
    // Every frame decodes to as many samples as the first.
    expected_ = adts_->frames() * pending_;
    return true;
  }
  SF_INFO info{};
  snd_ = sf_open(path.c_str(), SFM_READ, &info);
  if (!snd_) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return fail(error, "no such file");
    return fail(error, std::string("not a format this build reads (") + sf_strerror(nullptr) + ")");
  }
  sndFormat_ = info.format;
  rate_ = info.samplerate;
  channels_ = info.channels;
  if (rate_ <= 0 || channels_ <= 0 || channels_ > 64)
    return fail(error, "the audio has no sample rate");
  estimated_ = info.frames;
  expected_ = exactLength(info.format) ? info.frames : -1;
  return true;
}

bool StreamDecoder::openAac(const std::vector<uint8_t>& config, int configRate, int configChannels,
                            std::string* error) {
  aac_ = AacDecoder::make(config, error);
  if (!aac_) return false;
  rate_ = configRate;
  channels_ = configChannels;
  // The first frame says what the decoder makes of the stream: the rate
  // (implicit SBR doubles it) and the channels (parametric stereo makes
  // two). It is handed out by the first next().
  if (decodeNext()) {
    rate_ = aac_->rate();
    channels_ = aac_->channels();
  }
  if (rate_ <= 0 || channels_ <= 0) return fail(error, "the audio has no sample rate");
  return true;
}

bool StreamDecoder::decodeNext() {
  for (;;) {
    int64_t offset = 0;
    uint32_t size = 0;
    if (mp4_) {
      Mp4AudioTrack::Packet p;
      if (!mp4_->next(p)) return false;
      offset = p.offset;
      size = p.size;
      ticks_ = p.dts - mp4_->skip();
    } else {
      AdtsStream::Packet p;
      if (!adts_->next(p)) return false;
      offset = p.offset;
      size = p.size;
    }
    packet_.resize(size);
    bool read = mp4_ ? mp4_->read({offset, size, 0, 0}, packet_.data())
                     : adts_->read({offset, size}, packet_.data());
    if (!read) return false;
    int n = aac_->decode(packet_.data(), packet_.size());
    // A damaged packet is skipped, as players do.
    if (n <= 0) continue;
    pending_ = n;
    return true;
  }
}

bool StreamDecoder::next(std::vector<std::vector<float>>& planes, std::string* error) {
  if (snd_) {
    interleaved_.resize(size_t(kSndBlock) * size_t(channels_));
    sf_count_t n = sf_readf_float(snd_, interleaved_.data(), kSndBlock);
    if (n <= 0) {
      if (sf_error(snd_) != SF_ERR_NO_ERROR) {
        failed_ = true;
        if (error) *error = sf_strerror(snd_);
      }
      return false;
    }
    planes.resize(size_t(channels_));
    for (int c = 0; c < channels_; ++c) {
      auto& p = planes[size_t(c)];
      const size_t at = p.size();
      p.resize(at + size_t(n));
      for (sf_count_t i = 0; i < n; ++i)
        p[at + size_t(i)] = interleaved_[size_t(i * channels_ + c)];
    }
    return true;
  }
  for (;;) {
    if (pending_ == 0 && !decodeNext()) return false;
    int n = pending_;
    pending_ = 0;
    if (keep(planes, n)) return true;
  }
}

bool StreamDecoder::keep(std::vector<std::vector<float>>& planes, int n) {
  const int ch = aac_->channels();
  if (n <= 0 || ch <= 0) return false;
  // MPEG-4 packets are placed by their time stamps, the rest one after the
  // other.
  int64_t first = cursor_;
  if (mp4_) {
    const int64_t scale = mp4_->timescale();
    const __int128 at = __int128(ticks_) * rate_;
    first = int64_t(at / scale);
    const __int128 rest = at % scale;
    if (rest * 2 >= scale)
      ++first;
    else if (rest * 2 <= -scale)
      --first;
  }
  cursor_ = first + n;
  int64_t from = std::max<int64_t>(first, std::max<int64_t>(0, emitted_));
  int64_t to = std::min<int64_t>(first + n, endSample_);
  if (to <= from) return false;
  if (int(planes.size()) != channels_) planes.resize(size_t(channels_));
  for (int c = 0; c < channels_; ++c) {
    const float* src = aac_->channel(std::min(c, ch - 1)) + (from - first);
    auto& p = planes[size_t(c)];
    p.insert(p.end(), src, src + (to - from));
  }
  emitted_ = to;
  return true;
}

bool StreamDecoder::fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

}  // namespace tavlo
