// A GLiNER spm.model from outside: loaded, and when accepted, used as the redaction uses it.
#include <cstdint>

#include "model_file_fuzz.h"
#include "ombrel/engines/gliner/safetensors.h"
#include "ombrel/engines/gliner/tokenizer.h"

using namespace ombrel::gliner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = ombrel::fuzz::input_file("spm.model", data, size);
    try {
        auto tok = Tokenizer::load(path);
        for (const char* word :
             {"Mary", "Jones,", "\xc3\xa9t\xc3\xa9", "\xef\xbc\xa1\xef\xbc\xa2", "\xe2\x80\x8b", "42"}) {
            (void)tok->encode_word(word);
        }
    } catch (const ModelError&) {
    }
    return 0;
}
