// A pytorch_model.bin from outside: the zip directory, the pickle and every tensor view.
#include <cstdint>

#include "model_file_fuzz.h"
#include "ombrel/engines/gliner/safetensors.h"
#include "ombrel/engines/gliner/torch_checkpoint.h"

using namespace ombrel::gliner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = ombrel::fuzz::input_file("pytorch_model.bin", data, size);
    try {
        (void)read_torch_checkpoint(path);
    } catch (const ModelError&) {
    }
    return 0;
}
