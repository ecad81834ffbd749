#pragma once
// Sound files in memory for libsndfile's virtual I/O: a reader over bytes the caller keeps, or a
// writer into a buffer that grows. Header-only, so that only the layers that use libsndfile link it.
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace ombrel::sndfile_memory {

struct Closer {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SoundFile = std::unique_ptr<SNDFILE, Closer>;

class MemoryFile {
  public:
    // A writer, empty at first.
    MemoryFile() = default;
    // A reader over `bytes`, which must outlive it; writes fail.
    explicit MemoryFile(std::string_view bytes) : view_(bytes), writable_(false) {}
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // What was written.
    std::string take() { return std::move(written_); }
    std::size_t size() const { return writable_ ? written_.size() : view_.size(); }

    // Opens the file with libsndfile (SFM_READ or SFM_WRITE); null on failure, as sf_open. The
    // memory file must outlive the handle.
    SoundFile open(int mode, SF_INFO* info) {
        SF_VIRTUAL_IO io{length, seek, read, write, tell};
        return SoundFile(sf_open_virtual(&io, mode, info, this));
    }

  private:
    std::string_view bytes() const { return writable_ ? std::string_view(written_) : view_; }

    static sf_count_t length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->size()); }
    static sf_count_t tell(void* user) { return static_cast<MemoryFile*>(user)->pos_; }

    // A writer may seek past its end (a later write fills the gap with zeros); a reader may not.
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        auto* f = static_cast<MemoryFile*>(user);
        const auto size = static_cast<sf_count_t>(f->size());
        const sf_count_t base = whence == SEEK_CUR ? f->pos_ : whence == SEEK_END ? size : 0;
        const sf_count_t target = base + offset;
        if (target < 0 || (!f->writable_ && target > size)) {
            return -1;
        }
        f->pos_ = target;
        return f->pos_;
    }

    static sf_count_t read(void* ptr, sf_count_t count, void* user) {
        auto* f = static_cast<MemoryFile*>(user);
        const std::string_view data = f->bytes();
        const sf_count_t left = static_cast<sf_count_t>(data.size()) - f->pos_;
        const sf_count_t n = std::min(count, left);
        if (n <= 0) {
            return 0;
        }
        std::memcpy(ptr, data.data() + f->pos_, static_cast<std::size_t>(n));
        f->pos_ += n;
        return n;
    }

    static sf_count_t write(const void* ptr, sf_count_t count, void* user) {
        auto* f = static_cast<MemoryFile*>(user);
        if (!f->writable_ || count <= 0) {
            return 0;
        }
        const auto end = static_cast<std::size_t>(f->pos_ + count);
        if (end > f->written_.size()) {
            f->written_.resize(end);
        }
        std::memcpy(f->written_.data() + f->pos_, ptr, static_cast<std::size_t>(count));
        f->pos_ += count;
        return count;
    }

    std::string_view view_;
    std::string written_;
    bool writable_ = true;
    sf_count_t pos_ = 0;
};

}  // namespace ombrel::sndfile_memory
