// A Whisper model.bin from outside: parsed in full, every variable converted to floats.
#include <cstdint>
#include <string_view>

#include "ombrel/engines/whisper/model_bin.h"
#include "ombrel/engines/whisper/whisper.h"

using namespace ombrel::whisper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        ModelBin model = parse_model_bin(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const auto& [name, var] : model.variables) {
            if (var.elements() < (1u << 20)) {
                (void)var.to_float();
            }
        }
    } catch (const ModelError&) {
    }
    return 0;
}
