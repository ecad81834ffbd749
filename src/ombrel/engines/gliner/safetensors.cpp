/*
 * Turns a weight file into a table of named tensors over one block of bytes, from which f32 hands
 * out float pointers. A safetensors file is memory-mapped and its header checked; a torch
 * checkpoint is read and packed into an owned buffer. Both routes fill tensors_ with byte offsets
 * relative to data_, so lookups do not care where the weights came from. The pointers stay valid
 * only as long as the file object lives.
 */
#include "ombrel/engines/gliner/safetensors.h"

#include "ombrel/engines/gliner/torch_checkpoint.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "ombrel/base/json.h"

namespace ombrel::gliner {

namespace {

constexpr std::size_t MAX_HEADER_BYTES = 100u * 1024u * 1024u;

// Bytes per element, or 0 for an unknown name, which open turns into an error. Types the engine
// cannot read are still sized here, so that their entries can be checked; f32 refuses them when
// asked.
std::size_t dtype_size(const std::string& dtype) {
    if (dtype == "F64" || dtype == "I64" || dtype == "U64") {
        return 8;
    }
    if (dtype == "F32" || dtype == "I32" || dtype == "U32") {
        return 4;
    }
    if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") {
        return 2;
    }
    if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") {
        return 1;
    }
    return 0;
}

// Tests by division, before multiplying, since an unsigned product wraps silently. With 64-bit
// sizes and a = b = 2^32, max / a is 2^32 - 1, which is below b, so it reports overflow. A zero a
// skips the division. out is written only on success, and may be the same variable as a because
// both factors are copies.
bool mul_overflows(std::size_t a, std::size_t b, std::size_t& out) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
        return true;
    }
    out = a * b;
    return false;
}

}  // namespace

std::string shape_to_string(const std::vector<std::int64_t>& shape) {
    return fmt::format("[{}]", fmt::join(shape, ","));
}

// Each check guards the steps after it: file size, header length, JSON form, then each entry's
// type, shape and byte range, and last the overlap between tensors. A file that fails one throws
// ModelError and no object is returned.
std::shared_ptr<const SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
    std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
    file->path_ = path;
    const std::string where = path.string();

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw ModelError(fmt::format("cannot open {}: {}", where, std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the cause is saved first; the same goes for map_err below.
        int err = errno;
        ::close(fd);
        throw ModelError(fmt::format("cannot read {}: {}", where, std::strerror(err)));
    }
    auto size = static_cast<std::size_t>(st.st_size);
    // The header length takes the first 8 bytes. This test also keeps size - 8 from wrapping below
    // and spares mmap a zero length, which it refuses.
    if (size < 8) {
        ::close(fd);
        throw ModelError(fmt::format("{}: file of {} bytes is too short for a safetensors header", where, size));
    }
    // The mapping outlives the descriptor, which can therefore be closed before the result is
    // examined.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    int map_err = errno;
    ::close(fd);
    if (map == MAP_FAILED) {
        throw ModelError(fmt::format("cannot map {}: {}", where, std::strerror(map_err)));
    }
    // From here the object owns the mapping: each throw further down releases it through the
    // destructor.
    file->map_ = map;
    file->map_size_ = size;
    const auto* bytes = static_cast<const std::byte*>(map);

    // The length is stored little-endian, so the loop starts at the most significant byte,
    // bytes[7]. Bytes 10 01 (hex) followed by six zeros give 0x110 = 272, and the data section
    // then starts at 8 + 272 = 280.
    std::uint64_t header_len = 0;
    for (int i = 7; i >= 0; --i) {
        header_len = (header_len << 8) | static_cast<std::uint8_t>(bytes[i]);
    }
    // Compares with size - 8 and does not add 8 to header_len, because that sum could wrap for a
    // huge value.
    if (header_len > MAX_HEADER_BYTES || header_len > size - 8) {
        throw ModelError(
            fmt::format("{}: header length {} does not fit in a file of {} bytes", where, header_len, size));
    }
    const std::size_t data_start = 8 + static_cast<std::size_t>(header_len);
    const std::size_t data_size = size - data_start;
    std::string_view header(reinterpret_cast<const char*>(bytes + 8), static_cast<std::size_t>(header_len));

    nlohmann::json json;
    try {
        // The depth limit has its own exception type, hence the second handler; both become a
        // ModelError that names the file.
        json = parse_json_limited<nlohmann::json>(header, MAX_FILE_DEPTH);
    } catch (const nlohmann::json::exception& e) {
        throw ModelError(fmt::format("{}: header is not valid JSON ({})", where, e.what()));
    } catch (const JsonDepthError& e) {
        throw ModelError(fmt::format("{}: header is not valid JSON ({})", where, e.what()));
    }
    if (!json.is_object()) {
        throw ModelError(fmt::format("{}: header is not a JSON object", where));
    }
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto& [name, entry] : json.items()) {
        // This key holds free-form notes and no tensor, so it would fail the entry checks below.
        if (name == "__metadata__") {
            continue;
        }
        if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
            !entry.contains("data_offsets")) {
            throw ModelError(fmt::format("{}: tensor {}: entry needs dtype, shape and data_offsets", where, name));
        }
        const auto& dt = entry["dtype"];
        const auto& sh = entry["shape"];
        const auto& off = entry["data_offsets"];
        // The size test comes before off[0] and off[1] are touched. Requiring unsigned numbers
        // rules out negative and fractional offsets, so the conversions to uint64 below lose
        // nothing.
        if (!dt.is_string() || !sh.is_array() || !off.is_array() || off.size() != 2 || !off[0].is_number_unsigned() ||
            !off[1].is_number_unsigned()) {
            throw ModelError(fmt::format("{}: tensor {}: malformed dtype, shape or data_offsets", where, name));
        }
        TensorInfo info;
        info.dtype = dt.get<std::string>();
        std::size_t elem = dtype_size(info.dtype);
        if (elem == 0) {
            throw ModelError(fmt::format("{}: tensor {}: unknown dtype {}", where, name, info.dtype));
        }
        // Starting at 1 makes an empty shape a scalar with one element. Any dimension of 0 makes
        // the tensor empty.
        std::size_t numel = 1;
        for (const auto& d : sh) {
            // Shapes are kept as int64, so a size above that type's maximum would turn negative
            // when stored.
            if (!d.is_number_unsigned() ||
                d.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw ModelError(fmt::format("{}: tensor {}: shape {} is not a list of sizes", where, name, sh.dump()));
            }
            auto dim = d.get<std::uint64_t>();
            if (mul_overflows(numel, static_cast<std::size_t>(dim), numel)) {
                throw ModelError(fmt::format("{}: tensor {}: shape {} overflows", where, name, sh.dump()));
            }
            info.shape.push_back(static_cast<std::int64_t>(dim));
        }
        std::size_t nbytes = 0;
        if (mul_overflows(numel, elem, nbytes)) {
            throw ModelError(fmt::format("{}: tensor {}: shape {} overflows", where, name, sh.dump()));
        }
        auto b = off[0].get<std::uint64_t>();
        auto e = off[1].get<std::uint64_t>();
        // The order test comes first so that e - b below cannot wrap. Offsets count from the start
        // of the data section, not of the file.
        if (b > e || e > data_size) {
            throw ModelError(fmt::format("{}: tensor {}: data_offsets [{},{}] outside the data section of {} bytes",
                                         where, name, b, e, data_size));
        }
        // The range must match the shape exactly: F32 with shape [2,3] needs 6 * 4 = 24 bytes, so
        // [8,32] passes and [8,36] throws.
        if (e - b != nbytes) {
            throw ModelError(fmt::format("{}: tensor {}: data_offsets [{},{}] hold {} bytes but {} {} needs {}", where,
                                         name, b, e, e - b, info.dtype, shape_to_string(info.shape), nbytes));
        }
        info.begin = static_cast<std::size_t>(b);
        info.end = static_cast<std::size_t>(e);
        // Empty tensors occupy no bytes and stay out of the overlap test, where one at [8,8] would
        // wrongly clash with a neighbour at [0,16].
        if (info.end > info.begin) {
            ranges.emplace_back(info.begin, info.end);
        }
        file->tensors_.emplace(name, std::move(info));
    }
    // Once sorted by start, comparing neighbours is enough to find an overlap. [0,16] and [16,24]
    // only touch and pass; [0,16] and [8,24] throw, as 8 < 16. Gaps are accepted.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) {
            throw ModelError(fmt::format("{}: tensor data ranges overlap at byte {}", where, ranges[i].first));
        }
    }

    file->data_ = bytes + data_start;
    // A mapping starts on a page boundary, so this depends on the header length alone: 272 puts
    // the data at byte 280, which is aligned, while 273 puts it at 281 and forces the copy.
    if (reinterpret_cast<std::uintptr_t>(file->data_) % alignof(float) != 0) {
        // Unaligned data section: keep an aligned copy so that float reads stay defined.
        file->aligned_copy_.resize((data_size + sizeof(float) - 1) / sizeof(float));
        // The buffer's length was rounded up to whole floats, so 10 bytes get 3 floats (12 bytes)
        // and the tail fits.
        std::memcpy(file->aligned_copy_.data(), file->data_, data_size);
        file->data_ = reinterpret_cast<const std::byte*>(file->aligned_copy_.data());
    }
    return file;
}

// Packs the checkpoint's tensors back to back into one float buffer. The tensors as read live
// until the return, so for a while the weights are in memory twice.
std::shared_ptr<const SafetensorsFile> SafetensorsFile::open_torch(const std::filesystem::path& path) {
    auto tensors = read_torch_checkpoint(path);
    std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
    file->path_ = path;
    std::size_t total = 0;
    for (const auto& [name, t] : tensors) {
        total += t.data.size();
    }
    // Reserving the total up front avoids regrowing, and so recopying, the buffer while tensors
    // are appended.
    file->aligned_copy_.reserve(total);
    for (auto& [name, t] : tensors) {
        TensorInfo info;
        info.dtype = "F32";
        info.shape = t.shape;
        // Offsets are in bytes although the buffer counts floats: tensors of 6 and 4 floats get
        // [0,24] and [24,40].
        info.begin = file->aligned_copy_.size() * sizeof(float);
        file->aligned_copy_.insert(file->aligned_copy_.end(), t.data.begin(), t.data.end());
        info.end = file->aligned_copy_.size() * sizeof(float);
        file->tensors_.emplace(name, std::move(info));
    }
    // Set only after the last insert, since a growing vector may move its storage and leave an
    // earlier pointer dangling.
    file->data_ = reinterpret_cast<const std::byte*>(file->aligned_copy_.data());
    return file;
}

SafetensorsFile::~SafetensorsFile() {
    // map_ is null for a torch checkpoint and for a safetensors file that failed before mapping.
    // The buffer frees itself.
    if (map_ != nullptr) {
        ::munmap(map_, map_size_);
    }
}

// Tells only that the name is listed; f32 can still throw for its type, shape or alignment.
bool SafetensorsFile::contains(std::string_view name) const {
    return tensors_.find(name) != tensors_.end();
}

// Returns a pointer into the file's storage without copying or converting, so the caller must keep
// the file object alive while using it.
const float* SafetensorsFile::f32(std::string_view name, const std::vector<std::int64_t>& shape) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) {
        throw ModelError(fmt::format("{}: tensor {} is missing", path_.string(), name));
    }
    const TensorInfo& info = it->second;
    if (info.dtype != "F32") {
        throw ModelError(fmt::format("{}: tensor {} has dtype {}, expected F32", path_.string(), name, info.dtype));
    }
    // The match is exact, rank included: a tensor stored as [1,768] is refused when [768] is asked
    // for.
    if (info.shape != shape) {
        throw ModelError(fmt::format("{}: tensor {} has shape {}, expected {}", path_.string(), name,
                                     shape_to_string(info.shape), shape_to_string(shape)));
    }
    // data_ itself is float-aligned after loading, so an offset that is a multiple of 4 makes the
    // returned pointer aligned as well.
    if (info.begin % alignof(float) != 0) {
        throw ModelError(
            fmt::format("{}: tensor {} starts at byte {}, not a multiple of 4", path_.string(), name, info.begin));
    }
    return reinterpret_cast<const float*>(data_ + info.begin);
}

}  // namespace ombrel::gliner
