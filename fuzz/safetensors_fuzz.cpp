// A model.safetensors from outside: the header checks, then every float tensor read in full.
#include <cstdint>

#include "model_file_fuzz.h"
#include "ombrel/engines/gliner/safetensors.h"

using namespace ombrel::gliner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = ombrel::fuzz::input_file("model.safetensors", data, size);
    try {
        auto file = SafetensorsFile::open(path);
        for (const auto& [name, info] : file->tensors()) {
            // Floats need 4-byte alignment, so a tensor that begins at byte 6, say, is passed
            // over.
            if (info.dtype == "F32" && info.begin % 4 == 0) {
                const float* f = file->f32(name, info.shape);
                // Being volatile, the sum keeps the compiler from dropping reads whose result goes
                // unused.
                volatile float sum = 0;
                // The offsets count bytes: begin 8 and end 24 give four floats.
                for (std::size_t i = 0; i < (info.end - info.begin) / 4; ++i) {
                    sum = sum + f[i];
                }
            }
        }
    } catch (const ModelError&) {
    }
    return 0;
}
