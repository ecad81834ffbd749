#pragma once
// An in-memory file layer that shows what a store write leaves behind when an operation fails
// or the power goes: it can fail the N-th operation, stop working after N operations, and then
// drop everything that was never forced to disk (unsynced file data and folder entries created
// or renamed since the folder was last synced), as a strict POSIX file system may after a crash.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/base/atomic_file.h"

namespace ombrel::fake {

class FaultFileLayer : public FileLayer {
  public:
    int create(const std::string& path) override;
    void write(int handle, std::string_view data) override;
    void sync(int handle) override;
    void close(int handle) override;
    void rename(const std::string& from, const std::string& to) override;
    void sync_dir(const std::string& dir) override;
    void remove(const std::string& path) noexcept override;
    void make_dirs(const std::string& dir) override;
    std::optional<std::string> read(const std::string& path) override;
    std::vector<std::string> list(const std::string& dir) override;

    // Puts a file that is already safely on disk.
    void put(const std::string& path, const std::string& content);
    // The file as a reader sees it now; nothing when it does not exist.
    std::optional<std::string> content(const std::string& path) const;
    // Every path that exists now, sorted.
    std::vector<std::string> paths() const;
    // Every content that was renamed onto `path`, in order.
    std::vector<std::string> published(const std::string& path) const;

    // Makes the n-th operation from now (1 = the next one) fail with FileError; 0 disarms.
    void fail_operation(int n);
    // After n more successful operations every operation fails, as if the machine had stopped;
    // -1 disarms.
    void stop_after(int n);
    // The machine restarts: only what was forced to disk survives; the counters are reset.
    void crash();
    // Operations attempted since the last crash (or construction).
    int operations() const;

  private:
    struct Inode {
        std::string data;
        std::string synced;
    };
    void count_operation();  // throws when this operation must fail; mutex_ held

    mutable std::mutex mutex_;
    std::vector<Inode> inodes_;
    std::map<std::string, std::size_t> live_;
    std::map<std::string, std::size_t> durable_;
    std::map<int, std::size_t> handles_;
    std::map<std::string, std::vector<std::string>> published_;
    int next_handle_ = 3;
    int operations_ = 0;
    int fail_at_ = 0;
    int stop_after_ = -1;
};

}  // namespace ombrel::fake
