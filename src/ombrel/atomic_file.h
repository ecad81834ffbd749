#pragma once
// Whole-file reads and atomic replacement, shared by every store and the configuration.
#include <optional>
#include <stdexcept>
#include <string>

namespace ombrel {

// Raised by write_file_atomic; what() names the step and the system error.
class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Writes `data` to `path` + ".tmp", flushes and fsyncs it, renames it over `path` and fsyncs
// the folder, so that `path` always holds either the old or the new content, never a mix.
// On failure the target is untouched and the temporary file is removed. Throws FileError.
void write_file_atomic(const std::string& path, const std::string& data);

// The whole content of a file; nothing when it is missing or unreadable.
std::optional<std::string> read_file(const std::string& path);

}  // namespace ombrel
