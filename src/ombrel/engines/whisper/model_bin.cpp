#include "ombrel/engines/whisper/model_bin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <limits>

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
            do {
                ++e;
                mantissa <<= 1;
            } while ((mantissa & 0x400u) == 0);
            bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (mantissa & 0x3ffu) << 13;
        }
    } else if (exponent == 31) {
        bits = sign | 0x7f800000u | mantissa << 13;
    } else {
        bits = sign | (exponent + 127 - 15) << 23 | mantissa << 13;
    }
    return std::bit_cast<float>(bits);
}

std::size_t Variable::elements() const {
    std::size_t n = 1;
    for (auto d : shape) {
        n *= d;
    }
    return n;
}

std::vector<float> Variable::to_float() const {
    const std::size_t n = elements();
    std::vector<float> out(n);
    const std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < n; ++i) {
        switch (dtype) {
            case DType::Float32:
                std::memcpy(&out[i], p + 4 * i, 4);
                break;
            case DType::Int8:
                out[i] = static_cast<float>(static_cast<std::int8_t>(p[i]));
                break;
            case DType::Int16: {
                std::int16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                out[i] = v;
                break;
            }
            case DType::Int32: {
                std::int32_t v;
                std::memcpy(&v, p + 4 * i, 4);
                out[i] = static_cast<float>(v);
                break;
            }
            case DType::Float16: {
                std::uint16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                out[i] = half_to_float(v);
                break;
            }
            case DType::BFloat16: {
                std::uint16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(v) << 16);
                break;
            }
        }
    }
    return out;
}

double Variable::scalar() const {
    if (bytes.empty()) {
        throw ModelError(fmt::format("variable {} is empty", name));
    }
    Variable one = *this;
    one.shape.clear();
    one.bytes.resize(dtype_size(dtype));
    return one.to_float()[0];
}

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

namespace {

class Reader {
  public:
    Reader(std::string_view data, const std::string& source) : data_(data), source_(source) {}

    void need(std::size_t n, const char* what) const {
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
    std::string read_string(const char* what) {
        const auto length = read<std::uint16_t>(what);
        if (length == 0) {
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
    const std::string& source_;
    std::size_t pos_ = 0;
};

constexpr std::uint32_t MAX_VERSION = 6;

}  // namespace

ModelBin parse_model_bin(std::string_view data, const std::string& source) {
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
            if (elements > std::numeric_limits<std::uint64_t>::max() / item || elements * item != num_bytes) {
                throw ModelError(fmt::format("{}: variable {} holds {} bytes but its shape and type {} need {}", source,
                                             var.name, num_bytes, dtype_name(var.dtype), elements * item));
            }
        } else {
            // Versions 1-3 store the item size and the element count.
            const auto item = r.read<std::uint8_t>("an item size");
            const auto stored = r.read<std::uint32_t>("an element count");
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
            num_bytes = elements * item;
        }
        const char* payload = r.take(num_bytes, "a payload");
        var.bytes.assign(reinterpret_cast<const std::uint8_t*>(payload),
                         reinterpret_cast<const std::uint8_t*>(payload) + num_bytes);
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
            if (model.variables.find(target) == model.variables.end()) {
                throw ModelError(fmt::format("{}: alias {} points to missing variable {}", source, alias, target));
            }
            model.aliases[alias] = target;
        }
    }
    if (r.pos() != r.size()) {
        throw ModelError(fmt::format("{}: {} unexpected bytes after the last record", source, r.size() - r.pos()));
    }
    return model;
}

ModelBin read_model_bin(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw ModelError(fmt::format("cannot open {}", path));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ModelError(fmt::format("cannot read {}", path));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) {
        ::close(fd);
        return parse_model_bin(std::string_view(), path);
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        throw ModelError(fmt::format("cannot map {}", path));
    }
    struct Unmap {
        void* p;
        std::size_t n;
        ~Unmap() { ::munmap(p, n); }
    } unmap{map, size};
    return parse_model_bin(std::string_view(static_cast<const char*>(map), size), path);
}

}  // namespace ombrel::whisper
