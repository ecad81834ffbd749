/*
 * Encrypts secret strings with libsodium's secretbox under a random key kept in its own file, and
 * opens them again. Both ways go through load_key with the sealer's mutex held: seal lets it
 * create a key or replace a damaged one, while unseal never does. A loaded key stays in memory for
 * later calls. Failing to get a key makes seal throw, whereas unseal answers nullopt for whatever
 * it cannot open. secrets::sealer picks the platform's sealer when one is installed, and otherwise
 * a shared SodiumSealer for the current key path.
 */
#include "ombrel/settings/secrets.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "ombrel/base/atomic_file.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/platform/platform.h"

namespace ombrel {

namespace {

constexpr std::string_view kPrefix = "sealed:v1:";

std::string to_base64(const unsigned char* data, std::size_t len) {
    // The length libsodium reports includes the closing NUL: 3 bytes need 4 characters and so give
    // 5. The resize below drops it.
    std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<std::vector<unsigned char>> from_base64(const std::string& text) {
    // Decoded data is never longer than its base64 text, so this size is enough. With no
    // characters to ignore and no end pointer given, blanks or trailing junk make the decoding
    // fail instead of being skipped.
    std::vector<unsigned char> out(text.size());
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// A key that others can read protects nothing: it is narrowed to its owner.
void tighten_permissions(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) {
        return;
    }
    if (::chmod(path.c_str(), 0600) == 0) {
        log::warning("The secret key file {} could be read by other users; it is now readable by you only (0600)",
                     path);
    } else {
        log::warning("The secret key file {} can be read by other users and its permissions cannot be changed ({})",
                     path, std::strerror(errno));
    }
}

}  // namespace

SodiumSealer::SodiumSealer(std::string key_path, FileLayer& files) : key_path_(std::move(key_path)), files_(files) {
    // libsodium returns 1 when it was already initialised, so only a negative value is a failure.
    if (sodium_init() < 0) {
        log::error("libsodium failed to initialise");
    }
}

// At most one notice per sealer, whichever problem comes first, since load_key runs again for
// every secret while the key is unavailable.
void SodiumSealer::tell_user(const std::string& message) {
    if (told_user_) {
        return;
    }
    told_user_ = true;
    if (auto notifier = platform::current().notifier) {
        notifier->notify(secrets::KEY_NOTICE_TITLE, message);
    }
}

// The caller must hold mutex_, which guards key_ and the two "already reported" flags. Failures
// are not remembered, so each call tries the file again until a key of the right size is loaded.
bool SodiumSealer::load_key(bool create) {
    if (key_.size() == crypto_secretbox_KEYBYTES) {
        return true;
    }
    std::optional<std::string> existing;
    try {
        existing = files_.read(key_path_);
    } catch (const FileError& e) {
        if (!reported_unreadable_) {
            reported_unreadable_ = true;
            log::error("Cannot read the secret key file {} ({}); saved API keys cannot be used until it is readable",
                       key_path_, e.what());
        }
        tell_user(
            fmt::format("Ombrel cannot read its secret key file {} ({}). Make it readable by you only "
                        "(chmod 600), then restart Ombrel; until then your saved API keys cannot be used.",
                        key_path_, e.what()));
        return false;
    }
    if (existing && existing->size() == crypto_secretbox_KEYBYTES) {
        tighten_permissions(key_path_);
        key_ = *existing;
        return true;
    }
    if (existing) {
        // A key of the wrong size can never open or seal anything: without this, every later
        // secret save would fail. Its bytes are kept beside it, and a new key is made.
        const std::string damaged_notice = fmt::format(
            "Ombrel's secret key file {} is damaged, so the API keys saved with it cannot be read. Enter your API "
            "keys again in Settings; a new key file is made when you save them.",
            key_path_);
        // Opening a secret must not change the key file; the replacement waits until something is
        // sealed.
        if (!create) {
            tell_user(damaged_notice);
            return false;
        }
        const std::string aside = key_path_ + ".damaged";
        try {
            // The file has to be gone before the O_EXCL open below, which fails when the path
            // exists.
            files_.rename(key_path_, aside);
        } catch (const FileError& e) {
            if (!reported_unreadable_) {
                reported_unreadable_ = true;
                log::error(
                    "The secret key file {} is damaged and cannot be moved aside ({}); remove it so that a "
                    "new key can be made, then enter your API keys again",
                    key_path_, e.what());
            }
            tell_user(
                fmt::format("Ombrel's secret key file {} is damaged and cannot be replaced ({}). Remove it, "
                            "then enter your API keys again in Settings.",
                            key_path_, e.what()));
            return false;
        }
        log::error(
            "The secret key file {} was damaged ({} bytes instead of {}); it was moved to {} and a new key "
            "is made. API keys saved before cannot be read: enter them again in Settings.",
            key_path_, existing->size(), crypto_secretbox_KEYBYTES, aside);
        tell_user(damaged_notice);
    }
    if (!create) {
        return false;
    }
    std::string fresh(crypto_secretbox_KEYBYTES, '\0');
    randombytes_buf(fresh.data(), fresh.size());
    // O_EXCL: when two processes race, one key wins and the other reads it back.
    int fd = ::open(key_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Only a key of full size is accepted, so a file the other process has not finished
        // writing is not taken for its key.
        if (auto again = read_file(files_, key_path_); again && again->size() == crypto_secretbox_KEYBYTES) {
            key_ = *again;
            return true;
        }
        log::warning("Cannot create the secret key file {}", key_path_);
        return false;
    }
    // A short write counts as failure. fsync comes before the key is used, because a secret sealed
    // with a key that never reached the disk could not be opened after a restart.
    bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // A partial file left behind would be taken for a damaged key on the next call.
    if (!ok) {
        ::unlink(key_path_.c_str());
        return false;
    }
    key_ = fresh;
    return true;
}

bool SodiumSealer::is_sealed(const std::string& value) const {
    return value.rfind(kPrefix, 0) == 0;
}

// An empty value stays empty and creates no key. The result is the prefix and the base64 of nonce,
// authentication tag and ciphertext: 5 bytes of text make 24 + 16 + 5 = 45 bytes, 60 base64
// characters and 70 with the prefix. A sealed value passed in would be sealed a second time, so
// test is_sealed before calling.
std::string SodiumSealer::seal(const std::string& plain) {
    if (plain.empty()) {
        return plain;
    }
    std::lock_guard lock(mutex_);
    if (!load_key(true)) {
        throw std::runtime_error("no key to seal secrets with");
    }
    std::vector<unsigned char> buf(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    // A new random nonce for each call, as secretbox must not reuse one with the same key. It need
    // not be secret and is stored in front because opening needs it.
    randombytes_buf(buf.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(buf.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), buf.data(),
                          reinterpret_cast<const unsigned char*>(key_.data()));
    return std::string(kPrefix) + to_base64(buf.data(), buf.size());
}

std::optional<std::string> SodiumSealer::unseal(const std::string& sealed) {
    if (!is_sealed(sealed)) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (!load_key(false)) {
        return std::nullopt;
    }
    auto bin = from_base64(sealed.substr(kPrefix.size()));
    // Without this check the unsigned subtraction below would wrap round to a huge size. Exactly
    // 40 bytes is allowed and opens to an empty text.
    if (!bin || bin->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::nullopt;
    }
    std::string plain(bin->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    // The tag is verified as part of opening, so another key or a single changed byte ends in
    // nullopt, not in garbled text.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   bin->data() + crypto_secretbox_NONCEBYTES, bin->size() - crypto_secretbox_NONCEBYTES,
                                   bin->data(), reinterpret_cast<const unsigned char*>(key_.data())) != 0) {
        return std::nullopt;
    }
    return plain;
}

namespace secrets {

namespace {
std::mutex g_mutex;
// One sealer per key path, kept for the life of the process so references stay valid.
std::map<std::string, std::unique_ptr<SodiumSealer>> g_defaults;
}  // namespace

// The path is looked up on each call, so a changed path gets its own sealer while earlier
// references keep working. g_mutex covers only the map; each sealer locks itself.
platform::Sealer& sealer() {
    if (auto& installed = platform::current().sealer) {
        return *installed;
    }
    std::lock_guard lock(g_mutex);
    std::string path = paths::get_seal_key_path();
    auto& slot = g_defaults[path];
    if (!slot) {
        slot = std::make_unique<SodiumSealer>(path);
    }
    return *slot;
}

}  // namespace secrets
}  // namespace ombrel
