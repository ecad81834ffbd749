#pragma once
// Reader of CTranslate2's model.bin (binary versions 1 to 6): every variable with its name,
// shape, data type and payload, and the aliases. The whole file is validated before anything
// is returned: string lengths, ranks, payload sizes against shapes and against the file's end,
// with overflow-safe arithmetic. A file is mapped, not read: its variables point into the
// mapping, so a loader converts them one by one and lets each one's pages go once converted,
// and the whole file is never held in memory beside the converted model. The file stores
// payloads at arbitrary offsets, so they are read with memcpy, never cast.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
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
    std::vector<std::uint32_t> shape;      // row-major; empty for a scalar
    std::vector<std::uint8_t> bytes;       // the raw little-endian payload when held in memory ...
    const std::uint8_t* mapped = nullptr;  // ... or where it lies in the mapped file
    std::size_t mapped_size = 0;

    std::size_t elements() const;
    std::span<const std::uint8_t> payload() const;
    // Drops the payload's pages of the mapped file from this process's memory (they are read
    // again if touched); nothing for a payload held in memory.
    void release() const;
    // The whole payload converted to float32 / copied raw into out, the mapped pages let go
    // behind the copy, so that a large variable never sits in memory twice.
    void to_float_releasing(float* out) const;
    void copy_releasing(void* out) const;
    // The payload converted to float32 (float16, bfloat16 and the integer types convert).
    std::vector<float> to_float() const;
    // Elements [first, first + n) converted to float32 into out.
    void to_float(std::size_t first, std::size_t n, float* out) const;
    // Drops the mapped pages of elements [first, first + n).
    void release(std::size_t first, std::size_t n) const;
    // A scalar (or the first element) converted to double.
    double scalar() const;
};

struct ModelBin {
    std::uint32_t version = 0;
    std::string spec_name;
    std::uint32_t spec_revision = 0;
    std::map<std::string, Variable> variables;
    std::map<std::string, std::string> aliases;  // alias name -> target name
    std::shared_ptr<const void> mapping;         // keeps the mapped file of the payloads
    std::size_t mapping_size = 0;

    // The variable under `name`, following an alias; nullptr when absent.
    const Variable* find(const std::string& name) const;
    // Drops every page of the mapped file from this process's memory (see Variable::release).
    void release() const;
};

// Parses a whole model.bin held in memory, copying the payloads. `source` names the file in
// error messages.
ModelBin parse_model_bin(std::string_view data, const std::string& source = "model.bin");
// Maps and parses a file; the payloads stay in the mapping. Throws ModelError.
ModelBin read_model_bin(const std::string& path);

// IEEE half to float.
float half_to_float(std::uint16_t h);

}  // namespace ombrel::whisper
