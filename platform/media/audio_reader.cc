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

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/audio_file.h"
#include "platform/media/mp4_track.h"
#include "platform/media/mp4_util.h"
#include "platform/media/stream_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace tavlo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// Empties each channel's samples, keeping the vectors' storage.
void clearPlanes(std::vector<std::vector<float>>& planes, size_t channels) {
  planes.resize(channels);
  for (auto& p : planes) p.clear();
}

}  // namespace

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
