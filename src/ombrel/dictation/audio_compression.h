#pragma once
// Compression of a dictation before upload: the recorder's 16 kHz mono 16-bit WAV becomes an
// Ogg/Opus file in memory (libsndfile's Opus encoder with its default settings, through
// libsndfile's virtual I/O; nothing touches the disk). Uncompressed speech takes 32 kB per
// second; Opus keeps even a five-minute locked recording small.
//
// Best-effort by design: every problem is an exception and no partial output is ever returned;
// the pipeline then uploads the WAV unchanged. Stateless and thread-safe.
#include <stdexcept>
#include <string>

namespace ombrel::audio_compression {

// The bytes are not a plain PCM RIFF/WAVE file, or the header is cut short.
class WavError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The WAV header's format.
struct WavFormat {
    int channels = 0;
    int sample_width_bytes = 0;
    int sample_rate_hz = 0;
    std::size_t frames = 0;
};

// Reads and validates the RIFF header (PCM or extensible PCM); throws WavError.
WavFormat read_wav_header(const std::string& wav_bytes);

// The Ogg/Opus file of the WAV bytes. Throws, in this order of checks:
//   std::runtime_error  libsndfile cannot encode Ogg/Opus here ("... is not installed");
//   WavError            not a plain PCM WAV file;
//   std::invalid_argument "Expected mono audio, got {n} channels",
//                         "Expected 16-bit samples, got {n}-bit",
//                         "Expected 16 kHz sample rate, got {rate} Hz";
//   std::runtime_error  a WAV without frames, or libsndfile's own message when reading or
//                       encoding fails.
std::string wav_bytes_to_ogg_opus(const std::string& wav_bytes);

}  // namespace ombrel::audio_compression
