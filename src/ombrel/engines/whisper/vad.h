#pragma once
// Voice-activity filtering before recognition, in two halves:
// - a speech probability per 512-sample window (32 ms at 16 kHz): the Silero network that
//   faster-whisper runs (silero.h) when its weights are installed, otherwise an energy detector
//   against the clip's own noise floor, which drops silent stretches and silent clips (keeping
//   Whisper from inventing text on silence) but also soft speech that Silero keeps.
// - faster-whisper's segmentation of those probabilities (threshold/neg-threshold hysteresis,
//   a stretch of speech ends only after min_silence_duration_ms of pause, speech padding),
//   the stitching of the kept audio and the mapping of times back to the original clip.
#include <vector>

namespace ombrel::whisper {

struct VadOptions;
struct Segment;
class SileroVad;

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
// With `model` null, the energy detector's probabilities.
std::vector<SpeechChunk> get_speech_timestamps(const std::vector<float>& audio, const VadOptions& options,
                                               const SileroVad* model = nullptr);

// The kept audio, concatenated.
std::vector<float> collect_chunks(const std::vector<float>& audio, const std::vector<SpeechChunk>& chunks);

// Maps a time in the concatenated audio back to the original clip (rounded to 0.01 s).
double original_time(const std::vector<SpeechChunk>& chunks, double t, bool is_end);
void restore_timestamps(std::vector<Segment>& segments, const std::vector<SpeechChunk>& chunks);

}  // namespace ombrel::whisper
