/*
 * Simulates files in memory so that a test can break any step of a save and see what a crash would
 * leave. live_ maps names to inodes as the running program sees them, durable_ holds the names a
 * crash leaves, and each inode has its current data beside the last synced copy. A newly created
 * file therefore survives crash() with its content only after both sync() on its handle and
 * sync_dir() on its directory. The file operations pass through count_operation(), where faults
 * are injected; the test's own setup and inspection calls do not.
 */
#include "ombrel/fake/fault_file_layer.h"

namespace ombrel::fake {

// The caller must hold mutex_. A failing operation is counted too, and a stop fails every later
// one while a fault fails just one.
void FaultFileLayer::count_operation() {
    ++operations_;
    if (stop_after_ >= 0 && operations_ > stop_after_) {
        throw FileError("injected power loss");
    }
    if (fail_at_ > 0 && operations_ == fail_at_) {
        throw FileError("injected fault");
    }
}

int FaultFileLayer::create(const std::string& path) {
    std::lock_guard lock(mutex_);
    count_operation();
    auto it = live_.find(path);
    std::size_t inode = 0;
    if (it != live_.end()) {
        inode = it->second;
        // The synced copy is kept, so a crash before the next sync brings the old content back.
        inodes_[inode].data.clear();
    } else {
        inode = inodes_.size();
        inodes_.push_back({});
        live_[path] = inode;
    }
    int handle = next_handle_++;
    handles_[handle] = inode;
    return handle;
}

void FaultFileLayer::write(int handle, std::string_view data) {
    std::lock_guard lock(mutex_);
    count_operation();
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        throw FileError("bad handle");
    }
    inodes_[it->second].data.append(data);
}

void FaultFileLayer::sync(int handle) {
    std::lock_guard lock(mutex_);
    count_operation();
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        throw FileError("bad handle");
    }
    // This saves the content only; the name still needs sync_dir().
    inodes_[it->second].synced = inodes_[it->second].data;
}

void FaultFileLayer::close(int handle) {
    std::lock_guard lock(mutex_);
    // A close always releases the handle, even when it reports an error.
    bool known = handles_.erase(handle) > 0;
    count_operation();
    if (!known) {
        throw FileError("bad handle");
    }
}

void FaultFileLayer::rename(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    count_operation();
    auto it = live_.find(from);
    if (it == live_.end()) {
        throw FileError("cannot replace '" + to + "': No such file or directory");
    }
    std::size_t inode = it->second;
    live_.erase(it);
    // durable_ is untouched, so a crash before sync_dir() brings back the old file under this
    // name, if it was durable, and undoes the rename.
    live_[to] = inode;
    published_[to].push_back(inodes_[inode].data);
}

void FaultFileLayer::sync_dir(const std::string& dir) {
    std::lock_guard lock(mutex_);
    count_operation();
    for (auto it = durable_.begin(); it != durable_.end();) {
        if (parent_dir(it->first) == dir && live_.count(it->first) == 0) {
            it = durable_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [path, inode] : live_) {
        if (parent_dir(path) == dir) {
            // Only the name becomes durable: if the file's data was never synced, it comes back
            // empty after a crash.
            durable_[path] = inode;
        }
    }
}

void FaultFileLayer::remove(const std::string& path) noexcept {
    std::lock_guard lock(mutex_);
    try {
        count_operation();
    } catch (const FileError&) {
        // An injected fault leaves the file in place and cannot escape, as this method is
        // noexcept.
        return;
    }
    live_.erase(path);
}

void FaultFileLayer::make_dirs(const std::string& /*dir*/) {
    std::lock_guard lock(mutex_);
    count_operation();
}

std::optional<std::string> FaultFileLayer::read(const std::string& path) {
    std::lock_guard lock(mutex_);
    count_operation();
    auto it = live_.find(path);
    if (it == live_.end()) {
        return std::nullopt;
    }
    return inodes_[it->second].data;
}

std::vector<std::string> FaultFileLayer::list(const std::string& dir) {
    std::lock_guard lock(mutex_);
    count_operation();
    std::vector<std::string> names;
    const std::string prefix = dir + "/";
    for (const auto& [path, inode] : live_) {
        // Only direct children count: for "d", "d/a" gives "a", while "d/sub/b" has a further
        // slash and is skipped.
        if (path.compare(0, prefix.size(), prefix) == 0 && path.find('/', prefix.size()) == std::string::npos) {
            names.push_back(path.substr(prefix.size()));
        }
    }
    return names;
}

void FaultFileLayer::put(const std::string& path, const std::string& content) {
    std::lock_guard lock(mutex_);
    std::size_t inode = inodes_.size();
    // Data and synced copy start equal, so the file survives a crash at once.
    inodes_.push_back({content, content});
    live_[path] = inode;
    durable_[path] = inode;
}

std::optional<std::string> FaultFileLayer::content(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = live_.find(path);
    if (it == live_.end()) {
        return std::nullopt;
    }
    return inodes_[it->second].data;
}

std::vector<std::string> FaultFileLayer::paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [path, inode] : live_) {
        out.push_back(path);
    }
    return out;
}

std::vector<std::string> FaultFileLayer::published(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = published_.find(path);
    return it == published_.end() ? std::vector<std::string>{} : it->second;
}

void FaultFileLayer::fail_operation(int n) {
    std::lock_guard lock(mutex_);
    // Counted from now: after 3 operations, n = 2 gives 5, so the 4th passes, the 5th throws and
    // the 6th passes again.
    fail_at_ = n > 0 ? operations_ + n : 0;
}

void FaultFileLayer::stop_after(int n) {
    std::lock_guard lock(mutex_);
    // After 3 operations, n = 2 lets the 4th and 5th pass and fails everything from the 6th on.
    // Zero stops at the very next operation; a negative n lifts the stop.
    stop_after_ = n >= 0 ? operations_ + n : -1;
}

void FaultFileLayer::crash() {
    std::lock_guard lock(mutex_);
    live_ = durable_;
    for (Inode& inode : inodes_) {
        inode.data = inode.synced;
    }
    // Old handles now count as bad, and next_handle_ is not reset, so their numbers are not given
    // out again. The published history is kept too.
    handles_.clear();
    operations_ = 0;
    fail_at_ = 0;
    stop_after_ = -1;
}

int FaultFileLayer::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

}  // namespace ombrel::fake
