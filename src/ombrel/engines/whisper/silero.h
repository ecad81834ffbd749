#pragma once
// The Silero VAD v6 network (the speech filter faster-whisper runs), computed here from its
// weights converted to our flat file by tools/reference/convert_silero_vad.py.
//
// Per 512-sample window, prefixed with the previous window's last 64 samples: reflect padding,
// a fixed STFT basis (256 wide, hop 128), magnitudes of 129 bins over 4 frames, four 3-wide
// convolutions with ReLU down to one 128-wide vector; then an LSTM across the windows, ReLU, a
// 128 -> 1 projection and a sigmoid. The windows are independent up to the LSTM, so those
// layers run as a few matrix products over the whole clip.
#include <memory>
#include <string>
#include <vector>

namespace ombrel::whisper {

class SileroVad {
  public:
    // Reads and validates the weights file. Throws ModelError.
    static std::shared_ptr<const SileroVad> load(const std::string& path);
    ~SileroVad();

    // One speech probability per 512-sample window of the audio (16 kHz) zero-padded to the next
    // multiple of 512 (a whole extra window when already a multiple), as faster-whisper frames it.
    std::vector<float> speech_probs(const std::vector<float>& audio) const;

  private:
    SileroVad();
    struct Weights;
    std::unique_ptr<Weights> w_;
};

}  // namespace ombrel::whisper
