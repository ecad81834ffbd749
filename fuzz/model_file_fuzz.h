#pragma once
// Shared set-up of the model-file fuzz targets: the readers take a path, so each input is
// written to a file of a private folder first (removed when libFuzzer exits); with the log
// silenced.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ombrel::fuzz {

inline std::string g_scratch;

inline const std::string& scratch_dir() {
    static const std::string& dir = []() -> const std::string& {
        char tmpl[] = "/tmp/ombrel-fuzz-model-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) {
            std::abort();
        }
        g_scratch = made;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_scratch, ec);
        });
        return g_scratch;
    }();
    return dir;
}

// Writes the input as `name` in the private folder; returns its path.
inline std::string input_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const std::string path = scratch_dir() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::abort();
    }
    return path;
}

}  // namespace ombrel::fuzz
