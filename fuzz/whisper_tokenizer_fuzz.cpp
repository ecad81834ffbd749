// Whisper's vocabulary.json and tokenizer.json from outside: the input is split at its first
// NUL byte into the two files, then the tokenizer loads them and decodes every id.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "model_file_fuzz.h"
#include "ombrel/engines/whisper/tokenizer.h"
#include "ombrel/engines/whisper/whisper.h"

using namespace ombrel::whisper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    const auto cut = all.find('\0');
    const std::string_view vocabulary = all.substr(0, cut);
    const std::string_view merges = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    const std::string dir = ombrel::fuzz::scratch_dir() + "/whisper";
    std::filesystem::create_directories(dir);
    ombrel::fuzz::input_file("whisper/vocabulary.json", reinterpret_cast<const std::uint8_t*>(vocabulary.data()),
                             vocabulary.size());
    ombrel::fuzz::input_file("whisper/tokenizer.json", reinterpret_cast<const std::uint8_t*>(merges.data()),
                             merges.size());
    try {
        Tokenizer tok = Tokenizer::load(dir);
        std::vector<int> ids;
        for (int id = 0; id < tok.size() && id < 4096; ++id) {
            ids.push_back(id);
        }
        (void)tok.decode(ids);
        (void)tok.encode_pretoken("\xc4\xa0hello");
        (void)tok.non_speech_tokens();
    } catch (const ModelError&) {
    }
    return 0;
}
