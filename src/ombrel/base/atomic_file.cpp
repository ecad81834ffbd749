/*
 * Implements atomic replacement and tolerant reading on top of a replaceable set of file
 * operations, together with the POSIX version of those operations. The POSIX layer turns failed
 * system calls into FileError, and the free functions decide which of those errors matter.
 * Replacing a file runs in a fixed order: create the temporary file, write, sync, close, rename,
 * then sync the folder. Errors up to the rename remove the temporary file and reach the caller.
 */
#include "ombrel/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace ombrel {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
    throw FileError(fmt::format("{} '{}': {}", what, path, std::strerror(err)));
}

// Once a file is open the layer knows only its descriptor, so these messages name that in place of
// the path.
[[noreturn]] void fail_handle(const std::string& what, int handle, int err) {
    throw FileError(fmt::format("{} (fd {}): {}", what, handle, std::strerror(err)));
}

class PosixFileLayer final : public FileLayer {
  public:
    int create(const std::string& path) override {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            fail("cannot create", path, errno);
        }
        return fd;
    }

    void write(int handle, std::string_view data) override {
        const char* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            // A short write is normal: with 10 bytes left and n of 4, the next round offers the
            // remaining 6.
            ssize_t n = ::write(handle, p, left);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail_handle("cannot write", handle, errno);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    void sync(int handle) override {
        if (::fsync(handle) != 0) {
            fail_handle("cannot sync", handle, errno);
        }
    }

    void close(int handle) override {
        if (::close(handle) != 0) {
            fail_handle("cannot close", handle, errno);
        }
    }

    void rename(const std::string& from, const std::string& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            fail("cannot replace", to, errno);
        }
    }

    void sync_dir(const std::string& dir) override {
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) {
            fail("cannot open folder", dir, errno);
        }
        int rc = ::fsync(dfd);
        // Taken before close, which could overwrite the errno of fsync.
        int err = errno;
        ::close(dfd);
        if (rc != 0) {
            fail("cannot sync folder", dir, err);
        }
    }

    void remove(const std::string& path) noexcept override { ::unlink(path.c_str()); }

    void make_dirs(const std::string& dir) override {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // An error code is ignored when the folder is there after all, for example because another
        // process made it meanwhile.
        if (ec && !std::filesystem::is_directory(dir)) {
            throw FileError(fmt::format("cannot create folder '{}': {}", dir, ec.message()));
        }
    }

    std::optional<std::string> read(const std::string& path) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Only a missing file counts as "nothing"; other failures, such as denied permission,
            // throw so that a caller can tell them apart.
            if (errno == ENOENT) {
                return std::nullopt;
            }
            fail("cannot open", path, errno);
        }
        struct stat st {};
        // Opening a folder read-only succeeds on POSIX, so it is turned away here with a clear
        // error before the first read.
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            fail("cannot read", path, EISDIR);
        }
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                int err = errno;
                ::close(fd);
                fail("cannot read", path, err);
            }
            // Zero bytes marks the end of the file; an empty file therefore gives an empty string,
            // not nullopt.
            if (n == 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }

    std::vector<std::string> list(const std::string& dir) override {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code forms keep the iterator from throwing on a missing folder; an error
        // midway ends the loop with the names gathered so far.
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        return names;
    }
};

}  // namespace

FileLayer& posix_file_layer() {
    static PosixFileLayer layer;
    return layer;
}

std::string parent_dir(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

void write_file_atomic(FileLayer& fs, const std::string& path, const std::string& data) {
    const std::string tmp = path + ".tmp";
    int handle = fs.create(tmp);
    try {
        fs.write(handle, data);
        fs.sync(handle);
    } catch (...) {
        // The handle is still open when write or sync fails, so it is closed here, and a second
        // error must not replace the one being rethrown.
        try {
            fs.close(handle);
        } catch (const FileError&) {
            // the first error is the one worth reporting
        }
        fs.remove(tmp);
        throw;
    }
    // Separate from the block above because a handle must not be closed twice: after a failed
    // close the descriptor may already belong to another thread's file.
    try {
        fs.close(handle);
        fs.rename(tmp, path);
    } catch (...) {
        fs.remove(tmp);
        throw;
    }
    // The new content is in place; a folder that cannot be forced to disk only weakens
    // durability across a power cut, so it does not turn the write into a failure.
    try {
        fs.sync_dir(parent_dir(path));
    } catch (const FileError&) {
    }
}

// Folds "exists but unreadable" into "missing"; callers that need the difference use the layer's
// read directly.
std::optional<std::string> read_file(FileLayer& files, const std::string& path) {
    try {
        return files.read(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

}  // namespace ombrel
