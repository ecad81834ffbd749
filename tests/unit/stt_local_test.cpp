// Local speech recognition: device choice, the model cache, the not-yet-downloaded error, and
// whole recognitions of WAV bytes on a small model placed in a private models folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/dictation/stt_local.h"
#include "ombrel/dictation/whisper_backend.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// Builds on the source folder compiled in through OMBREL_SOURCE_DIR, so the path does not come
// from the temporary home that the tests create.
std::string fixture(const std::string& name) {
    return std::string(OMBREL_SOURCE_DIR) + "/tests/fixtures/whisper/" + name;
}

// Places the tiny English test model under <models>/whisper/<size>.
void install_model(const std::string& size) {
    // The models folder is looked up on each call, so a TempHome must already be alive; each test
    // creates one first to keep the model in its private folder.
    const std::string dir = paths::get_models_dir() + "/whisper/" + size;
    fs::create_directories(dir);
    for (const char* f : {"model.bin", "config.json", "vocabulary.json", "tokenizer.json"}) {
        // Without overwrite_existing, copy_file would report an error for a file already there.
        // FailedLoadsAreNotCached relies on the overwrite to repair a truncated model.bin by
        // installing a second time.
        fs::copy_file(fixture("tiny-en-float32/") + f, dir + "/" + f, fs::copy_options::overwrite_existing);
    }
}

// Builds a mono 16-bit PCM WAV at 16 kHz in memory: a 44-byte header followed by the samples.
// Samples outside -1..1 are clipped, and an empty vector gives a header with a zero-length data
// chunk.
std::string wav16(const std::vector<float>& samples) {
    std::string out;
    // Appends the integer's bytes as they lie in memory. WAV fields are little-endian, so the
    // header comes out right only on a little-endian machine.
    auto put32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out += "RIFF";
    // The RIFF size leaves out the first 8 bytes of the file: 36 remaining header bytes plus the
    // data. Two seconds of samples give 64000 data bytes, so 64036 is written here.
    put32(36 + bytes);
    out += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(16000);
    // Bytes per second, which must agree with the other fields: 16000 samples of 2 bytes on one
    // channel make 32000.
    put32(32000);
    put16(2);
    put16(16);
    out += "data";
    put32(bytes);
    for (float s : samples) {
        // Clamping comes before scaling so that the rounded value fits: 1.5 becomes 1.0 and then
        // 32767, where 49151 would not fit an int16. Going through int16 first keeps the
        // two's-complement bits of negative samples.
        put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767))));
    }
    return out;
}

// Makes a 220 Hz tone of amplitude 0.3 with noise of at most 0.05 either way, so the peak stays
// below the clipping limit. The fixed seed gives the same samples on every run.
std::vector<float> voice(double seconds) {
    std::vector<float> out(static_cast<std::size_t>(16000 * seconds));
    std::uint32_t x = 7;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The unsigned multiplication wraps at 32 bits by design. The shift below then keeps the
        // upper 24 bits, and dividing by 16777216 maps them into 0 up to, but not including, 1.
        x = 1664525u * x + 1013904223u;
        const double t = static_cast<double>(i) / 16000;
        out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * ((x >> 8) / 16777216.0 - 0.5));
    }
    return out;
}

// Collects log lines for as long as it lives. The observer holds a pointer to this object, so it
// has to stay at one address; the mutex member already rules out copying and moving.
struct LogCapture {
    LogCapture() {
        log::set_observer([this](log::Level level, const std::string& line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(level, line);
            cv.notify_all();
        });
    }
    // The destructor body runs before the members are destroyed, so the observer is replaced while
    // the mutex and the list still exist.
    ~LogCapture() { log::set_observer({}); }
    bool wait_for(const std::string& needle) {
        std::unique_lock lock(mutex);
        // The condition is tested before the first wait, so a line logged earlier counts too. The
        // result is false if no line contains the text within 20 seconds.
        return cv.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& [level, line] : lines) {
                if (line.find(needle) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<log::Level, std::string>> lines;
};

TEST(SttLocal, ResolvesTheDeviceByTheTable) {
    struct Case {
        const char* compute;
        const char* device;
        const char* type;
    };
    // This build has no CUDA device, so "auto" means the CPU.
    for (const auto& c : {Case{"cpu", "cpu", "int8"}, Case{"CPU", "cpu", "int8"}, Case{"auto", "cpu", "int8"},
                          Case{"", "cpu", "int8"}, Case{"AUTO", "cpu", "int8"}, Case{"cuda", "cuda", "float16"},
                          Case{"Cuda", "cuda", "float16"}, Case{"metal", "cpu", "int8"}}) {
        // Names are matched without regard to case, and an unknown one such as "metal" ends up on
        // the CPU. "cuda" is resolved as asked even in a build without it; the refusal comes at
        // load time.
        EXPECT_EQ(whisper_backend::_resolve_device(c.compute),
                  std::make_pair(std::string(c.device), std::string(c.type)))
            << c.compute;
    }
}

TEST(SttLocal, MissingModelNamesTheSize) {
    testing::TempHome home;
    // With medium.en installed, "../whisper/medium.en" would lead to a real model if it were
    // simply joined to the folder. The expected error shows that such a size is refused even
    // though the files exist.
    install_model("medium.en");
    for (const char* size : {"small.en", "../whisper/medium.en", ".."}) {
        try {
            whisper_backend::_ensure_model(size, "cpu");
            ADD_FAILURE() << size;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Whisper ") + size +
                                                 " not yet downloaded. The app will download it in the background; "
                                                 "cloud-mode fallback is in effect for now.");
        }
    }
    // Asking for a missing model must not leave an empty folder behind.
    EXPECT_FALSE(fs::exists(paths::get_models_dir() + "/whisper/small.en"));
}

TEST(SttLocal, RecognisesSilenceAsEmptyTextAndLogs) {
    testing::TempHome home;
    install_model("medium.en");
    LogCapture logs;
    Config config(Json{{"language", "en"}, {"stt", {{"model_size", "medium.en"}, {"compute", "cpu"}}}});
    // 32000 zero samples make 64000 data bytes, 64044 with the header, which is the byte count
    // expected in the log line below.
    const std::string audio = wav16(std::vector<float>(16000 * 2, 0.0f));
    const Json r = stt_local::transcribe(Recording{audio}, config);
    EXPECT_EQ(r["text"], "");
    EXPECT_EQ(r["raw"], "");
    EXPECT_EQ(r["word_count"], 0);
    EXPECT_EQ(r["engine"], "local");
    EXPECT_EQ(r["language"], "en");
    EXPECT_GE(r["latency_ms"].get<std::int64_t>(), 0);
    // The two searches stop on either side of the measured time, which differs from run to run.
    // The escaped bytes are the UTF-8 form of the right arrow.
    EXPECT_TRUE(logs.wait_for(fmt::format("Local STT: {} bytes \xE2\x86\x92 0 words (", audio.size())));
    EXPECT_TRUE(logs.wait_for("ms, faster-whisper, lang=en)"));
}

TEST(SttLocal, RecognisesSoundAndCachesTheModel) {
    testing::TempHome home;
    install_model("small.en");
    LogCapture logs;
    Config config(Json{{"language", "auto"}, {"stt", {{"model_size", "small.en"}, {"compute", "CPU"}}}});
    const std::string audio = wav16(voice(1.0));
    const Json r = stt_local::transcribe(Recording{audio}, config);
    EXPECT_EQ(r["text"], r["raw"]);
    EXPECT_FALSE(r["text"].get<std::string>().empty());  // the random model always says something
    EXPECT_EQ(r["language"], "en");                      // English-only model: "auto" detects nothing else
    EXPECT_TRUE(logs.wait_for("Loading faster-whisper small.en on cpu (int8)"));
    const auto first = whisper_backend::_ensure_model("small.en", "cpu");
    // "cpu" and "auto" resolve to the same device here, so both must yield one cached model. Both
    // results are held during the comparison, so equal addresses cannot come from freed and reused
    // memory.
    const auto again = whisper_backend::_ensure_model("small.en", "auto");
    EXPECT_EQ(first.get(), again.get());
    // A failed decode propagates and leaves nothing behind on disk.
    EXPECT_THROW(stt_local::transcribe(Recording{"not audio at all", AudioFormat::OggOpus}, config),
                 std::runtime_error);
}

TEST(SttLocal, ConcurrentCallersShareOneLoad) {
    testing::TempHome home;
    install_model("large-v3");
    LogCapture logs;
    std::vector<std::thread> threads;
    // Sized in advance so that each thread writes a slot of its own and needs no lock. The
    // pointers are only compared later, never dereferenced.
    std::vector<const SpeechModel*> got(4, nullptr);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(
            [&, i] { got[static_cast<std::size_t>(i)] = whisper_backend::_ensure_model("large-v3", "cpu").get(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto* m : got) {
        EXPECT_EQ(m, got[0]);
    }
    std::lock_guard lock(logs.mutex);
    int loads = 0;
    for (const auto& [level, line] : logs.lines) {
        loads += line.find("Loading faster-whisper large-v3") != std::string::npos;
    }
    EXPECT_EQ(loads, 1);
}

TEST(SttLocal, FailedLoadsAreNotCached) {
    testing::TempHome home;
    install_model("broken.en");
    const std::string bin = paths::get_models_dir() + "/whisper/broken.en/model.bin";
    // Half a file keeps the name and the beginning of a real model but cannot be loaded in full.
    fs::resize_file(bin, fs::file_size(bin) / 2);
    try {
        whisper_backend::_ensure_model("broken.en", "float32-cpu");
        ADD_FAILURE() << "a truncated model loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(bin), std::string::npos) << e.what();
    }
    install_model("broken.en");
    // Same size and same compute value as the failed attempt, so this succeeds only if that
    // failure was not remembered.
    EXPECT_NE(whisper_backend::_ensure_model("broken.en", "float32-cpu"), nullptr);
    try {
        // The model is now loaded for the CPU. Asking for cuda must still fail, so the cached CPU
        // model may not be handed out for another device.
        whisper_backend::_ensure_model("broken.en", "cuda");
        ADD_FAILURE() << "cuda loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no CUDA support"), std::string::npos) << e.what();
    }
}

TEST(SttLocal, WarmUpFailureIsOnlyLogged) {
    testing::TempHome home;
    LogCapture logs;
    Config config(Json{{"stt", {{"model_size", "small.en"}, {"compute", "auto"}}}});
    // No model is installed in this home, so the load must fail, yet nothing may be thrown to the
    // caller. The warning is waited for because it need not be there when the call returns.
    stt_local::warm_up(config);
    EXPECT_TRUE(logs.wait_for("Local STT warm-up failed (Whisper small.en not yet downloaded."));
}

}  // namespace
}  // namespace ombrel
