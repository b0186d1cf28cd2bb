// Audio file services: the HE-AAC .m4a writer, the asset reader, audio files
// opened for reading, and streaming PCM converters.
//
// Plain C++ on the outside; FFmpeg and fdk-aac stay in the implementation.
// Every operation reports failure by its result (and an error description
// where one is asked for); nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fourcc.h"
#include "platform/pcm.h"

namespace tavlo {

// Four-character format identifiers, as unsigned 32-bit numbers.
constexpr uint32_t kFormatHEAAC = fourCC("aach");    // 1633772392
constexpr uint32_t kFormatHEAACv2 = fourCC("aacp");  // HE-AAC with parametric stereo
constexpr uint32_t kFormatAAC = fourCC("aac ");      // AAC-LC
constexpr uint32_t kFormatLinearPCM = fourCC("lpcm");

// A time as value / timescale seconds. Invalid when timescale is 0.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;

  static MediaTime zero() { return {0, 1}; }
  static MediaTime invalid() { return {0, 0}; }
  bool valid() const { return timescale > 0; }
  // NaN for an invalid time.
  double seconds() const;
};

// What a stream holds, in the terms of a basic stream description.
struct StreamDescription {
  double sampleRate = 0;  // the decoder's output rate (48000 for our HE-AAC)
  uint32_t formatID = 0;  // kFormatHEAAC, kFormatAAC, kFormatLinearPCM, ...
  uint32_t channels = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bitsPerChannel = 0;  // 0 for compressed formats
};

// A run of PCM samples with a presentation time: what a writer input takes
// and a reader output gives.
class SampleBuffer {
 public:
  // A buffer of `samples` frames of `format`, holding no data yet.
  static std::shared_ptr<SampleBuffer> make(AudioFormat format, int64_t samples,
                                            MediaTime frameDuration, MediaTime pts);
  // Copies the first numSamples() frames of `data` in; false when its format
  // differs or it holds fewer frames.
  bool attach(const PcmBuffer& data);
  // Copies the samples into `into` (same channel count, enough capacity) and
  // sets its frame length; false when the buffer has no data or does not fit.
  bool copyPcm(PcmBuffer& into) const;

  int64_t numSamples() const { return samples_; }
  const AudioFormat& format() const { return format_; }
  MediaTime presentationTime() const { return pts_; }
  MediaTime frameDuration() const { return frameDuration_; }
  bool hasData() const { return data_ != nullptr; }
  const PcmBuffer* data() const { return data_.get(); }

  SampleBuffer(AudioFormat format, int64_t samples, MediaTime frameDuration, MediaTime pts)
      : format_(format), samples_(samples), frameDuration_(frameDuration), pts_(pts) {}

 private:
  friend class AssetReader;
  AudioFormat format_;
  int64_t samples_ = 0;
  MediaTime frameDuration_;
  MediaTime pts_;
  std::shared_ptr<PcmBuffer> data_;
};
using SampleBufferPtr = std::shared_ptr<SampleBuffer>;

// ---------------------------------------------------------------------------
// Writing

// Output settings of an audio writer input.
struct AudioSettings {
  uint32_t formatID = kFormatHEAAC;  // only HE-AAC is written
  double sampleRate = 48000;         // 48000 or 32000 (the rate of the encoded audio)
  uint32_t channels = 1;             // only mono is written
  uint32_t bitRate = 16000;
};

enum class WriterStatus { unknown, writing, completed, failed, cancelled };

class AssetWriterInput;

// Writes one audio input as an HE-AAC .m4a file. While writing, the file is a
// fragmented movie that is flushed to disk after every fragment, so a crash
// loses at most the fragment being written; finish() turns it into an
// ordinary file. Encoding and disk writes run on a thread of the writer's
// own; appends only queue samples.
class AssetWriter {
 public:
  // A writer for `path` (file type M4A). Nothing when the file cannot be
  // created there, with `error` saying why; a file already at `path` is
  // never overwritten (delete it first to replace it).
  static std::shared_ptr<AssetWriter> make(const std::filesystem::path& path,
                                           std::string* error = nullptr);
  ~AssetWriter();
  AssetWriter(const AssetWriter&) = delete;
  AssetWriter& operator=(const AssetWriter&) = delete;

  void setFragmentInterval(MediaTime interval);
  MediaTime fragmentInterval() const;
  void setOptimizeForNetwork(bool on);

  // True when an input with these settings can be written.
  bool canApply(const AudioSettings& settings) const;
  bool canAdd(const AssetWriterInput& input) const;
  void add(std::shared_ptr<AssetWriterInput> input);
  // Opens the file and the encoder; false with errorDescription() set.
  bool startWriting();
  void startSession(MediaTime sourceTime);

  WriterStatus status() const;
  // Empty when there is no error.
  std::string errorDescription() const;

  // Encodes what is queued, closes the file and calls `completion` once, on
  // the writer's thread (or at once when the writer is not writing).
  void finish(std::function<void()> completion);
  // Stops writing; the file stays as far as it was written.
  void cancel();

  const std::filesystem::path& path() const;

  struct Impl;

 private:
  explicit AssetWriter(std::filesystem::path path);
  std::shared_ptr<Impl> impl_;
};
using AssetWriterPtr = std::shared_ptr<AssetWriter>;

// The audio input of an AssetWriter.
class AssetWriterInput {
 public:
  // Nothing for settings no writer can write.
  static std::shared_ptr<AssetWriterInput> make(const AudioSettings& settings);

  const AudioSettings& settings() const { return settings_; }
  void setRealTime(bool on) { realTime_ = on; }
  bool realTime() const { return realTime_; }

  // False while the writer's queue is full (or the writer is not writing).
  bool readyForMoreData() const;
  // Waits up to `seconds` for readyForMoreData(); returns at once when the
  // writer stops writing.
  bool waitUntilReady(double seconds) const;
  // Queues the samples, which must be float32 mono; their presentation time
  // places them (a forward gap is filled with silence). False when not ready,
  // not writing, or the buffer is unusable.
  bool append(const SampleBuffer& buffer);
  void markFinished();

  explicit AssetWriterInput(AudioSettings settings) : settings_(settings) {}

 private:
  friend class AssetWriter;
  AudioSettings settings_;
  bool realTime_ = false;
  std::weak_ptr<AssetWriter::Impl> writer_;
};
using AssetWriterInputPtr = std::shared_ptr<AssetWriterInput>;

// Faults the writer can be told to show, for tests of the fall-backs.
struct WriterFaults {
  bool refuse48000 = false;     // canApply() is false for 48000 Hz
  bool failStart48000 = false;  // startWriting() fails at 48000 Hz
  bool busy = false;            // inputs are never ready for more data
};
void setWriterFaults(const WriterFaults& faults);
WriterFaults writerFaults();

// Makes every large allocation (FFmpeg's tables of a long file's packets,
// for files its own demuxer reads) come straight from the system and go back to it when freed.
// Otherwise the allocator raises that threshold after the first large free, and later tables land
// in a heap that keeps the holes they leave: a long copy's peak memory then grows far beyond what
// it holds at any one time. Process-wide; for the one-shot commands that read and write whole
// files.
void returnLargeAllocations();

// ---------------------------------------------------------------------------
// Reading

// One audio track of an asset.
struct AssetTrack {
  int streamIndex = -1;
  // Format descriptions; each is the richest decodable format of the stream
  // (for AAC: format, channels and rate read from its AudioSpecificConfig).
  std::vector<StreamDescription> formats;
  // Bits per second: media bytes * 8 / duration.
  float estimatedDataRate = 0;
  // Seconds of audio (priming excluded); NaN when unknown.
  double duration = 0;
};

// A media file opened for its facts. Files written by AssetWriter report
// exactly their written length, fragmented or not; a fragmented file whose
// last fragment was cut short reads up to its last complete fragment.
class Asset {
 public:
  // Never nothing: an unreadable file gives an asset without audio tracks
  // and a NaN duration.
  static std::shared_ptr<Asset> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  // Seconds; NaN when unknown.
  double duration() const { return duration_; }
  const std::vector<AssetTrack>& audioTracks() const { return tracks_; }
  // Why the file could not be read, when it could not.
  const std::string& error() const { return error_; }

  // Bytes of the file that hold complete boxes (the whole file unless it is
  // an MPEG-4 file cut short).
  int64_t readableBytes() const { return readable_; }

 private:
  std::filesystem::path path_;
  double duration_ = 0;
  std::vector<AssetTrack> tracks_;
  std::string error_;
  int64_t readable_ = 0;
};
using AssetPtr = std::shared_ptr<Asset>;

// Linear PCM a reader output delivers: 32-bit float samples.
struct PcmSettings {
  double sampleRate = 48000;
  uint32_t channels = 1;
  bool interleaved = true;
  bool bigEndian = false;  // only little-endian (native) is delivered
};

enum class ReaderStatus { unknown, reading, completed, failed, cancelled };

// Decodes one track of an asset into PCM sample buffers, trimmed to the
// track's real audio (encoder priming and padding removed).
class AssetReader {
 public:
  // Nothing, with `error` set, when the file cannot be opened for decoding.
  static std::shared_ptr<AssetReader> make(const AssetPtr& asset, std::string* error = nullptr);
  ~AssetReader();
  AssetReader(const AssetReader&) = delete;
  AssetReader& operator=(const AssetReader&) = delete;

  // A track output with `settings`: false when they cannot be delivered or
  // an output was already added.
  bool canAdd(const AssetTrack& track, const PcmSettings& settings) const;
  bool addOutput(const AssetTrack& track, const PcmSettings& settings);
  // Opens the decoder; false with errorDescription() set.
  bool startReading();
  // The next decoded buffer; nothing at the end or on failure (status()
  // tells which).
  SampleBufferPtr copyNextSampleBuffer();

  ReaderStatus status() const;
  std::string errorDescription() const;

  struct Impl;

 private:
  AssetReader() = default;
  std::unique_ptr<Impl> impl_;
};
using AssetReaderPtr = std::shared_ptr<AssetReader>;

// A file read frame by frame in its processing format (float32, planar, its
// own rate and channels), like a decoder on a cursor.
class AudioFile {
 public:
  // Nothing, with `error` set, when the file holds no decodable audio.
  static std::shared_ptr<AudioFile> openForReading(const std::filesystem::path& path,
                                                   std::string* error = nullptr);
  ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  const AudioFormat& processingFormat() const { return format_; }
  // Frames in the file, at its processing rate.
  int64_t length() const { return length_; }
  int64_t framePosition() const { return position_; }
  // Reads up to `frames` frames (the buffer's capacity when absent) at the
  // current position; sets the buffer's frame length (0 at the end). False,
  // with `error` set, when decoding fails or the buffer's format differs.
  bool read(PcmBuffer& into, std::optional<uint32_t> frames = std::nullopt,
            std::string* error = nullptr);

  struct Impl;

 private:
  AudioFile() = default;
  AudioFormat format_;
  int64_t length_ = 0;
  int64_t position_ = 0;
  std::unique_ptr<Impl> impl_;
};
using AudioFilePtr = std::shared_ptr<AudioFile>;

// ---------------------------------------------------------------------------
// Converters

// What a converter's input callback answers.
enum class InputStatus { haveData, noDataNow, endOfStream };
// How a conversion ended.
enum class ConvertStatus { haveData, inputRanDry, endOfStream, error };

// How a converter changes the sample rate. `live`: little delay (3.3 ms from
// 48 to 16 kHz) and output that arrives evenly, for audio as it is captured.
// `offline`: for whole files, where delay does not matter: flatter, and
// cheaper, but tens of milliseconds are held back and delivered in bursts.
enum class Resampling { live, offline };

// A streaming sample-rate, channel and layout converter between two float32
// formats. Keeps its filter state from call to call; output that does not fit
// the caller's buffer is kept for the next call.
class Converter {
 public:
  // Nothing when the pair cannot be converted.
  static std::shared_ptr<Converter> make(const AudioFormat& from, const AudioFormat& to,
                                         Resampling use = Resampling::live);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  const AudioFormat& inputFormat() const { return from_; }
  const AudioFormat& outputFormat() const { return to_; }

  // Asked for input: sets the status and returns the buffer (in the input
  // format) when it is haveData.
  using InputBlock = std::function<const PcmBuffer*(InputStatus& status)>;
  // Fills `out` (output format) from its start up to its capacity, pulling
  // input as needed, and sets its frame length. haveData: `out` is full;
  // inputRanDry: the input has nothing now; endOfStream: the input ended and
  // everything was delivered; error: `error` says why.
  ConvertStatus convert(PcmBuffer& out, const InputBlock& input, std::string* error = nullptr);

  // Makes `factor` times the nominal number of output frames per input
  // frame from the next output frame the converter makes on (a factor near
  // 1, to follow a source whose clock runs fast or slow; applied to within
  // 0.001 ppm). Until the first factor other than 1
  // the output is exactly what it would be without this call; a converter
  // between equal rates then starts resampling without a break in its
  // output. False, with nothing changed, for a factor outside 0.9 to 1.1.
  bool setRateFactor(double factor);
  double rateFactor() const;
  // Output frames the converter owes for the input it has taken: what its
  // filter holds and what did not fit the caller's buffer. The next input
  // frame will come out that many frames after the last one handed out.
  double heldFrames() const;

  struct Impl;

 private:
  Converter(AudioFormat from, AudioFormat to);
  AudioFormat from_, to_;
  std::unique_ptr<Impl> impl_;
};
using ConverterPtr = std::shared_ptr<Converter>;

}  // namespace tavlo
