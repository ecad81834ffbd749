#pragma once
// Read-only view of a safetensors weight file. The file is memory-mapped, so a large table
// such as the word embeddings costs resident memory only for the rows that are touched.
// The whole header is validated when the file is opened (sizes, dtypes, shapes, offsets,
// overlaps, with overflow-safe arithmetic); tensor() then checks the shape the caller expects.
// An opened file is immutable and may be read from several threads at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::gliner {

// Every failure to load a model: the message names the file, the tensor and the values found.
class ModelError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct TensorInfo {
    std::string dtype;  // "F32", "F16", "BF16", "I64", ...
    std::vector<std::int64_t> shape;
    std::size_t begin = 0;  // byte range inside the data section
    std::size_t end = 0;
};

class SafetensorsFile {
  public:
    // Maps and validates the file. Throws ModelError.
    static std::shared_ptr<const SafetensorsFile> open(const std::filesystem::path& path);
    // Reads a PyTorch checkpoint (pytorch_model.bin) into memory, laid out as a safetensors
    // file would be (float32 tensors, C order). Throws ModelError.
    static std::shared_ptr<const SafetensorsFile> open_torch(const std::filesystem::path& path);
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    bool contains(std::string_view name) const;
    const std::map<std::string, TensorInfo, std::less<>>& tensors() const { return tensors_; }

    // The F32 data of `name`, which must have exactly `shape`. Throws ModelError when the tensor
    // is missing, is not F32 or has another shape.
    const float* f32(std::string_view name, const std::vector<std::int64_t>& shape) const;
    const std::filesystem::path& path() const { return path_; }

  private:
    SafetensorsFile() = default;
    std::filesystem::path path_;
    void* map_ = nullptr;
    std::size_t map_size_ = 0;
    const std::byte* data_ = nullptr;  // start of the data section inside the mapping
    std::vector<float> aligned_copy_;  // used only when the data section is not 4-byte aligned
    std::map<std::string, TensorInfo, std::less<>> tensors_;
};

std::string shape_to_string(const std::vector<std::int64_t>& shape);

}  // namespace ombrel::gliner
