// Asset, AssetReader and AudioFile on our own readers and decoders.
//
// AAC in MPEG-4 files, ours among them, is demuxed by Mp4AudioTrack, which
// leaves the sample tables on disk, and trimmed by time stamps to [0, start
// + duration) of its track: the one rule that gives the written length for
// ordinary and fragmented files alike. MPEG-4 files are read only up to
// their last complete box, so a fragment cut short by a crash does not make
// the whole file unreadable. AAC in ADTS frames is decoded whole, priming
// included (the frames carry no trimming). Everything else is libsndfile's:
// WAV, RF64, W64, AIFF, CAF, FLAC, Ogg Vorbis and Opus, MP3.

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/audio_file.h"
#include "platform/media/adts.h"
#include "platform/media/mp4_track.h"
#include "platform/media/mp4_util.h"
#include "platform/media/stream_decoder.h"

namespace tavlo {

namespace {

// The duration an Asset keeps when no reader takes the file, so callers see NaN rather than a
// length of zero.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What an AudioSpecificConfig says about the decoded stream.
void describeAac(const AacConfig& aac, StreamDescription& d) {
  // Parametric stereo outranks SBR when naming the format. With PS the output has two channels
  // even from a mono core. A configuration with zero channels leaves d.channels as it was. SBR
  // doubles the 1024 core samples of each packet to 2048.
  d.formatID = aac.ps ? kFormatHEAACv2 : aac.sbr ? kFormatHEAAC : kFormatAAC;
  d.sampleRate = aac.outputRate;
  if (aac.channels > 0) d.channels = uint32_t(aac.ps ? 2 : aac.channels);
  d.framesPerPacket = aac.sbr ? 2048 : 1024;
  d.bitsPerChannel = 0;
}

// What the decoder made of an AAC stream whose configuration leaves SBR or
// parametric stereo implicit: a doubled rate is SBR, two channels from a
// mono core parametric stereo.
void describeDecoded(const StreamDecoder& dec, int coreRate, int coreChannels,
                     StreamDescription& d) {
  // The configuration said nothing, so the decoder's output decides. For example, a core of 24000
  // decoded at 48000 is HE-AAC. It is v2 only when that mono core also comes out as two channels.
  const bool sbr = dec.rate() > coreRate;
  const bool ps = sbr && coreChannels == 1 && dec.channels() == 2;
  d.formatID = ps ? kFormatHEAACv2 : sbr ? kFormatHEAAC : kFormatAAC;
  d.sampleRate = dec.rate();
  d.channels = uint32_t(dec.channels());
  d.framesPerPacket = sbr ? 2048 : 1024;
  d.bitsPerChannel = 0;
}

// Starts from what the configuration says. When a decoder is passed, its findings overwrite
// format, rate and channels. The duration is the presented length in track ticks over the
// timescale. The data rate is media bytes in bits per second of that duration.
AssetTrack trackOf(const Mp4AudioTrack& mp4, const StreamDecoder* dec) {
  AssetTrack t;
  t.streamIndex = 0;
  StreamDescription d;
  describeAac(mp4.aac(), d);
  if (dec) describeDecoded(*dec, mp4.aac().coreRate, mp4.aac().channels, d);
  t.formats.push_back(d);
  t.duration = double(mp4.presented()) / mp4.timescale();
  if (mp4.mediaBytes() > 0 && t.duration > 0)
    t.estimatedDataRate = float(double(mp4.mediaBytes()) * 8.0 / t.duration);
  return t;
}

// ADTS frames carry no trimming, so the duration is every decoded frame, priming included. The
// data rate counts the frames' bytes, headers included.
AssetTrack trackOfAdts(const StreamDecoder& dec) {
  AssetTrack t;
  t.streamIndex = 0;
  StreamDescription d;
  describeDecoded(dec, dec.adts()->coreRate(), dec.channels(), d);
  t.formats.push_back(d);
  t.duration = double(dec.expectedFrames()) / dec.rate();
  if (t.duration > 0) t.estimatedDataRate = float(double(dec.adts()->bytes()) * 8.0 / t.duration);
  return t;
}

// A four-character code for what libsndfile read, and its bits per sample.
void describeSnd(int format, StreamDescription& d) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      d.bitsPerChannel = 8;
      break;
    case SF_FORMAT_PCM_16:
      d.bitsPerChannel = 16;
      break;
    case SF_FORMAT_PCM_24:
      d.bitsPerChannel = 24;
      break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      d.bitsPerChannel = 32;
      break;
    case SF_FORMAT_DOUBLE:
      d.bitsPerChannel = 64;
      break;
    default:
      break;
  }
  const int major = format & SF_FORMAT_TYPEMASK;
  const int minor = format & SF_FORMAT_SUBMASK;
  if (major == SF_FORMAT_FLAC)
    d.formatID = fourCC("flac");
  else if (minor == SF_FORMAT_OPUS)
    d.formatID = fourCC("opus");
  else if (minor == SF_FORMAT_MPEG_LAYER_III)
    d.formatID = fourCC(".mp3");
  else if (d.bitsPerChannel > 0)
    d.formatID = kFormatLinearPCM;
  else
    d.formatID = fourCC("????");
}

// A negative expectedFrames means the container gives no exact length. The estimate is used then,
// and the duration becomes NaN if that is negative too. The data rate divides the whole file's
// size, headers and tags included, by the duration.
AssetTrack trackOfSnd(const StreamDecoder& dec, const std::filesystem::path& path) {
  AssetTrack t;
  t.streamIndex = 0;
  StreamDescription d;
  d.sampleRate = dec.rate();
  d.channels = uint32_t(dec.channels());
  describeSnd(dec.sndFormat(), d);
  t.formats.push_back(d);
  int64_t frames = dec.expectedFrames();
  if (frames < 0) frames = dec.estimatedFrames();
  t.duration = frames >= 0 ? double(frames) / dec.rate() : kNaN;
  struct stat st {};
  if (t.duration > 0 && ::stat(path.c_str(), &st) == 0)
    t.estimatedDataRate = float(double(st.st_size) * 8.0 / t.duration);
  return t;
}

// Empties each channel's samples, keeping the vectors' storage.
void clearPlanes(std::vector<std::vector<float>>& planes, size_t channels) {
  // Clearing rather than reallocating keeps each vector's capacity, so decoding the next frame of
  // similar size reuses it.
  planes.resize(channels);
  for (auto& p : planes) p.clear();
}

}  // namespace

// ---------------------------------------------------------------------------

AssetPtr Asset::open(const std::filesystem::path& path) {
  auto asset = std::make_shared<Asset>();
  asset->path_ = path;
  asset->duration_ = kNaN;
  // The end of the last complete top-level box. For a file that is not MPEG-4 this is its whole
  // size, and 0 when the file is missing. The MPEG-4 demuxer is held to it so a torn fragment is
  // left out.
  int64_t limit = completeMp4Bytes(path);
  if (auto mp4 = Mp4AudioTrack::open(path, limit)) {
    asset->readable_ = limit;
    // Only decoding tells what an implicit configuration holds.
    StreamDecoder dec;
    // Without either flag, as with config bytes 13 08 reading as LC at 24000, only a decoded frame
    // shows whether SBR doubles the rate. If decoding fails, the configuration's description
    // stands.
    const bool implicit = !mp4->aac().sbr && !mp4->aac().ps;
    const bool decoded = implicit && dec.open(path, nullptr);
    asset->tracks_.push_back(trackOf(*mp4, decoded ? &dec : nullptr));
    asset->duration_ = asset->tracks_[0].duration;
    return asset;
  }
  StreamDecoder dec;
  // No reader takes the file: the asset keeps no tracks, a NaN duration and the decoder's error.
  if (!dec.open(path, &asset->error_)) return asset;
  asset->readable_ = limit;
  asset->tracks_.push_back(dec.kind() == StreamDecoder::Kind::adts ? trackOfAdts(dec)
                                                                   : trackOfSnd(dec, path));
  asset->duration_ = asset->tracks_[0].duration;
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
  // Output frames handed out so far. It is the presentation time of the next buffer, in
  // output-rate ticks.
  int64_t delivered = 0;
  bool inputEnded = false;
  bool done = false;
};

AssetReader::~AssetReader() = default;

AssetReaderPtr AssetReader::make(const AssetPtr& asset, std::string* error) {
  if (!asset || asset->audioTracks().empty()) {
    // The asset's own open error is preferred over the generic message.
    if (error) *error = asset && !asset->error().empty() ? asset->error() : "no audio track";
    return nullptr;
  }
  AssetReaderPtr reader(new AssetReader());
  reader->impl_ = std::make_unique<Impl>();
  reader->impl_->asset = asset;
  return reader;
}

bool AssetReader::canAdd(const AssetTrack& track, const PcmSettings& settings) const {
  // A reader takes one output, and only before startReading. The negated comparison also refuses a
  // NaN rate.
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
  // The reader opens its own decoder on the asset's path, independent of the one Asset::open may
  // have used.
  if (!d.decoder.open(d.asset->path(), &d.error)) {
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
      // next fails both at the end and on error; failed() tells them apart.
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
      // A decoded frame with no samples yields nothing; the loop decodes the next one.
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
        // The converter's input buffer grows only when a frame is larger than any before it.
        if (!d.in || d.in->frameCapacity() < n) d.in = PcmBuffer::make(from, n);
        if (!d.in) continue;
        for (uint32_t c = 0; c < from.channels; ++c)
          std::memcpy(d.in->channel(c), d.planes[c].data(), n * sizeof(float));
        d.in->setFrameLength(n);
      }
      // Room for the resampled frame plus slack. For example, 2048 frames from 48000 to 32000 give
      // 1365 + 256 = 1621. After the input ends, 4096 frames hold the converter's flushed tail.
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
      // Even at end of stream, the frames just produced are still delivered below; completion is
      // reported on the next call.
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
    // The sample buffer takes ownership of the PCM buffer, and the frame count is added to
    // delivered only after it succeeds.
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
  // How many frames of the decoded planes earlier reads have already handed out; the rest are kept
  // for the next read.
  size_t planesAt = 0;
  bool ended = false;
};

AudioFile::~AudioFile() = default;

AudioFilePtr AudioFile::openForReading(const std::filesystem::path& path, std::string* error) {
  AudioFilePtr file(new AudioFile());
  file->impl_ = std::make_unique<Impl>();
  // Reads decode lazily from this decoder; only the length may need a second, separate pass below.
  if (!file->impl_->decoder.open(path, error)) return nullptr;
  StreamDecoder& dec = file->impl_->decoder;
  file->format_ = AudioFormat{double(dec.rate()), uint32_t(dec.channels()), false};
  int64_t frames = dec.expectedFrames();
  // Counting decodes the whole file once with a second decoder, so the reading decoder stays at
  // the start.
  if (frames < 0) {
    // The container only estimates its length (MP3 and the like): count.
    StreamDecoder counter;
    if (!counter.open(path, error)) return nullptr;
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
  // Only rate and channels must match; interleaving may differ and is handled per copy below.
  if (into.format().sampleRate != format_.sampleRate ||
      into.format().channels != format_.channels) {
    if (error) *error = "the buffer's format differs from the file's";
    return false;
  }
  Impl& d = *impl_;
  // The request is capped by the buffer's capacity and by the frames left. For example, 4800
  // frames read with capacity 4800 after a read of 1000 gives 3800. The next read gives 0 and
  // still returns true.
  uint32_t want = std::min(frames.value_or(into.frameCapacity()), into.frameCapacity());
  int64_t left = length_ - position_;
  if (int64_t(want) > left) want = uint32_t(std::max<int64_t>(left, 0));
  const uint32_t ch = format_.channels;
  uint32_t got = 0;
  while (got < want) {
    size_t avail = d.planes.empty() ? 0 : d.planes[0].size() - d.planesAt;
    if (avail == 0) {
      // The decoder is exhausted and nothing is left: fewer frames than wanted are returned.
      if (d.ended) break;
      clearPlanes(d.planes, ch);
      d.planesAt = 0;
      std::string err;
      if (!d.decoder.next(d.planes, &err)) {
        d.ended = true;
        // On a decoding error the frames already copied are kept and counted in the position, but
        // the call reports failure.
        if (d.decoder.failed()) {
          if (error) *error = err;
          into.setFrameLength(got);
          position_ += got;
          return false;
        }
      }
      // The new frame is taken on the next pass, or the loop ends if ended is now set.
      continue;
    }
    uint32_t n = uint32_t(std::min<size_t>(avail, want - got));
    for (uint32_t c = 0; c < ch; ++c) {
      const float* src = d.planes[c].data() + d.planesAt;
      if (into.format().interleaved && ch > 1) {
        // Interleaved output puts frame i of channel c at index i times the channel count plus c.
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
