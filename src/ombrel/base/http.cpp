/*
 * Sends HTTP requests through libcurl, which is opened at run time and reached through a table of
 * function pointers. A send borrows an easy handle from the client's pool, loads the shared
 * cookies into it, runs the transfer on the calling thread and gives the handle back however it
 * ends. Meanwhile callbacks collect headers and body in a Transfer and note there why they stopped
 * it. From curl's result code and those notes, send returns a Response or throws the matching
 * exception. An HTTP error status is still a Response, and raise_for_status is the separate step
 * that rejects it.
 */
#include "ombrel/base/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace ombrel::http {
namespace {

// libcurl is loaded by the first client rather than at exec: with the TLS, Kerberos, LDAP and
// SSH libraries it needs it is about a third of what the program maps, and its global set-up
// initialises OpenSSL, while a tray that sends nothing needs none of it.
struct Curl {
    // decltype takes only the function's type from curl's header and does not refer to the symbol,
    // so the program can start without libcurl.
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_share_init) share_init = nullptr;
    decltype(&::curl_share_setopt) share_setopt = nullptr;
    decltype(&::curl_share_cleanup) share_cleanup = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_mime_init) mime_init = nullptr;
    decltype(&::curl_mime_addpart) mime_addpart = nullptr;
    decltype(&::curl_mime_name) mime_name = nullptr;
    decltype(&::curl_mime_data) mime_data = nullptr;
    decltype(&::curl_mime_filename) mime_filename = nullptr;
    decltype(&::curl_mime_type) mime_type = nullptr;
    decltype(&::curl_mime_free) mime_free = nullptr;
};

template <class Fn>
void bind(void* library, Fn& fn, const char* name) {
    // A missing symbol fails the whole load here, so code holding the table never has to test a
    // pointer for null.
    fn = reinterpret_cast<Fn>(::dlsym(library, name));
    if (fn == nullptr) {
        throw Error(fmt::format("HTTP client could not load libcurl ({} lacks {})", OMBREL_CURL_SONAME, name));
    }
}

Curl load_curl() {
    // Never closed: curl keeps threads and global state once initialised.
    void* library = ::dlopen(OMBREL_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        throw Error(fmt::format("HTTP client could not load libcurl ({})", why != nullptr ? why : OMBREL_CURL_SONAME));
    }
    Curl c;
    bind(library, c.global_init, "curl_global_init");
    bind(library, c.share_init, "curl_share_init");
    bind(library, c.share_setopt, "curl_share_setopt");
    bind(library, c.share_cleanup, "curl_share_cleanup");
    bind(library, c.easy_init, "curl_easy_init");
    bind(library, c.easy_setopt, "curl_easy_setopt");
    bind(library, c.easy_getinfo, "curl_easy_getinfo");
    bind(library, c.easy_perform, "curl_easy_perform");
    bind(library, c.easy_reset, "curl_easy_reset");
    bind(library, c.easy_cleanup, "curl_easy_cleanup");
    bind(library, c.easy_strerror, "curl_easy_strerror");
    bind(library, c.slist_append, "curl_slist_append");
    bind(library, c.slist_free_all, "curl_slist_free_all");
    bind(library, c.mime_init, "curl_mime_init");
    bind(library, c.mime_addpart, "curl_mime_addpart");
    bind(library, c.mime_name, "curl_mime_name");
    bind(library, c.mime_data, "curl_mime_data");
    bind(library, c.mime_filename, "curl_mime_filename");
    bind(library, c.mime_type, "curl_mime_type");
    bind(library, c.mime_free, "curl_mime_free");
    // Runs inside the guarded initialisation in curl(), so global set-up is done before any thread
    // can obtain the table and create a handle.
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        throw Error("HTTP client could not initialise libcurl");
    }
    return c;
}

// Loaded and initialised once, by whichever thread asks first (a failed load is tried again).
const Curl& curl() {
    static const Curl loaded = load_curl();
    return loaded;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A cookie line of curl's Netscape format is keyed by domain, path and name.
std::string cookie_key(const std::string& line) {
    // The seven fields are domain, subdomain flag, path, secure flag, expiry, name and value.
    // Fields 0, 2 and 5 make the key, so a new value or expiry replaces the old cookie. A line
    // with fewer fields leaves the rest empty.
    std::array<std::string, 7> field;
    std::size_t start = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        std::size_t tab = line.find('\t', start);
        field[i] = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        if (tab == std::string::npos) {
            break;
        }
        start = tab + 1;
    }
    return field[0] + '\t' + field[2] + '\t' + field[5];
}

std::vector<std::string> cookie_lines(CURL* easy) {
    std::vector<std::string> lines;
    // curl builds this list for the caller, who must free it, so the lines are copied out first.
    curl_slist* list = nullptr;
    if (curl().easy_getinfo(easy, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
        for (curl_slist* it = list; it != nullptr; it = it->next) {
            lines.emplace_back(it->data);
        }
        curl().slist_free_all(list);
    }
    return lines;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl().mime_free(mime); }
};

using SteadyClock = std::chrono::steady_clock;

// The state of one send, handed to curl's callbacks as their user pointer. A callback can only
// tell curl to stop, so the flags keep the reason for send to read afterwards.
struct Transfer {
    CURL* easy = nullptr;
    const Request* request = nullptr;
    Response response;
    bool too_large = false;
    bool stopped_by_caller = false;
    bool read_timed_out = false;
    // The read time-out: bytes moved so far and when that count last changed, from the moment
    // the connection is ready.
    bool connected = false;
    // No real count equals -1, so the first check after connecting sees a change and starts the
    // idle time there.
    curl_off_t moved = -1;
    SteadyClock::time_point last_activity{};
};

// Takes one piece of the body. Returning another count than n makes curl end the transfer with
// CURLE_WRITE_ERROR, which send explains by the flag set here.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view chunk(data, n);
    // With a sink nothing is gathered in the response, and max_body_bytes does not apply.
    if (t->request->sink) {
        if (!t->request->sink(chunk)) {
            t->stopped_by_caller = true;
            return 0;
        }
        return n;
    }
    // Checked before appending, so the body never exceeds the limit: with a limit of 10 and 8
    // bytes held, 2 more are accepted and 3 stop the transfer.
    if (t->response.body.size() + n > t->request->max_body_bytes) {
        t->too_large = true;
        return 0;
    }
    t->response.body.append(chunk);
    return n;
}

// curl calls this with one complete header line at a time, not null-terminated. The blank line
// that ends the headers has no colon and is passed over.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: the headers of an interim or redirected reply are dropped.
        t->response.headers.clear();
        return n;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return n;
}

// curl calls this regularly, also while no data moves, which lets it notice a cancel or a silent
// server. A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // Tested first, so that a cancel also works while the connection is still being made.
    if (t->request->cancel != nullptr && t->request->cancel->load()) {
        t->stopped_by_caller = true;
        return 1;
    }
    const auto now = SteadyClock::now();
    // Until the connection is ready the connect time-out is in charge, and that time must not
    // count as read silence.
    if (!t->connected) {
        curl_off_t pretransfer = 0;
        curl().easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        t->connected = pretransfer > 0;
    }
    if (t->connected) {
        // Bytes in either direction count as activity, so a long upload does not time out. With a
        // limit of 30 s and the last byte at second 12, the first call after second 42 aborts.
        if (dlnow + ulnow != t->moved) {
            t->moved = dlnow + ulnow;
            t->last_activity = now;
        } else if (now - t->last_activity > std::chrono::duration<double>(t->request->read_timeout_s)) {
            t->read_timed_out = true;
            return 1;
        }
    }
    if (t->request->on_progress) {
        std::optional<std::uint64_t> total;
        // curl gives 0 while the size is unknown; the caller then gets nullopt.
        if (dltotal > 0) {
            total = static_cast<std::uint64_t>(dltotal);
        }
        if (!t->request->on_progress(static_cast<std::uint64_t>(dlnow), total)) {
            t->stopped_by_caller = true;
            return 1;
        }
    }
    return 0;
}

}  // namespace

// What every call of one client shares: a pool of idle easy handles (each keeps its open
// connections; curl does not support sharing one connection cache between concurrent threads),
// the cookie jar merged back after each call, and a share object for DNS answers and TLS
// sessions.
struct Client::Shared {
    // Guards `idle` alone. A handle taken out belongs to one call until release, so transfers run
    // without this lock.
    std::mutex pool_mutex;
    std::vector<CURL*> idle;

    // Guards the jar while it is copied into or merged from a handle, not during the transfer.
    std::mutex cookie_mutex;
    std::map<std::string, std::string> cookies;  // key -> Netscape line

    const bool keep_cookies;

    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, so a thread using DNS answers does not block one
    // using TLS sessions.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    explicit Shared(bool cookies) : keep_cookies(cookies) {
        share = curl().share_init();
        // The lock callbacks get this address back, so the object must stay where it is; the
        // client holds it by pointer.
        curl().share_setopt(share, CURLSHOPT_USERDATA, this);
        curl().share_setopt(
            share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                static_cast<Shared*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
            });
        curl().share_setopt(
            share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
                static_cast<Shared*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
            });
        curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() {
        // The handles go first, because curl will not free a share object that handles still use.
        // A handle out on a call is not in this list, so no send may be running when the client is
        // destroyed.
        for (CURL* easy : idle) {
            curl().easy_cleanup(easy);
        }
        curl().share_cleanup(share);
    }

    // A pooled handle, or a new one with its cookie engine started when the client keeps
    // cookies (without it curl neither stores nor sends any). A reset keeps the engine.
    // It is started with an expired cookie rather than CURLOPT_COOKIEFILE "": curl 7.88 leaks
    // its list of cookie files when a handle is reset after that option.
    CURL* acquire() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                // The handle returned last is reused first, as its connections are the most likely
                // to be still open.
                CURL* easy = idle.back();
                idle.pop_back();
                return easy;
            }
        }
        CURL* easy = curl().easy_init();
        if (easy != nullptr && keep_cookies) {
            curl().easy_setopt(
                easy, CURLOPT_COOKIELIST,
                "Set-Cookie: ombrel=; domain=cookie-engine.invalid; expires=Thu, 01 Jan 1970 00:00:00 GMT");
        }
        return easy;
    }
    void release(CURL* easy) {
        // Also clears the options that point at the finished call's local variables, so it must
        // come before the handle is visible to other threads.
        curl().easy_reset(easy);  // keeps the handle's open connections
        std::lock_guard lock(pool_mutex);
        idle.push_back(easy);
    }
};

// Names are compared without regard to case; when a header is repeated, the first one is returned.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

Json Response::json() const {
    try {
        return Json::parse(body);
    } catch (const Json::parse_error& e) {
        // Translates the JSON library's exception, so that callers handle only this client's error
        // types.
        throw DecodeError(fmt::format("Reply is not valid JSON: {}", e.what()));
    }
}

StatusError::StatusError(long status, Response response)
    : Error(fmt::format("HTTP error {}", status)), status_(status), response_(std::move(response)) {}

void raise_for_status(const Response& response) {
    // Only 400 to 599 throw: 204 passes, and so does a 302 that was not followed.
    if (response.status >= 400 && response.status <= 599) {
        throw StatusError(response.status, response);
    }
}

// A content type the caller set, in whatever case, is kept; otherwise the JSON one is added.
Headers with_json_content_type(Headers headers) {
    for (const auto& h : headers) {
        if (iequals(h.name, "Content-Type")) {
            return headers;
        }
    }
    headers.push_back({"Content-Type", "application/json"});
    return headers;
}

Client::Client(ClientOptions options)
    : shared_(std::make_unique<Shared>(options.keep_cookies)), options_(std::move(options)) {}

// Defined here because destroying the unique_ptr needs the complete Shared type.
Client::~Client() = default;

// Performs one request and blocks until it ends. Concurrent calls work on separate handles and
// meet only in the pool, the cookie jar and the share object. Exceptions thrown along the way
// still return the handle.
Response Client::send(const Request& request) {
    CURL* easy = shared_->acquire();
    if (easy == nullptr) {
        throw Error("HTTP client could not start a transfer");
    }
    // Declared before the transfer state, header list and form, and so destroyed after them: the
    // handle reaches the pool only when nothing of this call is left to free.
    struct Releaser {
        Shared* shared;
        CURL* easy;
        ~Releaser() { shared->release(easy); }
    } releaser{shared_.get(), easy};

    Transfer t;
    t.easy = easy;
    t.request = &request;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl().easy_setopt(easy, CURLOPT_SHARE, shared_->share);
    // Keeps curl from using signals for time-outs, which does not work in a program with several
    // threads.
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Both the first address and redirects are limited to HTTP and HTTPS, so a reply cannot lead
    // on to a file or another protocol.
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl().easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) {
        curl().easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
    }
    curl().easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // curl wants whole milliseconds: 1.5 s becomes 1500.
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout_s * 1000));
    // Without a positive total there is no limit on the whole transfer, only on connecting and on
    // silence.
    if (request.total_timeout_s > 0) {
        curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout_s * 1000));
    }
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl().easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    // curl calls the progress function only with this switched off; cancelling and the read
    // time-out both depend on it.
    curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl().easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

    // Cookies: the client's jar replaces whatever the handle held.
    std::set<std::string> sent_cookie_keys;
    if (shared_->keep_cookies) {
        // The pooled handle still holds cookies from its previous call, some of which may have
        // left the jar since.
        curl().easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
        std::lock_guard lock(shared_->cookie_mutex);
        for (const auto& [key, line] : shared_->cookies) {
            curl().easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
            // Remembered so that the merge can tell a cookie the server removed from one that
            // another call added meanwhile.
            sent_cookie_keys.insert(key);
        }
    }

    Slist headers;
    auto add_header = [&headers](const std::string& line) {
        curl_slist* next = curl().slist_append(headers.get(), line.c_str());
        if (next == nullptr) {
            throw Error("HTTP client is out of memory");
        }
        (void)headers.release();
        headers.reset(next);
    };
    for (const auto& h : request.headers) {
        // A line break would start another header line and a colon would end the name early, so
        // such a header is refused before anything is sent.
        if (h.name.find_first_of(":\r\n") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos) {
            throw Error(fmt::format("Invalid HTTP header {}", h.name.find_first_of("\r\n") == std::string::npos
                                                                  ? h.name
                                                                  : std::string("(unprintable name)")));
        }
        // In curl's notation "X-Tag:" with nothing after it removes a header, while "X-Tag;" sends
        // it with an empty value.
        add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // No 100-continue round trip before large uploads.
    add_header("Expect:");
    // curl keeps the pointer without copying the list, so `headers` must live until the transfer
    // ends.
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    // Parts take precedence: when there are any, the request's body is not sent.
    if (!request.parts.empty()) {
        mime.reset(curl().mime_init(easy));
        for (const auto& p : request.parts) {
            curl_mimepart* part = curl().mime_addpart(mime.get());
            curl().mime_name(part, p.name.c_str());
            // The explicit length lets the data hold zero bytes; curl makes its own copy.
            curl().mime_data(part, p.data.data(), p.data.size());
            if (!p.filename.empty()) {
                curl().mime_filename(part, p.filename.c_str());
            }
            if (!p.content_type.empty()) {
                curl().mime_type(part, p.content_type.c_str());
            }
        }
        curl().easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        // The size is given because the body may hold zero bytes. curl does not copy it, so the
        // request must stay unchanged during the call. Without parts, methods such as DELETE send
        // no body.
        curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    // HEAD needs its own option: merely changing the verb would leave curl waiting for a body that
    // never comes.
    if (request.method == "HEAD") {
        curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" && request.method != "POST") {
        // Replaces only the verb. A PUT is thus set up as a POST with its body above and then sent
        // under its own name.
        curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode rc = curl().easy_perform(easy);

    // Done before the result is examined, so cookies received in a transfer that later failed are
    // kept as well.
    if (shared_->keep_cookies) {
        std::vector<std::string> after = cookie_lines(easy);
        std::lock_guard lock(shared_->cookie_mutex);
        std::set<std::string> kept;
        for (const auto& line : after) {
            std::string key = cookie_key(line);
            kept.insert(key);
            shared_->cookies[key] = line;
        }
        // If a and b were sent and the handle now holds a and c, then a is updated, c added and b
        // erased. A cookie d stored by another call in the meantime was not sent here, so it
        // stays.
        for (const auto& key : sent_cookie_keys) {
            if (kept.count(key) == 0) {
                shared_->cookies.erase(key);  // the server removed or expired it
            }
        }
    }

    // The buffer holds the more specific message when curl wrote one; otherwise the general text
    // for the code is used.
    std::string detail = error_text[0] != 0 ? error_text : curl().easy_strerror(rc);
    switch (rc) {
        case CURLE_OK:
            break;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            throw InvalidUrl(fmt::format("Invalid URL: {}", detail));
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            // Name lookup, connecting and TLS set-up are reported as one type; the flag is true
            // only for the time-out below.
            throw ConnectError(fmt::format("Connection failed: {}", detail), false);
        case CURLE_OPERATION_TIMEDOUT: {
            // The pre-transfer time is set once the connection (TLS included) is ready,
            // fresh or reused; before that the time-out belongs to the connect phase.
            curl_off_t pretransfer = 0;
            curl().easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            if (pretransfer > 0) {
                throw ReadTimeout(fmt::format("Read timed out: {}", detail));
            }
            throw ConnectError(fmt::format("Connection timed out: {}", detail), true);
        }
        case CURLE_ABORTED_BY_CALLBACK:
            // One code covers both reasons for an abort, so the flag separates silence from a
            // cancel by the token or the progress callback.
            if (t.read_timed_out) {
                throw ReadTimeout(fmt::format("Read timed out: no data for {} s", request.read_timeout_s));
            }
            throw Cancelled("Transfer cancelled");
        case CURLE_WRITE_ERROR:
            // The body callback's flags tell an oversized reply from a sink that asked to stop;
            // with neither set it is an ordinary failure.
            if (t.too_large) {
                throw Error(fmt::format("Reply larger than {} bytes", request.max_body_bytes));
            }
            if (t.stopped_by_caller) {
                throw Cancelled("Transfer cancelled");
            }
            throw Error(fmt::format("Transfer failed: {}", detail));
        default:
            throw Error(fmt::format("Transfer failed: {}", detail));
    }

    // Reached only after a complete transfer, whatever the status: a 404 or 500 is returned like a
    // 200.
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.response.status);
    char* final_url = nullptr;
    if (curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url != nullptr) {
        // The address after any redirects. The text belongs to the handle, so it is copied before
        // the handle goes back.
        t.response.url = final_url;
    }
    return std::move(t.response);
}

// The one time-out limits connecting and each silence separately, so a slow but steady reply may
// take longer in total. No exception is thrown for an error status.
Response Client::get(const std::string& url, Headers headers, double timeout_s) {
    Request r;
    r.url = url;
    r.headers = std::move(headers);
    r.connect_timeout_s = timeout_s;
    r.read_timeout_s = timeout_s;
    return send(r);
}

// Applies the time-out as get does, and likewise leaves the status for the caller to check.
Response Client::post_json(const std::string& url, const Json& body, Headers headers, double timeout_s) {
    Request r;
    r.method = "POST";
    r.url = url;
    r.headers = with_json_content_type(std::move(headers));
    r.body = body.dump();
    r.connect_timeout_s = timeout_s;
    r.read_timeout_s = timeout_s;
    return send(r);
}

}  // namespace ombrel::http
