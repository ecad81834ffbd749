/*
 * Turns 16 kHz audio into timed text segments with a Whisper model. The audio becomes log-Mel
 * features, which are walked in windows of up to 30 s: a window is encoded, decoded token by token
 * under timestamp rules, retried at further temperatures when the result looks poor, then cut into
 * segments at its timestamp tokens. Those tokens also decide how far the walk advances, so the
 * token rules and the window arithmetic depend on each other. Accepted tokens feed the prompt of
 * later windows until a reset. The same decoder also serves language detection, as a single step
 * over the language tokens.
 */
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "ombrel/engines/whisper/audio.h"
#include "ombrel/engines/whisper/kernels.h"
#include "ombrel/engines/whisper/vad.h"
#include "ombrel/engines/whisper/whisper.h"

namespace ombrel::whisper {

namespace {

// Finite rather than -infinity, and the exact value that log_softmax leaves out of its sum.
// Subtracting an ordinary log-sum from it rounds back to the same float, so equality tests still
// work after normalisation.
constexpr float DISABLED = std::numeric_limits<float>::lowest();
// Seconds per timestamp token: token timestamp_begin + 210 means 4.20 s into the window.
constexpr double TIME_PRECISION = 0.02;
// Feature frames per timestamp step: 0.02 s is two 10 ms frames.
constexpr int INPUT_STRIDE = 2;

// Masks in place the tokens that may not follow `seq`, the tokens generated so far without the
// prompt. Output must open with a timestamp, timestamps around text come in pairs, and they do not
// run backwards. It expects suppressed tokens to be masked already, because the closing comparison
// weighs only what is still allowed.
void apply_timestamp_rules(std::vector<float>& logits, const std::vector<int>& seq, const SpecialTokens& sp,
                           int max_initial_timestamp_index) {
    const int vocab = static_cast<int>(logits.size());
    const int ts_begin = sp.timestamp_begin;
    logits[sp.no_timestamps] = DISABLED;
    // First token: only timestamps from 0 up to the limit stay. A limit of 50 leaves 51
    // candidates, 0.00 to 1.00 s.
    if (seq.empty()) {
        for (int i = 0; i < ts_begin; ++i) {
            logits[i] = DISABLED;
        }
        for (int i = ts_begin + max_initial_timestamp_index + 1; i < vocab; ++i) {
            logits[i] = DISABLED;
        }
        return;
    }
    const bool last_ts = seq.back() >= ts_begin;
    // A lone first timestamp counts as a finished pair, so text or the end token has to follow it.
    const bool penultimate_ts = seq.size() < 2 || seq[seq.size() - 2] >= ts_begin;
    if (last_ts) {
        if (penultimate_ts) {
            for (int i = ts_begin; i < vocab; ++i) {
                logits[i] = DISABLED;
            }
        } else {
            // Text was just closed by one timestamp: ordinary text is barred, leaving the
            // timestamp that opens the next segment, or the end token.
            for (int i = 0; i < sp.eot; ++i) {
                logits[i] = DISABLED;
            }
        }
    }
    int last_timestamp = -1;
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) {
        if (*it >= ts_begin) {
            last_timestamp = *it;
            break;
        }
    }
    if (last_timestamp >= 0) {
        // An opening timestamp may equal the one that closed the previous segment. A closing one
        // must be strictly later than its opening, so segments have a length above zero and
        // transcribe() moves forward.
        const int bound = last_ts && !penultimate_ts ? last_timestamp : last_timestamp + 1;
        for (int i = ts_begin; i < std::min(bound, vocab); ++i) {
            logits[i] = DISABLED;
        }
    }
    // All timestamps are masked at this point, so there is no timestamp probability left to
    // compare.
    if (last_ts && penultimate_ts) {
        return;
    }
    std::vector<float> logprobs(logits);
    kernels::log_softmax(logprobs.data(), vocab);
    float max_text = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < ts_begin; ++i) {
        max_text = std::max(max_text, logprobs[i]);
    }
    float ts_max = -std::numeric_limits<float>::infinity();
    for (int i = ts_begin; i < vocab; ++i) {
        ts_max = std::max(ts_max, logprobs[i]);
    }
    // Log-sum-exp of the timestamp probabilities; taking out the maximum first keeps the
    // exponentials from all underflowing.
    double sum = 0.0;
    for (int i = ts_begin; i < vocab; ++i) {
        sum += std::exp(static_cast<double>(logprobs[i]) - ts_max);
    }
    const double ts_lse = ts_max + std::log(sum);
    // Timestamps compete as a group against the single best other token. With timestamps at 0.20,
    // 0.15 and 0.10 and the best text token at 0.40, 0.45 beats 0.40 and a timestamp is forced,
    // although no single one would have won.
    if (ts_lse > max_text) {
        for (int i = 0; i < ts_begin; ++i) {
            logits[i] = DISABLED;
        }
    }
}

// A prompt cut so that its last token is left over as the first input of the generation loop,
// whose logits then choose the first new token.
struct Prompt {
    std::vector<int> fed;  // run as one sequence before the loop
    int start_token = -1;  // first input of the loop
    int sot_row = -1;      // row of sot in `fed`, or -1 when sot is the start token
    bool timestamps = true;
};

// Extends from the first sot over the special tokens that follow it and requires the prompt to end
// there. For [sot_prev, a, b, sot, language, task], `fed` gets the first five tokens, the task
// token starts the loop and sot_row is 3. For [sot] alone, `fed` is empty and sot_row is -1.
Prompt split_prompt(const std::vector<int>& prompt, const SpecialTokens& sp) {
    auto sot = std::find(prompt.begin(), prompt.end(), sp.sot);
    if (sot == prompt.end()) {
        throw std::invalid_argument("generate: the prompt has no <|startoftranscript|>");
    }
    std::size_t end = static_cast<std::size_t>(sot - prompt.begin());
    while (end + 1 < prompt.size() && prompt[end + 1] >= sp.sot && prompt[end + 1] <= sp.no_timestamps) {
        ++end;
    }
    if (end + 1 != prompt.size()) {
        throw std::invalid_argument("generate: decoding prefixes are not supported");
    }
    Prompt p;
    p.fed.assign(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(end));
    p.start_token = prompt[end];
    const auto sot_index = static_cast<std::size_t>(sot - prompt.begin());
    p.sot_row = sot_index < end ? static_cast<int>(sot_index) : -1;
    p.timestamps = std::find(sot, prompt.end(), sp.no_timestamps) == prompt.end();
    return p;
}

// Takes one row of raw logits by value, because softmax overwrites it. It has to see the row
// before suppression, since transcribe() puts the no-speech token on the suppress list.
float no_speech_of(std::vector<float> raw, int no_speech) {
    kernels::softmax(raw.data(), static_cast<int>(raw.size()));
    return raw[static_cast<std::size_t>(no_speech)];
}

// Generates one hypothesis from the already primed state, greedily when the temperature is 0 or
// `rng` is null, otherwise by sampling. The prompt is thus run once, however many hypotheses
// generate() asks for.
GenerateResult generate_one(const Model& model, const DecoderState& primed, const Prompt& p, float no_speech_prob,
                            const GenerateOptions& options, std::mt19937_64* rng) {
    const auto& sp = model.tokenizer().special();
    const int vocab = model.dims().vocab;
    DecoderState state = primed;
    GenerateResult result;
    result.no_speech_prob = no_speech_prob;
    const int start_step = static_cast<int>(p.fed.size());
    // New tokens get at most half the length, less if the prompt leaves less room: for max_length
    // 448, 2 fed tokens allow 224 new ones and 226 fed tokens allow 222.
    const int max_new = std::min(options.max_length / 2, options.max_length - start_step);
    int input = p.start_token;
    bool finished = false;
    for (int step = 0; step < max_new && state.length < model.dims().text_ctx; ++step) {
        std::vector<float> logits = model.decode(state, {input}, {0});
        // Here sot itself was the first input, so this row, still unmasked, is the one that
        // carries the no-speech probability.
        if (step == 0 && p.sot_row < 0) {
            result.no_speech_prob = no_speech_of(logits, sp.no_speech);
        }
        for (int id : options.suppress_tokens) {
            if (id >= 0 && id < vocab) {
                logits[static_cast<std::size_t>(id)] = DISABLED;
            }
        }
        if (step == 0 && options.suppress_blank) {
            for (int id : model.suppress_ids_begin()) {
                logits[static_cast<std::size_t>(id)] = DISABLED;
            }
        }
        if (p.timestamps) {
            apply_timestamp_rules(logits, result.tokens, sp, options.max_initial_timestamp_index);
        }
        // The logits are kept after masking but before normalisation.
        if (options.keep_logits) {
            result.logits.push_back(logits);
        }
        // Normalising after the masks makes the log-probabilities relative to the tokens still
        // allowed.
        kernels::log_softmax(logits.data(), vocab);
        int best = 0;
        if (options.temperature <= 0.0f || rng == nullptr) {
            best = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        } else {
            std::vector<double> weights(logits.size());
            // Subtracting the largest scaled value makes the top weight 1, so a low temperature
            // cannot overflow exp. The distribution normalises the weights itself.
            double mx = -std::numeric_limits<double>::infinity();
            for (int i = 0; i < vocab; ++i) {
                mx = std::max(mx, static_cast<double>(logits[i]) / options.temperature);
            }
            for (int i = 0; i < vocab; ++i) {
                weights[i] = logits[i] == DISABLED ? 0.0 : std::exp(logits[i] / options.temperature - mx);
            }
            std::discrete_distribution<int> dist(weights.begin(), weights.end());
            best = dist(*rng);
        }
        // The end token's log-probability is added before the loop stops, but the token is not
        // stored in `tokens`.
        result.cum_logprob += logits[static_cast<std::size_t>(best)];
        if (best == sp.eot) {
            finished = true;
            break;
        }
        result.tokens.push_back(best);
        input = best;
    }
    (void)finished;
    // The sum includes the end token while the divisor does not; generate_with_fallback() corrects
    // for that. An empty result scores -infinity and so loses to a hypothesis with a finite score.
    result.score = result.tokens.empty() ? -std::numeric_limits<double>::infinity()
                                         : result.cum_logprob / static_cast<double>(result.tokens.size());
    return result;
}

}  // namespace

// Primes the decoder with the prompt, then returns the greedy result or the best-scoring of
// num_hypotheses samples. Throws std::invalid_argument when split_prompt() rejects the prompt.
GenerateResult generate(const Model& model, const std::vector<float>& encoder_out, int audio_frames,
                        const std::vector<int>& prompt, const GenerateOptions& options) {
    const auto& sp = model.tokenizer().special();
    const Prompt p = split_prompt(prompt, sp);
    DecoderState state = model.start(encoder_out, audio_frames);
    float no_speech = 0.0f;
    if (!p.fed.empty()) {
        // Only the sot row is requested, because no_speech_of() applies softmax to the whole
        // vector and needs exactly one row. With no row requested, the call serves just to fill
        // the state.
        const std::vector<int> rows = p.sot_row >= 0 ? std::vector<int>{p.sot_row} : std::vector<int>{};
        const auto logits = model.decode(state, p.fed, rows);
        if (p.sot_row >= 0) {
            no_speech = no_speech_of(logits, sp.no_speech);
        }
    }
    if (options.temperature <= 0.0f) {
        return generate_one(model, state, p, no_speech, options, nullptr);
    }
    // One generator runs through all hypotheses, so they draw different numbers while the seed
    // still fixes the whole set.
    std::mt19937_64 rng(options.seed);
    GenerateResult best;
    bool have = false;
    for (int h = 0; h < std::max(1, options.num_hypotheses); ++h) {
        GenerateResult r = generate_one(model, state, p, no_speech, options, &rng);
        // The first result is taken whatever its score, even -infinity; on equal scores the
        // earlier one stays.
        if (!have || r.score > best.score) {
            best = std::move(r);
            have = true;
        }
    }
    return best;
}

// Runs one decoder step on sot and applies softmax to the language tokens alone, so the
// probabilities are shares among languages. The most likely comes first, ties keep the order of
// lang_ids(), and a model without language tokens gives an empty list.
std::vector<std::pair<std::string, float>> detect_language(const Model& model, const std::vector<float>& encoder_out,
                                                           int audio_frames) {
    const auto& tok = model.tokenizer();
    DecoderState state = model.start(encoder_out, audio_frames);
    const auto logits = model.decode(state, {tok.special().sot}, {0});
    std::vector<float> scores;
    for (int id : model.lang_ids()) {
        scores.push_back(logits[static_cast<std::size_t>(id)]);
    }
    kernels::softmax(scores.data(), static_cast<int>(scores.size()));
    std::vector<std::pair<std::string, float>> out;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        out.emplace_back(tok.language_code(model.lang_ids()[i]), scores[i]);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

// Bytes of text per zlib-compressed byte, a measure of repetition: 2400 bytes that shrink to 800
// give 3.0, which points to a decoder caught in a loop. Empty text and a failed compression give
// 0.
double compression_ratio(const std::string& text) {
    if (text.empty()) {
        return 0.0;
    }
    // On input `size` is the buffer's capacity; compress2 replaces it with the length actually
    // written.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> buffer(size);
    if (compress2(buffer.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
        return 0.0;
    }
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

namespace {

std::string strip_ascii(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) {
        return "";
    }
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Copies `count` frames from `start` into a fixed [n_mels, 3000] window, padding with zeros.
// Source rows are `frames` apart and target rows 3000: with frames = 4500 and start = 3000, row 1
// is read from index 7500 and written at 3000. Callers keep start + count within `frames`.
std::vector<float> window_of(const std::vector<float>& features, int n_mels, int frames, int start, int count) {
    std::vector<float> w(static_cast<std::size_t>(n_mels) * CHUNK_FRAMES, 0.0f);
    for (int m = 0; m < n_mels; ++m) {
        for (int t = 0; t < count && t < CHUNK_FRAMES; ++t) {
            w[static_cast<std::size_t>(m) * CHUNK_FRAMES + t] =
                features[static_cast<std::size_t>(m) * frames + start + t];
        }
    }
    return w;
}

struct Decoded {
    GenerateResult result;
    double avg_logprob = 0.0;
    float temperature = 0.0f;
    double compression_ratio = 0.0;
};

// Tries the temperatures in order and returns the first acceptable result. If none passes, it
// picks the highest average log-probability, preferring results that were not too repetitive. An
// empty temperature list makes pool.at() throw std::out_of_range.
Decoded generate_with_fallback(const Model& model, const std::vector<float>& enc, int audio_frames,
                               const std::vector<int>& prompt, const TranscribeOptions& options,
                               const std::vector<int>& suppress, std::uint64_t seed) {
    std::vector<Decoded> all;
    std::vector<Decoded> below_cr;
    // Converts seconds to timestamp steps, rounding because the division may land just below a
    // whole number: 1.0 s gives 50.
    const int max_initial = static_cast<int>(std::lround(options.max_initial_timestamp / TIME_PRECISION));
    float temperature = 0.0f;
    for (float t : options.temperatures) {
        temperature = t;
        GenerateOptions g;
        g.suppress_tokens = suppress;
        g.suppress_blank = options.suppress_blank;
        g.max_initial_timestamp_index = max_initial;
        g.temperature = t;
        // Greedy decoding would repeat the same result, so several hypotheses are worth running
        // only when sampling.
        g.num_hypotheses = t > 0.0f ? options.best_of : 1;
        g.seed = seed;
        Decoded d;
        d.result = generate(model, enc, audio_frames, prompt, g);
        d.temperature = t;
        const auto len = static_cast<double>(d.result.tokens.size());
        // Spreads the sum over the tokens plus the end token: a sum of -6 over 5 tokens has score
        // -1.2 and average -1.2 * 5 / 6 = -1.0. An empty result gets NaN, which fails each
        // threshold comparison and so never triggers a retry by itself.
        d.avg_logprob =
            d.result.tokens.empty() ? std::numeric_limits<double>::quiet_NaN() : d.result.score * len / (len + 1.0);
        d.compression_ratio = compression_ratio(strip_ascii(model.tokenizer().decode(d.result.tokens)));
        all.push_back(d);
        bool needs_fallback = false;
        if (d.compression_ratio > options.compression_ratio_threshold) {
            needs_fallback = true;
        } else {
            below_cr.push_back(d);
        }
        if (d.avg_logprob < options.log_prob_threshold) {
            needs_fallback = true;
        }
        // Probable silence with an unconvincing text is accepted as it is, even if too repetitive;
        // transcribe() then skips the window by the same two thresholds.
        if (d.result.no_speech_prob > options.no_speech_threshold && d.avg_logprob < options.log_prob_threshold) {
            needs_fallback = false;
        }
        if (!needs_fallback) {
            return d;
        }
    }
    const auto& pool = below_cr.empty() ? all : below_cr;
    // max() keeps the first of equal values; NaN never compares greater.
    std::size_t best = 0;
    for (std::size_t i = 1; i < pool.size(); ++i) {
        if (pool[i].avg_logprob > pool[best].avg_logprob) {
            best = i;
        }
    }
    Decoded d = pool.at(best);
    // Reports the last temperature tried, not the winner's own, so transcribe() decides on the
    // prompt reset by how far the fallback went.
    d.temperature = temperature;
    return d;
}

}  // namespace

// Transcribes a whole recording in consecutive windows. Up to the last step, positions refer to
// the audio after voice filtering. Throws std::invalid_argument for an unknown language code and
// ModelError if detection finds no language tokens.
Transcription transcribe(const Model& model, const std::vector<float>& input_audio, const TranscribeOptions& options) {
    const auto& tok = model.tokenizer();
    const auto& sp = tok.special();
    const int n_mels = model.dims().n_mels;
    Transcription out;
    out.duration_s = static_cast<double>(input_audio.size()) / SAMPLE_RATE;
    out.duration_after_vad_s = out.duration_s;

    std::vector<float> audio;
    std::vector<SpeechChunk> chunks;
    const bool use_vad = options.vad_filter;
    if (use_vad) {
        chunks = get_speech_timestamps(input_audio, options.vad, options.vad_model.get());
        audio = collect_chunks(input_audio, chunks);
        out.duration_after_vad_s = static_cast<double>(audio.size()) / SAMPLE_RATE;
    } else {
        audio = input_audio;
    }
    int frames = 0;
    const std::vector<float> features = log_mel_spectrogram(audio, n_mels, &frames);
    // Leaves out the extra frame from the padding: 48000 samples give 301 frames, 300 of them
    // content. Below 160 samples this is 0 and no window is decoded.
    const int content_frames = frames - 1;

    std::string language;
    if (!options.language || options.language->empty()) {
        if (!model.multilingual()) {
            language = "en";
        } else {
            const int count = std::min(CHUNK_FRAMES, frames);
            const auto enc = model.encode(window_of(features, n_mels, frames, 0, count), CHUNK_FRAMES);
            const auto probs = detect_language(model, enc, CHUNK_FRAMES / 2);
            if (probs.empty()) {
                throw ModelError("the model has no language tokens");
            }
            language = probs.front().first;
            out.language_probability = probs.front().second;
        }
    } else {
        language = *options.language;
        // An English-only model overrides the requested language.
        if (!model.multilingual()) {
            language = "en";
        }
    }
    out.language = language;

    // Stays a single token for an English-only model, the case where generate() reads the
    // no-speech probability inside its loop.
    std::vector<int> sot_sequence{sp.sot};
    if (model.multilingual()) {
        const auto lang = tok.language_token(language);
        if (!lang) {
            throw std::invalid_argument(fmt::format("unknown language code {}", language));
        }
        sot_sequence.push_back(*lang);
        sot_sequence.push_back(options.task == "translate" ? sp.translate : sp.transcribe);
    }
    std::vector<int> suppress = tok.non_speech_tokens();
    for (int id : {sp.transcribe, sp.translate, sp.sot, sp.sot_prev, sp.sot_lm, sp.no_speech}) {
        suppress.push_back(id);
    }
    // unique() removes only neighbouring duplicates, hence the sort.
    std::sort(suppress.begin(), suppress.end());
    suppress.erase(std::unique(suppress.begin(), suppress.end()), suppress.end());

    std::vector<int> all_tokens;
    // Index into all_tokens from which tokens may still be used as prompt; moving it forward
    // forgets the context without deleting anything.
    std::size_t prompt_reset_since = 0;
    int seek = 0;
    int index = 0;
    const int max_length = model.dims().text_ctx;
    std::uint64_t seed = options.seed;
    while (seek < content_frames) {
        // A feature frame is 160 samples at 16 kHz, or 10 ms.
        const double time_offset = seek * 0.01;
        const int segment_size = std::min(CHUNK_FRAMES, content_frames - seek);
        const double segment_duration = segment_size * 0.01;
        const auto enc = model.encode(window_of(features, n_mels, frames, seek, segment_size), CHUNK_FRAMES);
        const int audio_frames = CHUNK_FRAMES / 2;

        std::vector<int> prompt;
        if (all_tokens.size() > prompt_reset_since) {
            prompt.push_back(sp.sot_prev);
            const std::size_t available = all_tokens.size() - prompt_reset_since;
            // Keeps the most recent tokens, one short of half the length to leave room for
            // sot_prev: 223 for a text length of 448.
            const std::size_t keep = std::min<std::size_t>(available, static_cast<std::size_t>(max_length / 2 - 1));
            prompt.insert(prompt.end(), all_tokens.end() - static_cast<std::ptrdiff_t>(keep), all_tokens.end());
        }
        prompt.insert(prompt.end(), sot_sequence.begin(), sot_sequence.end());
        if (options.without_timestamps) {
            prompt.push_back(sp.no_timestamps);
        }
        const Decoded d = generate_with_fallback(model, enc, audio_frames, prompt, options, suppress, seed++);
        // Skipped as silence unless the text is convincing. A NaN average does not rescue the
        // window, and skipping leaves the prompt context untouched.
        bool skip = d.result.no_speech_prob > options.no_speech_threshold;
        if (d.avg_logprob > options.log_prob_threshold) {
            skip = false;
        }
        if (skip) {
            seek += segment_size;
            continue;
        }
        const auto& tokens = d.result.tokens;
        const int previous_seek = seek;
        struct Piece {
            double start;
            double end;
            std::vector<int> tokens;
        };
        std::vector<Piece> pieces;
        const int tb = sp.timestamp_begin;
        // True when the output ends in text and one closing timestamp, meaning no further segment
        // was begun.
        const bool single_ending = tokens.size() >= 2 && tokens[tokens.size() - 2] < tb && tokens.back() >= tb;
        std::vector<std::size_t> consecutive;
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            if (tokens[i] >= tb && tokens[i - 1] >= tb) {
                consecutive.push_back(i);
            }
        }
        // Two adjacent timestamps mark a cut, the first closing a segment and the second opening
        // the next. For <0.00> A <4.20> <4.20> B, the cut is at index 3 and the first piece runs
        // from 0.00 to 4.20.
        if (!consecutive.empty()) {
            std::vector<std::size_t> slices = consecutive;
            if (single_ending) {
                slices.push_back(tokens.size());
            }
            std::size_t last = 0;
            for (std::size_t cur : slices) {
                std::vector<int> sliced(tokens.begin() + static_cast<std::ptrdiff_t>(last),
                                        tokens.begin() + static_cast<std::ptrdiff_t>(cur));
                const double start = time_offset + (sliced.front() - tb) * TIME_PRECISION;
                const double end = time_offset + (sliced.back() - tb) * TIME_PRECISION;
                pieces.push_back({start, end, std::move(sliced)});
                last = cur;
            }
            if (single_ending) {
                seek += segment_size;
            } else {
                // Text after the last cut is unfinished, so the next window starts at the last
                // closed timestamp and decodes it again: 4.20 s is step 210, or 420 frames.
                seek += (tokens[last - 1] - tb) * INPUT_STRIDE;
            }
        } else {
            double duration = segment_duration;
            int last_ts = -1;
            for (int t : tokens) {
                if (t >= tb) {
                    last_ts = t;
                }
            }
            // A timestamp equal to `tb` is only the opening 0.00 and gives no end, so the piece
            // then keeps the window's full length.
            if (last_ts >= 0 && last_ts != tb) {
                duration = (last_ts - tb) * TIME_PRECISION;
            }
            pieces.push_back({time_offset, time_offset + duration, tokens});
            seek += segment_size;
        }
        for (auto& piece : pieces) {
            std::string text = tok.decode(piece.tokens);
            // Dropped pieces get no id and do not enter all_tokens, so they never prompt a later
            // window.
            if (piece.start == piece.end || strip_ascii(text).empty()) {
                continue;
            }
            // Has to come before piece.tokens is moved into the segment below.
            all_tokens.insert(all_tokens.end(), piece.tokens.begin(), piece.tokens.end());
            Segment s;
            s.id = ++index;
            s.seek = previous_seek;
            s.start = piece.start;
            s.end = piece.end;
            s.text = std::move(text);
            s.tokens = std::move(piece.tokens);
            s.avg_logprob = d.avg_logprob;
            s.compression_ratio = d.compression_ratio;
            s.no_speech_prob = d.result.no_speech_prob;
            s.temperature = d.temperature;
            out.segments.push_back(std::move(s));
        }
        // Runs after this window's tokens were appended, so they are excluded from the next prompt
        // too; text from a high temperature could otherwise mislead later windows.
        if (!options.condition_on_previous_text || d.temperature > options.prompt_reset_on_temperature) {
            prompt_reset_since = all_tokens.size();
        }
    }
    // Maps segment times from the shortened audio back to the original recording, using the same
    // chunks that cut it.
    if (use_vad) {
        restore_timestamps(out.segments, chunks);
    }
    return out;
}

}  // namespace ombrel::whisper
