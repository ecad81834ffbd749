/*
 * Turns the bytes of a model.bin into a ModelBin and converts its payloads to float32 on demand.
 * One parser serves both entry points: parse_model_bin has it copy the payloads, while
 * read_model_bin has it leave raw pointers into a memory-mapped file. Mapped variables are
 * therefore readable only while somebody still holds the ModelBin's shared mapping. A caller looks
 * a variable up with find and takes its values through to_float, copy_releasing or scalar, and the
 * releasing variants give file pages back behind each step. The ranged to_float does no bounds
 * check and counts on the shape and size checks made while parsing.
 */
#include "ombrel/engines/whisper/model_bin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "ombrel/engines/whisper/kernels.h"

namespace ombrel::whisper {

std::size_t dtype_size(DType type) {
    switch (type) {
        case DType::Float32:
        case DType::Int32:
            return 4;
        case DType::Int8:
            return 1;
        case DType::Int16:
        case DType::Float16:
        case DType::BFloat16:
            return 2;
    }
    // Reached only by a value outside the enum. The parser divides by this size, so it rejects
    // unknown type ids before asking for it.
    return 0;
}

const char* dtype_name(DType type) {
    switch (type) {
        case DType::Float32:
            return "float32";
        case DType::Int8:
            return "int8";
        case DType::Int16:
            return "int16";
        case DType::Int32:
            return "int32";
        case DType::Float16:
            return "float16";
        case DType::BFloat16:
            return "bfloat16";
    }
    return "unknown";
}

float half_to_float(std::uint16_t h) {
    // The sign moves from bit 15 to bit 31 and is merged into every case below, so negative zero
    // and negative infinity survive.
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1f;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits = 0;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // Subnormal half: normalise into a float32.
            int e = -1;
            // Shifts until the leading one reaches bit 10, where float32 keeps it implicit, and e
            // counts the shifts less one. For h = 0x0001 that takes ten shifts, e ends at 9 and
            // the exponent field is 127 - 15 - 9 = 103, which is 2^-24. Zero was handled above, so
            // a set bit exists and the loop ends.
            do {
                ++e;
                mantissa <<= 1;
            } while ((mantissa & 0x400u) == 0);
            bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (mantissa & 0x3ffu) << 13;
        }
    } else if (exponent == 31) {
        // Exponent 31 means infinity, or NaN when the mantissa is not zero; the mantissa bits are
        // kept so that a NaN stays one.
        bits = sign | 0x7f800000u | mantissa << 13;
    } else {
        // Rebiases the exponent from 15 to 127: 0x3c00 has exponent 15, which becomes 127, giving
        // 1.0.
        bits = sign | (exponent + 127 - 15) << 23 | mantissa << 13;
    }
    return std::bit_cast<float>(bits);
}

// An empty shape gives 1, a scalar, and a zero dimension gives 0. The product is not checked here
// because parsing already refused shapes that overflow.
std::size_t Variable::elements() const {
    std::size_t n = 1;
    for (auto d : shape) {
        n *= d;
    }
    return n;
}

// The mapped pointer decides which storage is used. The span is a view, so it must not outlive the
// variable's bytes or the mapping.
std::span<const std::uint8_t> Variable::payload() const {
    if (mapped != nullptr) {
        return {mapped, mapped_size};
    }
    return {bytes.data(), bytes.size()};
}

void Variable::release(std::size_t first, std::size_t n) const {
    if (mapped == nullptr || n == 0) {
        return;
    }
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t item = dtype_size(dtype);
    // madvise needs a page-aligned start, so begin is rounded down, and the kernel rounds the
    // length up to whole pages. With 4096-byte pages, bytes 5000 to 9000 of the mapping drop the
    // pages from 4096 to 12288, including parts of the neighbours.
    const auto begin = reinterpret_cast<std::uintptr_t>(mapped + first * item) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(mapped + (first + n) * item);
    // A read-only private mapping: the pages come back from the file if a neighbour needs them.
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void Variable::release() const {
    release(0, elements());
}

namespace {

// Elements per step of the releasing copies: 4 MB of float32.
constexpr std::size_t RELEASE_STEP = std::size_t{1} << 20;

}  // namespace

// Converts one step, then releases just the pages it came from, so at most about one step of
// source stays resident beside the output. 2,500,000 elements go as two steps of 1,048,576 and one
// of 402,848. The caller provides room for elements() floats.
void Variable::to_float_releasing(float* out) const {
    const std::size_t n = elements();
    for (std::size_t first = 0; first < n; first += RELEASE_STEP) {
        const std::size_t count = std::min(RELEASE_STEP, n - first);
        to_float(first, count, out + first);
        release(first, count);
    }
}

// Same stepping as to_float_releasing but without conversion, so out needs elements() times the
// item size in bytes. Steps are counted in elements, which makes them 1 MB for int8 and 4 MB for
// float32.
void Variable::copy_releasing(void* out) const {
    const std::size_t n = elements();
    const std::size_t item = dtype_size(dtype);
    const auto data = payload();
    for (std::size_t first = 0; first < n; first += RELEASE_STEP) {
        const std::size_t count = std::min(RELEASE_STEP, n - first);
        std::memcpy(static_cast<std::uint8_t*>(out) + first * item, data.data() + first * item, count * item);
        release(first, count);
    }
}

std::vector<float> Variable::to_float() const {
    std::vector<float> out(elements());
    to_float(0, out.size(), out.data());
    return out;
}

// The caller must keep first + n within elements(); nothing here checks it.
void Variable::to_float(std::size_t first, std::size_t n, float* out) const {
    const std::uint8_t* p = payload().data() + first * dtype_size(dtype);
    // One loop per type: the weights are converted by the hundred million at load.
    const auto each = [&](auto convert) {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = convert(i);
        }
    };
    switch (dtype) {
        case DType::Float32:
            std::memcpy(out, p, n * sizeof(float));
            break;
        case DType::Int8:
            // The cast through int8_t restores the sign: byte 0xff becomes -1, not 255.
            each([p](std::size_t i) { return static_cast<float>(static_cast<std::int8_t>(p[i])); });
            break;
        case DType::Int16:
            each([p](std::size_t i) {
                std::int16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                return static_cast<float>(v);
            });
            break;
        case DType::Int32:
            each([p](std::size_t i) {
                std::int32_t v;
                std::memcpy(&v, p + 4 * i, 4);
                return static_cast<float>(v);
            });
            break;
        case DType::Float16: {
            // Widened in blocks from an aligned copy: the file stores payloads at any offset.
            constexpr std::size_t BLOCK = 4096;
            std::uint16_t halves[BLOCK];
            for (std::size_t i = 0; i < n; i += BLOCK) {
                const std::size_t count = std::min(BLOCK, n - i);
                std::memcpy(halves, p + 2 * i, 2 * count);
                kernels::widen_half(halves, count, out + i);
            }
            break;
        }
        case DType::BFloat16:
            each([p](std::size_t i) {
                std::uint16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                // A bfloat16 is the upper half of a float32, so shifting it into place is the
                // whole conversion: 0x3f80 becomes 0x3f800000, which is 1.0.
                return std::bit_cast<float>(static_cast<std::uint32_t>(v) << 16);
            });
            break;
    }
}

double Variable::scalar() const {
    // A shape with a zero dimension parses with an empty payload, and reading element 0 of it
    // would run into whatever follows.
    if (payload().size() < dtype_size(dtype)) {
        throw ModelError(fmt::format("variable {} is empty", name));
    }
    float v = 0.0f;
    to_float(0, 1, &v);
    return v;
}

// A real variable wins over an alias of the same name. Aliases are followed one step only, which
// is enough because parsing accepts only variables as targets. The pointer belongs to this
// ModelBin's map.
const Variable* ModelBin::find(const std::string& name) const {
    auto it = variables.find(name);
    if (it != variables.end()) {
        return &it->second;
    }
    auto alias = aliases.find(name);
    if (alias != aliases.end()) {
        it = variables.find(alias->second);
        if (it != variables.end()) {
            return &it->second;
        }
    }
    return nullptr;
}

void ModelBin::release() const {
    if (mapping != nullptr && mapping_size != 0) {
        ::madvise(const_cast<void*>(mapping.get()), mapping_size, MADV_DONTNEED);
    }
}

namespace {

// Cursor over the file's bytes. Each access passes through need first, so pos_ never goes past the
// end of the data.
class Reader {
  public:
    Reader(std::string_view data, const std::string& source) : data_(data), source_(source) {}

    void need(std::size_t n, const char* what) const {
        // Compares with what is left instead of adding n to pos_, since that sum could wrap for a
        // huge n; the subtraction cannot, as pos_ stays within the size.
        if (n > data_.size() - pos_) {
            throw ModelError(fmt::format("{}: truncated at byte {} reading {} ({} bytes needed, {} left)", source_,
                                         pos_, what, n, data_.size() - pos_));
        }
    }
    template <typename T>
    T read(const char* what) {
        need(sizeof(T), what);
        T v;
        std::memcpy(&v, data_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    // The stored length is 16 bits and counts the terminating zero, so "abc" is stored as length 4
    // and four bytes. The terminator is checked and then removed, and a length of 1 yields an
    // empty string.
    std::string read_string(const char* what) {
        const auto length = read<std::uint16_t>(what);
        if (length == 0) {
            // The length is already consumed, so pos_ - 2 points back at where it started.
            throw ModelError(fmt::format("{}: empty string at byte {} reading {}", source_, pos_ - 2, what));
        }
        need(length, what);
        std::string s(data_.data() + pos_, length);
        pos_ += length;
        if (s.back() != '\0') {
            throw ModelError(
                fmt::format("{}: unterminated string at byte {} reading {}", source_, pos_ - length, what));
        }
        s.pop_back();
        return s;
    }
    // Returns a pointer into the underlying data without copying; it lives only as long as that
    // buffer.
    const char* take(std::size_t n, const char* what) {
        need(n, what);
        const char* p = data_.data() + pos_;
        pos_ += n;
        return p;
    }
    std::size_t pos() const { return pos_; }
    std::size_t size() const { return data_.size(); }

  private:
    std::string_view data_;
    // Held by reference, so the name must outlive the reader.
    const std::string& source_;
    std::size_t pos_ = 0;
};

constexpr std::uint32_t MAX_VERSION = 6;

}  // namespace

namespace {

// Reads the records strictly in file order, as no offsets are stored: version, name and revision
// from version 2, variables, then aliases from version 3. Any failure throws, so a partly filled
// model never leaves.
ModelBin parse(std::string_view data, const std::string& source, bool copy) {
    Reader r(data, source);
    ModelBin model;
    model.version = r.read<std::uint32_t>("the binary version");
    if (model.version == 0 || model.version > MAX_VERSION) {
        throw ModelError(fmt::format("{}: unsupported binary version {} (this engine reads 1 to {})", source,
                                     model.version, MAX_VERSION));
    }
    if (model.version >= 2) {
        model.spec_name = r.read_string("the model name");
        model.spec_revision = r.read<std::uint32_t>("the model revision");
    }
    const auto count = r.read<std::uint32_t>("the variable count");
    for (std::uint32_t v = 0; v < count; ++v) {
        Variable var;
        var.name = r.read_string("a variable name");
        const auto rank = r.read<std::uint8_t>("a rank");
        std::uint64_t elements = 1;
        for (std::uint8_t d = 0; d < rank; ++d) {
            const auto dim = r.read<std::uint32_t>("a dimension");
            var.shape.push_back(dim);
            // Divides before multiplying so the product cannot wrap. The test for zero avoids
            // dividing by it, and once a dimension is zero the product stays zero.
            if (dim != 0 && elements > std::numeric_limits<std::uint64_t>::max() / dim) {
                throw ModelError(fmt::format("{}: shape of {} overflows", source, var.name));
            }
            elements *= dim;
        }
        std::uint64_t num_bytes = 0;
        if (model.version >= 4) {
            const auto type_id = r.read<std::uint8_t>("a data type");
            if (type_id > static_cast<std::uint8_t>(DType::BFloat16)) {
                throw ModelError(fmt::format("{}: variable {} has unknown data type {}", source, var.name, type_id));
            }
            var.dtype = static_cast<DType>(type_id);
            num_bytes = r.read<std::uint32_t>("a byte count");
            const std::size_t item = dtype_size(var.dtype);
            // The first test keeps elements * item from wrapping into a match. A float16 variable
            // of shape [3, 2] must declare 6 * 2 = 12 bytes. The item size is not zero here, as
            // the type id was checked above.
            if (elements > std::numeric_limits<std::uint64_t>::max() / item || elements * item != num_bytes) {
                throw ModelError(fmt::format("{}: variable {} holds {} bytes but its shape and type {} need {}", source,
                                             var.name, num_bytes, dtype_name(var.dtype), elements * item));
            }
        } else {
            // Versions 1-3 store the item size and the element count.
            const auto item = r.read<std::uint8_t>("an item size");
            const auto stored = r.read<std::uint32_t>("an element count");
            // With no type id in these versions, the size alone picks the type, so 4 bytes are
            // taken as float32 and 2 bytes as int16.
            if (item == 4) {
                var.dtype = DType::Float32;
            } else if (item == 2) {
                var.dtype = DType::Int16;
            } else if (item == 1) {
                var.dtype = DType::Int8;
            } else {
                throw ModelError(fmt::format("{}: variable {} has unknown item size {}", source, var.name, item));
            }
            if (stored != elements) {
                throw ModelError(fmt::format("{}: variable {} holds {} elements but its shape needs {}", source,
                                             var.name, stored, elements));
            }
            // Cannot overflow: elements equals a 32-bit count and item is at most 4.
            num_bytes = elements * item;
        }
        const auto* payload = reinterpret_cast<const std::uint8_t*>(r.take(num_bytes, "a payload"));
        if (copy) {
            var.bytes.assign(payload, payload + num_bytes);
        } else {
            var.mapped = payload;
            var.mapped_size = num_bytes;
        }
        // Copied because var is moved into the map, while the error message still needs its name.
        std::string name = var.name;
        if (!model.variables.emplace(name, std::move(var)).second) {
            throw ModelError(fmt::format("{}: variable {} appears twice", source, name));
        }
    }
    if (model.version >= 3) {
        const auto aliases = r.read<std::uint32_t>("the alias count");
        for (std::uint32_t a = 0; a < aliases; ++a) {
            std::string alias = r.read_string("an alias name");
            std::string target = r.read_string("an alias target");
            // Variables are complete by now, so a target must be one of them; an alias naming
            // another alias is refused.
            if (model.variables.find(target) == model.variables.end()) {
                throw ModelError(fmt::format("{}: alias {} points to missing variable {}", source, alias, target));
            }
            model.aliases[alias] = target;
        }
    }
    // Leftover bytes mean the records were not laid out as read, so the result is not returned.
    if (r.pos() != r.size()) {
        throw ModelError(fmt::format("{}: {} unexpected bytes after the last record", source, r.size() - r.pos()));
    }
    return model;
}

}  // namespace

// The payloads are copied, so the model does not depend on data afterwards, and with no mapping
// set its release does nothing.
ModelBin parse_model_bin(std::string_view data, const std::string& source) {
    return parse(data, source, true);
}

ModelBin read_model_bin(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw ModelError(fmt::format("cannot open {}", path));
    }
    struct stat st {};
    // A directory can also be opened read-only, so the file type is checked before its size is
    // used.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ModelError(fmt::format("cannot read {}", path));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero; parsing empty data reports a truncated file instead.
    if (size == 0) {
        ::close(fd);
        return parse_model_bin(std::string_view(), path);
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        throw ModelError(fmt::format("cannot map {}", path));
    }
    // The loader reads each payload once, front to back within it.
    ::madvise(map, size, MADV_SEQUENTIAL);
    // Owns the mapping before parsing starts, so a ModelError thrown by the parser still unmaps
    // the file. The size is captured because munmap needs it.
    std::shared_ptr<const void> mapping(map, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
    ModelBin bin = parse(std::string_view(static_cast<const char*>(map), size), path, false);
    bin.mapping = std::move(mapping);
    bin.mapping_size = size;
    return bin;
}

}  // namespace ombrel::whisper
