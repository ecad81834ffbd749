#pragma once
// Whole-file reads and atomic replacement, shared by every store and the configuration, over the
// file layer that whoever builds the store hands it, so that tests can fail an operation or
// simulate a crash.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

// Raised by the file layer and write_file_atomic; what() names the step and the system error.
class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The file operations beneath every store. The real layer calls POSIX; a test layer can fail
// the N-th operation or drop what was never forced to disk. Every operation throws FileError on
// failure, except remove, which is best effort. Implementations must be thread-safe.
class FileLayer {
  public:
    virtual ~FileLayer() = default;
    // Opens `path` for writing, created or emptied; returns a handle for the calls below.
    virtual int create(const std::string& path) = 0;
    virtual void write(int handle, std::string_view data) = 0;
    // Forces the file's data to disk (fsync).
    virtual void sync(int handle) = 0;
    virtual void close(int handle) = 0;
    // Replaces `to` with `from` in one step.
    virtual void rename(const std::string& from, const std::string& to) = 0;
    // Forces a folder's entries (creations, renames) to disk.
    virtual void sync_dir(const std::string& dir) = 0;
    virtual void remove(const std::string& path) noexcept = 0;
    // Makes the folder and its missing parents; quiet when it exists.
    virtual void make_dirs(const std::string& dir) = 0;
    // The whole content; nothing when the file does not exist; throws when it exists but
    // cannot be read.
    virtual std::optional<std::string> read(const std::string& path) = 0;
    // The names (not paths) of the entries of a folder, in no order; empty when it is missing.
    virtual std::vector<std::string> list(const std::string& dir) = 0;
};

// The real layer, over POSIX calls; stateless, lives for the whole process.
FileLayer& posix_file_layer();

// Writes `data` to `path` + ".tmp", flushes and fsyncs it, renames it over `path` and fsyncs
// the folder, so that `path` always holds either the old or the new content, never a mix.
// On failure the target is untouched and the temporary file is removed. Throws FileError.
void write_file_atomic(FileLayer& files, const std::string& path, const std::string& data);
// The same on the real file system.
inline void write_file_atomic(const std::string& path, const std::string& data) {
    write_file_atomic(posix_file_layer(), path, data);
}

// The whole content of a file; nothing when it is missing or unreadable.
std::optional<std::string> read_file(FileLayer& files, const std::string& path);
inline std::optional<std::string> read_file(const std::string& path) {
    return read_file(posix_file_layer(), path);
}

// The folder part of a path ("." when it has none).
std::string parent_dir(const std::string& path);

}  // namespace ombrel
