#pragma once
// The audio front end: decoding WAV and OGG/Opus from memory with libsndfile (virtual I/O, so
// the recording never touches the disk), down-mixing to mono, resampling to 16 kHz, and the
// log-Mel features exactly as faster-whisper's FeatureExtractor computes them.
#include <cstddef>
#include <string_view>
#include <vector>

namespace ombrel::whisper {

inline constexpr int SAMPLE_RATE = 16000;
// What decode_audio accepts from a file's header, and the most frames it decodes (about 4.6 hours
// at 16 kHz, 1 GB of samples).
inline constexpr int MIN_INPUT_RATE = 8000;
inline constexpr int MAX_INPUT_RATE = 384000;
inline constexpr int MAX_INPUT_CHANNELS = 32;
inline constexpr std::size_t MAX_INPUT_FRAMES = std::size_t{1} << 28;
inline constexpr int N_FFT = 400;
inline constexpr int HOP_LENGTH = 160;
inline constexpr int CHUNK_FRAMES = 3000;  // 30 s

// Decodes a whole audio file held in memory to 16 kHz mono float samples in [-1, 1), rounded
// through 16-bit PCM like faster-whisper's decoder. Throws AudioError.
std::vector<float> decode_audio(std::string_view file_bytes);

// Band-limited resampling of mono samples (windowed sinc).
std::vector<float> resample(const std::vector<float>& in, int from_rate, int to_rate);

// The Slaney-scale Mel filter bank [n_mels, 201], as float32.
std::vector<float> mel_filters(int n_mels);

// Log-Mel features of `audio` (16 kHz mono) as [n_mels, frames], frames = n/160 + 1: 160 zeros
// appended, centred STFT, last frame dropped, log10 clamped to (global max - 8), (x + 4) / 4.
std::vector<float> log_mel_spectrogram(const std::vector<float>& audio, int n_mels, int* frames_out);

}  // namespace ombrel::whisper
