#pragma once
// Reader of CTranslate2's model.bin (binary versions 1 to 6): every variable with its name,
// shape, data type and payload, and the aliases. The whole file is validated before anything
// is returned: string lengths, ranks, payload sizes against shapes and against the file's end,
// with overflow-safe arithmetic. Payloads are copied into aligned buffers because the file
// stores them at arbitrary offsets.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::whisper {

// Every failure to read or use a model folder; the message names the file, the variable and
// the values that did not fit.
class ModelError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class DType : std::uint8_t { Float32 = 0, Int8 = 1, Int16 = 2, Int32 = 3, Float16 = 4, BFloat16 = 5 };

std::size_t dtype_size(DType type);
const char* dtype_name(DType type);

struct Variable {
    std::string name;
    DType dtype = DType::Float32;
    std::vector<std::uint32_t> shape;  // row-major; empty for a scalar
    std::vector<std::uint8_t> bytes;   // raw little-endian payload, aligned by the allocator

    std::size_t elements() const;
    // The payload converted to float32 (float16, bfloat16 and the integer types convert).
    std::vector<float> to_float() const;
    // A scalar (or the first element) converted to double.
    double scalar() const;
};

struct ModelBin {
    std::uint32_t version = 0;
    std::string spec_name;
    std::uint32_t spec_revision = 0;
    std::map<std::string, Variable> variables;
    std::map<std::string, std::string> aliases;  // alias name -> target name

    // The variable under `name`, following an alias; nullptr when absent.
    const Variable* find(const std::string& name) const;
};

// Parses a whole model.bin held in memory. `source` names the file in error messages.
ModelBin parse_model_bin(std::string_view data, const std::string& source = "model.bin");
// Reads and parses a file. Throws ModelError.
ModelBin read_model_bin(const std::string& path);

// IEEE half to float.
float half_to_float(std::uint16_t h);

}  // namespace ombrel::whisper
