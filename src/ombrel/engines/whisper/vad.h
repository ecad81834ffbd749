#pragma once
// Voice-activity filtering before recognition, in two halves:
// - a speech probability per 512-sample window (32 ms at 16 kHz). Our detector is an energy
//   detector against the clip's own noise floor: Silero, which faster-whisper uses, ships no
//   weights in any Debian package, and WebRTC's detector in libwebrtc-audio-processing only
//   exposes its raw entry points without a header. For push-to-talk the user already brackets
//   the speech; the filter's job is to drop silent stretches and silent clips, which keeps
//   Whisper from inventing text on silence. Any other detector can feed the second half.
// - faster-whisper's segmentation of those probabilities (threshold/neg-threshold hysteresis,
//   a stretch of speech ends only after min_silence_duration_ms of pause, speech padding),
//   the stitching of the kept audio and the mapping of times back to the original clip.
#include <vector>

namespace ombrel::whisper {

struct VadOptions;
struct Segment;

inline constexpr int VAD_WINDOW = 512;

struct SpeechChunk {
    long long start = 0;  // samples
    long long end = 0;
};

// One probability per 512-sample window of the zero-padded audio.
std::vector<float> energy_speech_probs(const std::vector<float>& audio);

// faster-whisper's get_speech_timestamps on given probabilities.
std::vector<SpeechChunk> speech_timestamps_from_probs(const std::vector<float>& probs, long long audio_samples,
                                                      const VadOptions& options);
std::vector<SpeechChunk> get_speech_timestamps(const std::vector<float>& audio, const VadOptions& options);

// The kept audio, concatenated.
std::vector<float> collect_chunks(const std::vector<float>& audio, const std::vector<SpeechChunk>& chunks);

// Maps a time in the concatenated audio back to the original clip (rounded to 0.01 s).
double original_time(const std::vector<SpeechChunk>& chunks, double t, bool is_end);
void restore_timestamps(std::vector<Segment>& segments, const std::vector<SpeechChunk>& chunks);

}  // namespace ombrel::whisper
