/*
 * Installs the Whisper and GLiNER models into the models folder from a model hub. A repository is
 * listed at one commit, then its files are fetched one by one into ".incomplete" files, resumed
 * after a cut, checked for size and checksum, and renamed into place. A marker file written last
 * makes a model count as installed. The public calls take a guard that admits one writer per
 * folder across threads and programs, and the "_locked" helpers rely on their caller holding it.
 * While files arrive, a poller thread reports progress from the size of the folder.
 */
#include "ombrel/app/model_downloader.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "ombrel/base/atomic_file.h"
#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/http.h"
#include "ombrel/base/log.h"
#include "ombrel/base/text.h"

namespace fs = std::filesystem;
using Json = ombrel::Json;

namespace ombrel::model_downloader {

namespace {

constexpr int ATTEMPTS_PER_FILE = 4;
// A listing longer than this many pages is not a model repository.
constexpr std::size_t MAX_LISTING_PAGES = 1000;

// ---- The one writer of the models folder ----------------------------------------------------

std::mutex g_writer;

// Holds the process-wide lock and an exclusive lock on <models>/.download.lock.
class WriterGuard {
  public:
    // The mutex is taken first and released last: members are destroyed after the destructor body,
    // so the file lock is already gone when the next thread of this process gets its turn.
    explicit WriterGuard(const std::string& models_dir) : lock_(g_writer) {
        std::error_code ec;
        // An error here is not looked at, because a folder that could not be made shows up as a
        // failed open just below.
        fs::create_directories(models_dir, ec);
        const std::string path = (fs::path(models_dir) / ".download.lock").string();
        // The lock belongs to the open file, and the kernel drops it when the last descriptor
        // closes, so a crash leaves no stale lock. Without O_CLOEXEC a program started meanwhile
        // would inherit the descriptor and could keep the lock alive.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno));
        }
        // The first try does not block, so that the wait can be logged before the blocking call
        // below.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            log::info("Another program is downloading into {} — waiting for it", models_dir);
            while (::flock(fd_, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    // Interrupted waits (EINTR) are repeated; other errors give up. The destructor
                    // does not run for a constructor that throws, so the descriptor is closed
                    // here, and errno is saved first because close may change it.
                    const int err = errno;
                    ::close(fd_);
                    throw std::runtime_error("Cannot lock " + path + ": " + std::strerror(err));
                }
            }
        }
    }
    ~WriterGuard() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    WriterGuard(const WriterGuard&) = delete;
    WriterGuard& operator=(const WriterGuard&) = delete;

  private:
    std::lock_guard<std::mutex> lock_;
    int fd_ = -1;
};

// ---- Hub client -----------------------------------------------------------------------------

http::Client& client() {
    // Built on first use; the language makes that initialisation happen once even when several
    // threads arrive together.
    static http::Client instance;
    return instance;
}

std::string endpoint() {
    const char* e = std::getenv("HF_ENDPOINT");
    std::string url = e != nullptr && *e != '\0' ? e : "https://huggingface.co";
    // Callers append paths that begin with "/", so a trailing slash in the variable would double
    // it and also upset the prefix test in list_snapshot.
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

http::Headers auth_headers() {
    const char* token = std::getenv("HF_TOKEN");
    // An unset and an empty variable are treated alike: no header is sent and the request is
    // anonymous.
    if (token != nullptr && *token != '\0') {
        return {{"Authorization", std::string("Bearer ") + token}};
    }
    return {};
}

// Percent-encodes one path segment (RFC 3986 unreserved characters stay).
std::string encode_segment(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%' + text::hex({&c, 1}, true);
        }
    }
    return out;
}

// Encodes the segments one by one so that the slashes between them survive: "a b/c" becomes
// "a%20b/c".
std::string encode_path(const std::string& path) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        out += encode_segment(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) {
            return out;
        }
        out += '/';
        start = slash + 1;
    }
}

http::Response hub_get(const std::string& url) {
    http::Request req;
    req.url = url;
    req.headers = auth_headers();
    req.connect_timeout_s = 30;
    req.read_timeout_s = 60;
    req.follow_redirects = true;
    http::Response resp = client().send(req);
    // Redirects are followed, so the status is that of the final reply. Anything but 200 throws,
    // and callers can take the body as the answer.
    if (resp.status != 200) {
        throw std::runtime_error("Model hub answered HTTP " + std::to_string(resp.status) + " for " + url);
    }
    return resp;
}

struct RemoteFile {
    std::string path;
    // The listed size is both the limit for the transfer and the exact length the finished file
    // must have.
    std::uint64_t size = 0;
    std::string sha256;  // empty when the hub gives none (small files kept in git)
};

struct Snapshot {
    // Listing and downloads both name this commit, so a push to the main branch in between can't
    // mix files of two revisions.
    std::string commit;
    std::vector<RemoteFile> files;
};

// A repository path we are willing to write below the destination: relative, no "." or ".."
// segment, no empty segment, no NUL or backslash.
bool safe_relative_path(const std::string& p) {
    if (p.empty() || p.front() == '/' || p.find('\\') != std::string::npos || p.find('\0') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = p.find('/', start);
        std::string seg = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Examples: "a//b" and "a/" fail for an empty segment and "a/../b" for "..", while "..a/b"
        // passes because only whole segments are compared.
        if (seg.empty() || seg == "." || seg == "..") {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
        start = slash + 1;
    }
}

// The next page of a paginated listing, from a `Link: <url>; rel="next"` header.
std::optional<std::string> next_link(const http::Response& resp) {
    auto link = resp.header("Link");
    if (!link) {
        return std::nullopt;
    }
    const std::string& v = *link;
    std::size_t pos = 0;
    while (pos < v.size()) {
        // With `<A>; rel="prev", <B>; rel="next"` the first round reads the parameters after A,
        // finds no match and moves past the comma; the second returns B. The comma is looked for
        // only after ">", so commas inside a URL do no harm.
        std::size_t lt = v.find('<', pos);
        std::size_t gt = v.find('>', lt);
        if (lt == std::string::npos || gt == std::string::npos) {
            break;
        }
        std::size_t end = v.find(',', gt);
        std::string params = v.substr(gt + 1, end == std::string::npos ? std::string::npos : end - gt - 1);
        if (params.find("rel=\"next\"") != std::string::npos) {
            return v.substr(lt + 1, gt - lt - 1);
        }
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

Snapshot list_snapshot(const std::string& repo) {
    const std::string base = endpoint();
    Snapshot snap;
    // The branch name is resolved to a commit once, and the listing below asks for that commit.
    Json info = hub_get(base + "/api/models/" + repo + "/revision/main").json();
    if (!info.is_object() || !info.contains("sha") || !info["sha"].is_string() ||
        info["sha"].get<std::string>().empty()) {
        throw std::runtime_error("Model hub gave no revision for " + repo);
    }
    snap.commit = info["sha"].get<std::string>();
    std::optional<std::string> url = base + "/api/models/" + repo + "/tree/" + snap.commit + "?recursive=true";
    std::set<std::string> pages;
    while (url) {
        // Pages are fetched only from the hub itself (the token goes nowhere else).
        if (url->rfind(base + "/", 0) != 0) {
            throw std::runtime_error("Model hub listing of " + repo + " points outside the hub");
        }
        // A next link back to a page already read would be followed for ever.
        if (!pages.insert(*url).second) {
            throw std::runtime_error("Model hub listing of " + repo + " repeats a page");
        }
        if (pages.size() > MAX_LISTING_PAGES) {
            throw std::runtime_error("Model hub listing of " + repo + " has more than " +
                                     std::to_string(MAX_LISTING_PAGES) + " pages");
        }
        http::Response resp = hub_get(*url);
        Json items = resp.json();
        if (!items.is_array()) {
            throw std::runtime_error("Model hub listing of " + repo + " is not a list");
        }
        for (const Json& item : items) {
            // Entries that are not files, such as directories, are skipped; folders are made from
            // the file paths when a file is fetched.
            if (!item.is_object() || item.value("type", "") != "file") {
                continue;
            }
            RemoteFile f;
            f.path = item.value("path", "");
            // One bad path fails the whole listing, before anything of this repository is written.
            if (!safe_relative_path(f.path)) {
                throw std::runtime_error("Model hub listing of " + repo + " holds an unsafe path: " + f.path);
            }
            if (item.contains("size") && item["size"].is_number_unsigned()) {
                f.size = item["size"].get<std::uint64_t>();
            }
            if (item.contains("lfs") && item["lfs"].is_object()) {
                const Json& lfs = item["lfs"];
                if (lfs.contains("oid") && lfs["oid"].is_string()) {
                    f.sha256 = lfs["oid"].get<std::string>();
                    // The digest is later compared as bare hex text, so an algorithm prefix has to
                    // go; "sha256:" is 7 characters long.
                    if (f.sha256.rfind("sha256:", 0) == 0) {
                        f.sha256 = f.sha256.substr(7);
                    }
                }
                // When the entry has a size of its own for the stored object, it replaces the one
                // read above.
                if (lfs.contains("size") && lfs["size"].is_number_unsigned()) {
                    f.size = lfs["size"].get<std::uint64_t>();
                }
            }
            snap.files.push_back(std::move(f));
        }
        url = next_link(resp);
    }
    return snap;
}

// ---- Files ----------------------------------------------------------------------------------

std::string sha256_of_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("Cannot read " + path + ": " + std::strerror(errno));
    }
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    std::vector<unsigned char> buf(1 << 20);
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            ::close(fd);
            throw std::runtime_error("Cannot read " + path + ": " + std::strerror(err));
        }
        if (n == 0) {
            break;
        }
        crypto_hash_sha256_update(&st, buf.data(), static_cast<unsigned long long>(n));
    }
    ::close(fd);
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, out);
    return text::hex(out);
}

void truncate_to(const std::string& path, std::uint64_t size) {
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
        errno = 0;  // the size check after the download catches what is left
    }
}

// A missing file, an empty one and something that is not a regular file all give 0, so a download
// with no partial file simply starts at offset 0.
std::uint64_t file_size_or_zero(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Appends the reply body to an open file, remembering a write failure (disk full ...). Stops
// the transfer at `limit` bytes: a body longer than the listing announced is not the file.
struct FileSink {
    int fd;
    std::uint64_t limit;
    std::uint64_t written = 0;
    int error = 0;
    bool overflow = false;
    bool operator()(std::string_view chunk) {
        // `written` never passes `limit`, so the subtraction can't wrap. With limit 100 and 90
        // written, a chunk of 15 is cut to 10, those are written, and the false returned below
        // stops the transfer; a chunk of exactly 10 is accepted.
        if (chunk.size() > limit - written) {
            chunk = chunk.substr(0, static_cast<std::size_t>(limit - written));
            overflow = true;
        }
        const char* p = chunk.data();
        std::size_t left = chunk.size();
        // write() may take only part of the data, so the loop goes on from where it stopped. The
        // count grows with each part and stays right even if a later one fails.
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = errno;
                return false;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
            written += static_cast<std::uint64_t>(n);
        }
        return !overflow;
    }
};

// One request for the rest of `partial` (from `offset`). True when the file is whole.
bool fetch_once(const std::string& url, const std::string& partial, std::uint64_t offset, std::uint64_t size) {
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("Cannot write " + partial + ": " + std::strerror(errno));
    }
    // Drops anything past the offset; a device that cannot be truncated fails at the write.
    if (::ftruncate(fd, static_cast<off_t>(offset)) != 0 || ::lseek(fd, 0, SEEK_END) < 0) {
        errno = 0;
    }
    // No reply may be longer than the whole file (a 200 that ignored the range is exactly that).
    auto sink = std::make_shared<FileSink>(FileSink{fd, size});
    http::Request req;
    req.url = url;
    req.headers = auth_headers();
    if (offset > 0) {
        // An open range: with 400 bytes on disk the header is "bytes=400-", which asks for byte
        // 400 to the end.
        req.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
    }
    req.connect_timeout_s = 30;
    req.read_timeout_s = 60;
    req.follow_redirects = true;
    req.sink = [sink](std::string_view chunk) { return (*sink)(chunk); };
    http::Response resp;
    std::exception_ptr failure;
    try {
        resp = client().send(req);
    } catch (...) {
        // The exception is held back so that the file is synced and closed first, and so that a
        // write error or an overlong body is reported as the cause, however the client ends a
        // transfer the sink stopped.
        failure = std::current_exception();
    }
    // Forces the data to disk before the file can be renamed and the model marked, so that a power
    // cut does not leave a marked model with missing contents. The error is raised only after the
    // status checks.
    int sync_error = ::fsync(fd) == 0 ? 0 : errno;
    if (sync_error == EINVAL || sync_error == EROFS) {
        sync_error = 0;  // a device without fsync (tests write to /dev/full)
    }
    ::close(fd);
    if (sink->error != 0) {
        throw std::runtime_error("Cannot write " + partial + ": " + std::strerror(sink->error));
    }
    if (sink->overflow) {
        // Not retried: the same reply would come again.
        ::unlink(partial.c_str());
        throw std::runtime_error("Model hub sent more than the announced " + std::to_string(size) + " bytes for " +
                                 url);
    }
    if (failure) {
        // Rethrown with its own type, which fetch_file needs to recognise an http::Error and
        // retry. The bytes received so far stay in the partial file for that.
        std::rethrow_exception(failure);
    }
    const bool resumed = resp.status == 206;
    if (resp.status != 200 && !resumed) {
        // Whatever arrived was an error page, not the file.
        truncate_to(partial, offset);
        throw std::runtime_error("Model hub answered HTTP " + std::to_string(resp.status) + " for " + url);
    }
    if (resumed) {
        auto range = resp.header("Content-Range");
        // The body has already been appended at `offset`, so the reply must start exactly there:
        // for offset 400 the header has to begin with "bytes 400-". Otherwise the file is emptied
        // and the false makes the caller start over.
        if (!range || range->rfind("bytes " + std::to_string(offset) + "-", 0) != 0) {
            truncate_to(partial, 0);
            return false;
        }
    } else if (offset > 0) {
        // The server ignored the range and sent the whole file after the part we had.
        truncate_to(partial, 0);
        return false;
    }
    if (sync_error != 0) {
        throw std::runtime_error("Cannot write " + partial + ": " + std::strerror(sync_error));
    }
    // False means a short body without an error; what arrived is kept and the next attempt asks
    // for the rest. More than `size` also counts as whole here, and the exact test follows in
    // fetch_file.
    return file_size_or_zero(partial) >= size;
}

// Downloads one file of the snapshot into `dest` unless it is there whole already.
void fetch_file(const std::string& repo, const std::string& commit, const RemoteFile& f, const fs::path& dest) {
    // Joining with an absolute path would drop `dest` altogether; safe_relative_path refused those
    // while the listing was read.
    const fs::path target = dest / f.path;
    const std::string final_path = target.string();
    // The size is compared first because it is cheap; the file is read and hashed only when the
    // size already fits.
    if (fs::is_regular_file(target) && file_size_or_zero(final_path) == f.size) {
        // Only an unfinished install gets here (a finished one is not fetched again): what an
        // earlier run left must pass the same checksum as a fresh download.
        if (f.sha256.empty() || sha256_of_file(final_path) == f.sha256) {
            return;
        }
        log::warning("{} fails its checksum — downloading it again", f.path);
        ::unlink(final_path.c_str());
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // The partial file lies beside its target, so the final rename stays within one folder, and a
    // later run finds it under the same name and resumes.
    const std::string partial = final_path + ".incomplete";
    const std::string url = endpoint() + "/" + repo + "/resolve/" + commit + "/" + encode_path(f.path);
    std::string last_error;
    bool whole = false;
    // Attempts share the partial file: if the first of 1000 bytes breaks off at 400, the second
    // asks only for the remaining 600. A reply that ignored the range uses up an attempt too.
    for (int attempt = 0; attempt < ATTEMPTS_PER_FILE && !whole; ++attempt) {
        std::uint64_t have = file_size_or_zero(partial);
        // More bytes than the file should have can't be a beginning of it, so nothing is kept.
        if (have > f.size) {
            truncate_to(partial, 0);
            have = 0;
        }
        // All bytes may be there from an earlier run that stopped before the rename; asking for a
        // range that starts at the end would bring nothing. An empty file is left out, because its
        // request is what creates the partial file the rename needs.
        if (have == f.size && f.size > 0) {
            whole = true;
            break;
        }
        try {
            whole = fetch_once(url, partial, have, f.size);
        } catch (const http::Error& e) {
            // A cut connection or a stalled transfer: try again from where it stopped.
            last_error = e.what();
            log::warning("Download of {} interrupted ({}) — resuming", f.path, last_error);
        }
    }
    if (!whole) {
        throw std::runtime_error("Download of " + repo + "/" + f.path +
                                 " failed: " + (last_error.empty() ? "the file did not arrive whole" : last_error));
    }
    // Catches a resumed reply that was too long: the sink limits one reply to the full size, so 60
    // bytes on disk plus 60 more pass its limit of 100 but give 120 here. The file is deleted,
    // since resuming it could not mend it.
    const std::uint64_t got = file_size_or_zero(partial);
    if (got != f.size) {
        ::unlink(partial.c_str());
        throw std::runtime_error("Download of " + repo + "/" + f.path + " has " + std::to_string(got) +
                                 " bytes instead of " + std::to_string(f.size));
    }
    if (!f.sha256.empty()) {
        // Hashes the whole file, not just the last reply, so parts joined from several attempts or
        // runs are checked together. Deleting a mismatch makes the next run start clean.
        const std::string actual = sha256_of_file(partial);
        if (actual != f.sha256) {
            ::unlink(partial.c_str());
            throw std::runtime_error("Download of " + repo + "/" + f.path + " is damaged: sha256 " + actual +
                                     " instead of " + f.sha256);
        }
    }
    // Within one folder the rename replaces the name in one step, so the final name never shows a
    // half-written file.
    fs::rename(partial, target, ec);
    if (ec) {
        throw std::runtime_error("Cannot rename " + partial + ": " + ec.message());
    }
}

bool is_weight_name(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    auto ends = [&name](const std::string& s) {
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    return name == "model.bin" || ends(".safetensors") || ends(".bin");
}

// Fetches the files of `repo` that `keep` accepts into `dest`; the files whose presence marks
// the model as installed (weights) come last, so a cut download never looks complete.
void fetch_snapshot(const std::string& repo, const fs::path& dest,
                    const std::function<bool(const Snapshot&, const RemoteFile&)>& keep) {
    Snapshot snap = list_snapshot(repo);
    std::vector<RemoteFile> files;
    for (const auto& f : snap.files) {
        // `keep` also sees the whole snapshot, so it can decide on one file by whether another
        // exists.
        if (keep(snap, f)) {
            files.push_back(f);
        }
    }
    // Files for which the test is true move to the front and keep their order: model.bin,
    // config.json, vocab.txt becomes config.json, vocab.txt, model.bin.
    std::stable_partition(files.begin(), files.end(), [](const RemoteFile& f) { return !is_weight_name(f.path); });
    log::info("Downloading {} ({} files, revision {})", repo, files.size(), snap.commit.substr(0, 12));
    for (const auto& f : files) {
        fetch_file(repo, snap.commit, f, dest);
    }
}

// COMPLETE_MARKER is written last; until then the model is not installed, whatever files the
// folder holds.
void unmark_complete(const fs::path& folder) {
    std::error_code ec;
    fs::remove(folder / COMPLETE_MARKER, ec);
}

void mark_complete(const fs::path& folder, const std::string& what) {
    // Written atomically, so the marker is either absent or complete.
    write_file_atomic((folder / COMPLETE_MARKER).string(), what + "\n");
}

bool marked_complete(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / COMPLETE_MARKER, ec);
}

// Rounds to the nearest whole number; in the default rounding mode halves go to the even one, so
// 2.5 gives "2" and 3.5 gives "4".
std::string whole_mb(double mb) {
    return std::to_string(static_cast<long long>(std::nearbyint(mb)));
}

// Reports the folder's growth once a second from its own thread while it lives (only when a
// callback was given); the thread is told to stop and never waited for.
class Poller {
  public:
    Poller(const std::string& name, const std::string& stage, const std::string& folder, int expected_mb,
           const ProgressCallback& cb) {
        if (!cb) {
            return;
        }
        stop_ = std::make_shared<std::atomic<bool>>(false);
        // The thread holds its own copies of the flag, the texts and the callback, because it may
        // still run after the Poller is gone. One last report can therefore arrive after the
        // destructor, and the callback must bear that.
        start_daemon_thread(name, [stop = stop_, stage, folder, expected_mb, cb] {
            while (!stop->load()) {
                const double mb = _dir_size_mb(folder);
                // With 145 MB expected, 72.5 MB gives 0.5. Anything near or above the estimate
                // stays at 0.99, because 1.0 is left to the report that follows a finished
                // install.
                const double fraction = std::min(0.99, mb / expected_mb);
                try {
                    cb(stage, fraction, whole_mb(mb) + " MB of ~" + std::to_string(expected_mb) + " MB");
                } catch (const std::exception& e) {
                    log::warning("Download progress report failed: {}", e.what());
                }
                // The second is slept in ten steps of 100 ms, so the thread notices the stop soon
                // instead of up to a second late.
                for (int i = 0; i < 10 && !stop->load(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });
    }
    ~Poller() {
        if (stop_) {
            stop_->store(true);
        }
    }
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

  private:
    std::shared_ptr<std::atomic<bool>> stop_;
};

const WhisperModel& whisper_model(const std::string& size_name) {
    for (const auto& m : WHISPER_MODELS()) {
        if (m.size_name == size_name) {
            return m;
        }
    }
    // An unknown name throws before any folder is made, since the callers look the model up first.
    throw std::invalid_argument("Unknown Whisper size: " + size_name);
}

// Needs the WriterGuard held by the caller.
std::string download_whisper_locked(const std::string& models_dir, const WhisperModel& m, const ProgressCallback& cb) {
    const fs::path folder = fs::path(models_dir) / "whisper" / m.size_name;
    fs::create_directories(folder);
    if (cb) {
        cb("whisper-start", std::nullopt,
           "Downloading Whisper " + m.size_name + " (~" + std::to_string(m.expected_mb) + " MB)…");
    }
    // From here until mark_complete the model counts as not installed. If the download throws, the
    // marker stays away and the next ensure_all takes it up again.
    unmark_complete(folder);
    {
        // The inner block ends the poller's life before the model is marked and the final report
        // is sent.
        Poller poller("whisper-poll", "whisper-progress", folder.string(), m.expected_mb, cb);
        fetch_snapshot(m.repo, folder, [](const Snapshot&, const RemoteFile&) { return true; });
    }
    mark_complete(folder, m.repo);
    if (cb) {
        cb("whisper-done", 1.0, "Whisper " + m.size_name + " ready");
    }
    return folder.string();
}

// Needs the WriterGuard too. Two repositories go into one folder under a single marker, so a
// failure in either leaves the model uninstalled.
std::string download_gliner_locked(const std::string& models_dir, const ProgressCallback& cb) {
    const fs::path folder = fs::path(models_dir) / "gliner";
    fs::create_directories(folder);
    if (cb) {
        cb("gliner-start", std::nullopt, "Downloading GLiNER multilingual (~830 MB)…");
    }
    unmark_complete(folder);
    {
        Poller poller("gliner-poll", "gliner-progress", folder.string(), GLINER_EXPECTED_MB, cb);
        // The backbone's tokenizer and configuration first (the engine reads them from this folder;
        // its weights are not needed), then the GLiNER repository. pytorch_model.bin is skipped when
        // the repository also has model.safetensors: the engine reads the latter, and the two hold
        // the same weights.
        fetch_snapshot(GLINER_BACKBONE_HF_ID, folder, [](const Snapshot&, const RemoteFile& f) {
            return f.path == "spm.model" || f.path == "tokenizer_config.json" || f.path == "config.json";
        });
        fetch_snapshot(GLINER_HF_ID, folder, [](const Snapshot& snap, const RemoteFile& f) {
            if (f.path == "pytorch_model.bin") {
                for (const auto& other : snap.files) {
                    if (other.path == "model.safetensors") {
                        return false;
                    }
                }
            }
            return true;
        });
    }
    mark_complete(folder, std::string(GLINER_BACKBONE_HF_ID) + "\n" + GLINER_HF_ID);
    if (cb) {
        cb("gliner-done", 1.0, "GLiNER ready");
    }
    return folder.string();
}

}  // namespace

const std::vector<WhisperModel>& WHISPER_MODELS() {
    // `expected_mb` serves only the progress reports; the real sizes come from the listing. The
    // vector lives as long as the program, so the references whisper_model returns stay valid.
    static const std::vector<WhisperModel> models = {
        {"base", "Systran/faster-whisper-base", 145},          {"base.en", "Systran/faster-whisper-base.en", 145},
        {"small.en", "Systran/faster-whisper-small.en", 484},  {"medium.en", "Systran/faster-whisper-medium.en", 1500},
        {"large-v3", "Systran/faster-whisper-large-v3", 3000},
    };
    return models;
}

bool is_whisper_present(const std::string& models_dir, const std::string& size_name) {
    const fs::path folder = fs::path(models_dir) / "whisper" / size_name;
    std::error_code ec;
    // Both are needed: weights without the marker are an unfinished install, and a marker without
    // weights is a folder someone emptied.
    return marked_complete(folder) && fs::is_regular_file(folder / "model.bin", ec);
}

bool is_gliner_present(const std::string& models_dir) {
    const fs::path folder = fs::path(models_dir) / "gliner";
    std::error_code ec;
    if (!marked_complete(folder)) {
        return false;
    }
    // Looks for weights at any depth and under any name with one of the two endings. An error
    // while walking ends the loop, and the model then counts as absent.
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto ends = [&name](const std::string& s) {
            return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
        };
        std::error_code fec;
        if ((ends(".safetensors") || ends(".bin")) && it->is_regular_file(fec)) {
            return true;
        }
    }
    return false;
}

// Partial files are counted too, which is what makes the progress grow. A missing folder gives 0,
// and a file that vanishes during the walk, as in a rename, is left out of the sum.
double _dir_size_mb(const std::string& path) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code fec;
        if (it->is_regular_file(fec)) {
            const std::uintmax_t size = it->file_size(fec);
            if (!fec) {
                total += size;
            }
        }
    }
    return static_cast<double>(total) / 1048576.0;
}

std::string download_whisper(const std::string& models_dir, const std::string& size_name,
                             ProgressCallback progress_cb) {
    // Looked up before the guard, so a wrong name fails at once instead of after waiting for
    // another download.
    const WhisperModel& m = whisper_model(size_name);
    WriterGuard guard(models_dir);
    return download_whisper_locked(models_dir, m, progress_cb);
}

std::string download_gliner(const std::string& models_dir, ProgressCallback progress_cb) {
    WriterGuard guard(models_dir);
    return download_gliner_locked(models_dir, progress_cb);
}

void ensure_all(const std::string& models_dir, const std::string& whisper_size, ProgressCallback progress_cb) {
    const WhisperModel& m = whisper_model(whisper_size);
    // Waiting here for another download to finish, then finding the models present, is the
    // point of testing presence under the guard.
    WriterGuard guard(models_dir);
    if (!is_whisper_present(models_dir, whisper_size)) {
        // Calls the "_locked" helper because the guard is already held; download_whisper would try
        // to take the same non-recursive mutex again.
        download_whisper_locked(models_dir, m, progress_cb);
    } else if (progress_cb) {
        progress_cb("whisper-skip", 1.0, "Whisper " + whisper_size + " already installed");
    }
    // Tested on its own, after Whisper is installed: if GLiNER fails, a later call skips Whisper
    // and fetches only what is still absent.
    if (!is_gliner_present(models_dir)) {
        download_gliner_locked(models_dir, progress_cb);
    } else if (progress_cb) {
        progress_cb("gliner-skip", 1.0, "GLiNER already installed");
    }
}

}  // namespace ombrel::model_downloader
