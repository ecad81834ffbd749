/*
 * Tests an HTTP proxy that takes dictation audio or stored text and calls a speech service and a
 * chat model for it. The socket tests start a Server in front of a FakeUpstream that records what
 * reaches it, so a test can compare what the client got with what went upstream. An ordinary HTTP
 * client sends the complete calls, and RawClient the unfinished, endless or closely timed ones.
 * Log text is collected by an observer that is set once the server runs and removed before it
 * stops. Other tests call the option, Redis URL and rate limit code directly, the limits with a
 * clock they control.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ombrel/base/log.h"
#include "proxy/http_upstream.h"
#include "proxy/redis_limits.h"
#include "proxy/server.h"
#include "testing/temp_home.h"

namespace ombrel::proxy {
namespace {

// Two different keys, so a test can tell from the Authorization header whose key went upstream and
// can search logs and answers for either.
constexpr const char* kClientKey = "gsk_client_secret_123";
constexpr const char* kServerKey = "gsk_server_secret_456";
constexpr const char* kSpoken = "um so the patient is doing well";

std::string fixture(const std::string& name) {
    return std::string(OMBREL_SOURCE_DIR) + "/tests/fixtures/" + name;
}

// An OpenAI-compatible service on loopback that records what reached it; over HTTPS with the
// loopback test certificate when asked.
class FakeUpstream {
  public:
    // One record serves both routes: a speech call fills the fields and file parts, a chat call
    // fills chat, and what does not apply stays empty.
    struct Seen {
        std::string path;
        std::string authorization;
        std::string cookie;
        std::map<std::string, std::string> fields;  // multipart fields, file part as "file"
        std::string file_name;
        std::string file_type;
        Json chat;  // chat completion body
    };

    enum class Scheme { Http, Https };

    // Registers the handlers, binds, and returns only once the listener runs. SSLServer derives
    // from Server, so the rest of the class does not care which of the two it holds.
    explicit FakeUpstream(Scheme scheme = Scheme::Http) : tls_(scheme == Scheme::Https) {
        if (tls_) {
            http_ = std::make_unique<httplib::SSLServer>(fixture("tls/loopback.crt").c_str(),
                                                         fixture("tls/loopback.key").c_str());
        } else {
            http_ = std::make_unique<httplib::Server>();
        }
        http_->Post("/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
            Seen s;
            s.path = req.path;
            s.authorization = req.get_header_value("Authorization");
            s.cookie = req.get_header_value("Cookie");
            for (const auto& [name, part] : req.files) {
                s.fields[name] = part.content;
                if (name == "file") {
                    s.file_name = part.filename;
                    s.file_type = part.content_type;
                }
            }
            // Recorded before the trickle or the delay starts, so a test that polls seen() can act
            // while the call is still being answered.
            record(s);
            if (trickle) {
                // A byte every 100 ms for ten seconds, then the answer; notes a caller that left. Not
                // a JSON type, which the library would compress and so hold back.
                const auto began = std::chrono::steady_clock::now();
                res.set_chunked_content_provider(
                    "application/octet-stream", [this, began](std::size_t, httplib::DataSink& sink) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        // Ten seconds is well beyond the request time-outs of 1 s and 5 s that the
                        // trickle tests run with, so this late answer is reached only if the proxy
                        // fails to give up.
                        if (std::chrono::steady_clock::now() - began > std::chrono::seconds(10)) {
                            const std::string body = Json{{"text", "late"}}.dump();
                            sink.write(body.data(), body.size());
                            sink.done();
                            return true;
                        }
                        // A failed write is how the caller's hang-up shows here. Returning false
                        // ends the response instead of trying on for the rest of the ten seconds.
                        if (!sink.write(" ", 1)) {
                            trickle_abandoned = true;
                            return false;
                        }
                        return true;
                    });
                return;
            }
            // Sleeps before taking the lock; holding it would block seen() and the setters for the
            // whole delay.
            std::this_thread::sleep_for(std::chrono::milliseconds(speech_delay_ms.load()));
            std::lock_guard lock(mutex_);
            res.status = speech_status;
            res.set_content(speech_body, "application/json");
            if (!speech_cookie.empty()) {
                res.set_header("Set-Cookie", speech_cookie);
            }
        });
        http_->Post("/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            Seen s;
            s.path = req.path;
            s.authorization = req.get_header_value("Authorization");
            s.chat = Json::parse(req.body);
            record(s);
            std::lock_guard lock(mutex_);
            res.status = chat_status;
            res.set_content(chat_body, "application/json");
        });
        // A kept-alive connection would hold stop() for the whole keep-alive time.
        http_->set_keep_alive_timeout(1);
        port_ = http_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { http_->listen_after_bind(); });
        // stop() has an effect only on a running server. Without this wait a very short test could
        // reach the destructor first and hang in join().
        while (!http_->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~FakeUpstream() {
        http_->stop();
        thread_.join();
    }
    std::string base() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
    // The speech answer trickles in; `trickle_abandoned` is set once its caller hangs up.
    std::atomic<bool> trickle{false};
    std::atomic<bool> trickle_abandoned{false};
    std::atomic<int> speech_delay_ms{0};
    // Returns a copy made under the lock, because handler threads may append while a test reads.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void answer_speech(int status, Json body) {
        std::lock_guard lock(mutex_);
        speech_status = status;
        speech_body = body.dump();
    }
    void set_cookie_on_speech(std::string cookie) {
        std::lock_guard lock(mutex_);
        speech_cookie = std::move(cookie);
    }
    void answer_chat(int status, Json body) {
        std::lock_guard lock(mutex_);
        chat_status = status;
        chat_body = body.dump();
    }

  private:
    void record(const Seen& s) {
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
    }
    std::unique_ptr<httplib::Server> http_;
    bool tls_ = false;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    int speech_status = 200;
    std::string speech_cookie;
    // Starts with a space and names the language in full, so the tests show that the proxy trims
    // the text and turns English into en.
    std::string speech_body = Json{{"text", std::string(" ") + kSpoken}, {"language", "English"}}.dump();
    int chat_status = 200;
    std::string chat_body =
        Json{{"choices",
              Json::array({Json{{"message", {{"role", "assistant"}, {"content", "The patient is doing well."}}}}})}}
            .dump();
};

// Encodes three bytes as four characters and pads the rest: M gives TQ==, Ma gives TWE= and Man
// gives TWFu. For M alone v is 0x4D0000, whose top six bits are 19 (T) and next six 16 (Q). Empty
// input gives empty output.
std::string b64(const std::string& s) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size() because size() - 2 would wrap round for texts shorter than two
    // bytes.
    for (; i + 2 < s.size(); i += 3) {
        // The casts keep bytes above 0x7F, such as those of an accented letter in UTF-8, from
        // being sign-extended over the other bits of v.
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
    }
    if (i + 1 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16;
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
    }
    return out;
}

// A client on a raw socket, from a chosen loopback address (the kernel routes all of 127/8), for
// what an HTTP library will not send: trickled heads and bodies, false lengths. With `tls` it
// speaks TLS over that socket, without checking the server's certificate.
class RawClient {
  public:
    // Binds the source address before connecting, so the server sees `from` as the peer; port 0 in
    // `local` lets the kernel pick a free one. Errors are not thrown: a failed bind, connect or
    // TLS handshake leaves connected() false.
    RawClient(int port, const char* from = "127.0.0.1", bool tls = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
        if (connected_ && tls) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            ssl_ = SSL_new(ctx_);
            SSL_set_fd(ssl_, fd_);
            connected_ = SSL_connect(ssl_) == 1;
            // Non-blocking from here on, so that records which carry no data (TLS 1.3 session
            // tickets) cannot hold a read past its wait.
            ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        }
    }
    ~RawClient() {
        // SSL_free does not close a descriptor set with SSL_set_fd, so the socket is closed
        // separately below.
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            SSL_CTX_free(ctx_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool connected() const { return connected_; }
    bool send(const std::string& data) {
        if (ssl_ == nullptr) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end
            // the whole test program.
            return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == (ssize_t)data.size();
        }
        std::size_t sent = 0;
        // The socket is non-blocking under TLS, so SSL_write may ask to wait for either direction.
        // The loop polls for what it asked, up to two seconds each time, and takes other errors as
        // a lost connection.
        while (sent < data.size()) {
            const int n = SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent));
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            pollfd p{fd_, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || ::poll(&p, 1, 2000) <= 0) {
                return false;
            }
        }
        return true;
    }
    // What arrives until the server closes, `wait` passes or the text holds `until`; `closed`
    // says whether the server closed.
    std::string receive(std::chrono::milliseconds wait, bool* closed = nullptr, const std::string& until = "") {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // The text is searched before waiting, so a marker that came with the previous read
            // returns at once.
            if (!until.empty() && got.find(until) != std::string::npos) {
                if (closed)
                    *closed = false;
                return got;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // Bytes that OpenSSL has already decrypted no longer show up in poll() on the socket;
            // without this check a read could wait for data it already has.
            const bool buffered = ssl_ != nullptr && SSL_pending(ssl_) > 0;
            if (!buffered && (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)) {
                if (closed)
                    *closed = false;
                return got;
            }
            char buf[4096];
            ssize_t n = 0;
            if (ssl_ == nullptr) {
                n = ::recv(fd_, buf, sizeof buf, 0);
            } else {
                n = SSL_read(ssl_, buf, sizeof buf);
                // A record without application data was consumed. The loop goes round with the
                // time that is left, not a fresh wait.
                if (n <= 0 && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) {
                    continue;
                }
            }
            // 0 is an orderly close and a negative result a reset or other error; both count as
            // closed by the server.
            if (n <= 0) {
                if (closed)
                    *closed = true;
                return got;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Closes the connection; over TLS, `notify` sends the close_notify alert first, as a client
    // that ends its session properly does.
    void hang_up(bool notify) {
        // What the server sent meanwhile (TLS session tickets) is read first: closing a socket with
        // unread data resets the connection, which is not how a client that waited leaves.
        receive(std::chrono::milliseconds(100));
        // A single SSL_shutdown sends the alert and does not wait for the server's own.
        if (ssl_ != nullptr && notify) {
            SSL_shutdown(ssl_);
        }
        ::close(fd_);
        // Keeps the destructor from closing the number again, which by then may belong to another
        // connection.
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// Runs a real server on its own thread between a test's client and the fake upstream. A test calls
// start() itself, so that it can choose the options first; TearDown copes with a test that did not
// start one.
class ProxyTest : public ::testing::Test {
  protected:
    // Serves in front of `via`, the fixture's plain upstream unless another is given.
    void start(Options o = {}, FakeUpstream* via = nullptr) {
        FakeUpstream& up = via != nullptr ? *via : upstream;
        o.host = "127.0.0.1";
        o.stt_base_url = up.base();
        // One base URL ends in a slash and the other does not, so the path checks also show that
        // joining neither doubles nor loses it.
        o.llm_base_url = up.base() + "/";
        // A test that left the time-out at its default gets five seconds, which keeps a hung call
        // from stalling the run; another value set by the test is kept.
        if (o.request_timeout_s == Options{}.request_timeout_s) {
            o.request_timeout_s = 5;
        }
        options = o;
        server = std::make_unique<Server>(std::make_shared<Service>(o, std::make_shared<HttpUpstream>(o)));
        // Binding before the thread starts makes the port known here; serve() then blocks on the
        // thread until stop().
        port = server->bind_any_port();
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server->serve(); });
        while (!server->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The observer is called from the server's threads, hence the lock around log_text. It is
        // set once the server runs, so earlier messages are not in the text.
        log::set_observer([this](log::Level, const std::string& m) {
            std::lock_guard lock(log_mutex);
            log_text += m + "\n";
        });
    }
    void TearDown() override {
        // Removed first, because the lambda points into this fixture.
        log::set_observer(nullptr);
        if (server) {
            // Some tests call TearDown by hand to restart with other options. They have to start
            // another server afterwards, since the test framework calls this again and a second
            // join() on the same thread would throw.
            server->stop();
            thread.join();
        }
    }
    // A new client for each call means a new connection each time, and an empty result when the
    // connection fails.
    httplib::Result transcribe(httplib::Headers headers, std::string audio = "OggS-fake-audio",
                               std::string filename = "audio.ogg", std::string type = "audio/ogg") {
        httplib::Client c("127.0.0.1", port);
        httplib::MultipartFormDataItems items = {{"audio", audio, filename, type}};
        return c.Post("/v1/transcribe", headers, items);
    }
    httplib::Result replay(httplib::Headers headers, Json body) {
        httplib::Client c("127.0.0.1", port);
        return c.Post("/v1/replay", headers, body.dump(), "application/json");
    }
    std::string logged() {
        std::lock_guard lock(log_mutex);
        return log_text;
    }
    // The access log line is written after the answer has gone out, so wait for it.
    bool wait_for_log(const std::string& needle) {
        // Gives the line up to about five seconds, 500 tries of 10 ms.
        for (int i = 0; i < 500; ++i) {
            if (logged().find(needle) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Declared before the server so that it outlives it.
    FakeUpstream upstream;
    Options options;
    std::unique_ptr<Server> server;
    std::thread thread;
    int port = 0;
    std::mutex log_mutex;
    std::string log_text;
};

TEST_F(ProxyTest, TranscribeSendsEverythingUpstreamAndAnswersTheResult) {
    start();
    const std::string prompt = "Écris un courriel professionnel.";
    auto res = transcribe({{"X-Device-ID", "dev1"},
                           {"X-Language", "en"},
                           {"X-Cleanup", "true"},
                           {"X-Platform", "linux"},
                           {"X-Audio-Duration", "5.000"},
                           {"X-Groq-Key", kClientKey},
                           {"X-Custom-Prompt", b64(prompt)},
                           {"X-Vocab", b64("Ombrel, Kubernetes")}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    Json body = Json::parse(res->body);
    EXPECT_EQ(body["text"], "The patient is doing well.");
    EXPECT_EQ(body["raw"], kSpoken);
    EXPECT_EQ(body["language"], "en");
    // Counts the cleaned text: "The patient is doing well." has five words, the spoken one seven.
    EXPECT_EQ(body["word_count"], 5);
    EXPECT_EQ(body["cleanup_applied"], true);
    EXPECT_TRUE(body["latency_ms"].is_number_integer());
    EXPECT_FALSE(body.contains("cleanup_error"));
    EXPECT_FALSE(body.contains("translated_to"));

    auto seen = upstream.seen();
    // Order matters: speech first, then the chat call that works on its text.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/audio/transcriptions");
    EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kClientKey);
    EXPECT_EQ(seen[0].fields["model"], "whisper-large-v3-turbo");
    EXPECT_EQ(seen[0].fields["language"], "en");
    // The decoded vocabulary goes to the speech service as its prompt, while the decoded custom
    // prompt becomes the chat model's system message.
    EXPECT_EQ(seen[0].fields["prompt"], "Ombrel, Kubernetes");
    EXPECT_EQ(seen[0].fields["file"], "OggS-fake-audio");
    EXPECT_EQ(seen[0].file_name, "audio.ogg");
    EXPECT_EQ(seen[0].file_type, "audio/ogg");
    EXPECT_EQ(seen[1].path, "/chat/completions");
    EXPECT_EQ(seen[1].authorization, std::string("Bearer ") + kClientKey);
    EXPECT_EQ(seen[1].chat["model"], "llama-3.3-70b-versatile");
    EXPECT_EQ(seen[1].chat["messages"][0]["content"], prompt);
    EXPECT_EQ(seen[1].chat["messages"][1]["content"],
              std::string("<transcription>\n") + kSpoken + "\n</transcription>");

    // Neither the key nor a word of the dictation reaches the log.
    EXPECT_TRUE(wait_for_log("/v1/transcribe 200"));
    const std::string log = logged();
    EXPECT_EQ(log.find(kClientKey), std::string::npos);
    EXPECT_EQ(log.find("patient"), std::string::npos);
}

TEST_F(ProxyTest, AutoLanguageDetectsAndNoCleanupSkipsTheLanguageModel) {
    start();
    auto res = transcribe(
        {{"X-Device-ID", "dev1"}, {"X-Language", "auto"}, {"X-Cleanup", "false"}, {"X-Groq-Key", kClientKey}},
        "RIFF-wav", "audio.wav", "audio/wav");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    Json body = Json::parse(res->body);
    EXPECT_EQ(body["text"], kSpoken);
    EXPECT_EQ(body["language"], "en");
    EXPECT_EQ(body["cleanup_applied"], false);
    auto seen = upstream.seen();
    ASSERT_EQ(seen.size(), 1u);
    // With auto the field is left out altogether, so that the service detects the language; its
    // answer English comes back as en.
    EXPECT_EQ(seen[0].fields.count("language"), 0u);
    EXPECT_EQ(seen[0].fields.count("prompt"), 0u);
    EXPECT_EQ(seen[0].file_name, "audio.wav");
    EXPECT_EQ(seen[0].file_type, "audio/wav");
}

TEST_F(ProxyTest, TranslationNamesTheTargetAndReportsBothLanguages) {
    start();
    upstream.answer_chat(200,
                         Json{{"choices", Json::array({Json{{"message", {{"content", "Le patient va bien."}}}}})}});
    auto res = transcribe({{"X-Device-ID", "d"},
                           {"X-Language", "en"},
                           {"X-Cleanup", "true"},
                           {"X-Groq-Key", kClientKey},
                           {"X-Target-Language", "fr"}});
    ASSERT_TRUE(res);
    Json body = Json::parse(res->body);
    EXPECT_EQ(body["text"], "Le patient va bien.");
    EXPECT_EQ(body["translated_from"], "en");
    EXPECT_EQ(body["translated_to"], "fr");
    auto seen = upstream.seen();
    ASSERT_EQ(seen.size(), 2u);
    const std::string system = seen[1].chat["messages"][0]["content"];
    // Translation adds to the default clean-up prompt instead of replacing it, and the code fr is
    // spelled out for the model.
    EXPECT_NE(system.find(DEFAULT_CLEANUP_PROMPT), std::string::npos);
    EXPECT_NE(system.find("Translate the text into French"), std::string::npos);
}

TEST_F(ProxyTest, KeysComeFromTheClientOrTheServerOrTheRequestIsRefused) {
    start();
    // A key of blanks counts as no key, so without a server key the request is refused before
    // anything goes upstream.
    auto res = transcribe({{"X-Device-ID", "d"}, {"X-Groq-Key", "   "}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_NE(Json::parse(res->body)["message"].get<std::string>().find("API key"), std::string::npos);
    EXPECT_TRUE(upstream.seen().empty());

    // Same fixture, second server: now a request without a key of its own falls back to the
    // server's. The upstream keeps running, and its list is still empty from the first part.
    TearDown();
    Options o;
    o.server_key = kServerKey;
    start(o);
    res = transcribe({{"X-Device-ID", "d"}, {"X-Cleanup", "false"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Fatal on purpose, since back() on an empty list is undefined.
    ASSERT_FALSE(upstream.seen().empty());
    EXPECT_EQ(upstream.seen().back().authorization, std::string("Bearer ") + kServerKey);
    EXPECT_EQ(logged().find(kServerKey), std::string::npos);
}

// The first answer sets a cookie. The second call uses another key and has to arrive without it,
// or one user's session upstream would carry another user's request.
TEST_F(ProxyTest, NoCookieTravelsFromOneUsersCallToAnothers) {
    start();
    upstream.set_cookie_on_speech("session=for-the-first-key; Path=/");
    httplib::Headers first = {{"X-Device-ID", "a"}, {"X-Groq-Key", kClientKey}, {"X-Cleanup", "false"}};
    httplib::Headers second = {{"X-Device-ID", "b"}, {"X-Groq-Key", "gsk_another_user"}, {"X-Cleanup", "false"}};
    ASSERT_EQ(transcribe(first)->status, 200);
    ASSERT_EQ(transcribe(second)->status, 200);
    auto seen = upstream.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].authorization, "Bearer gsk_another_user");
    EXPECT_EQ(seen[1].cookie, "");
}

// Some services echo the Authorization header in a refusal; the server's key never reaches a
// client, and a client's own key is blanked out of what is passed on.
TEST_F(ProxyTest, RefusalsNeverEchoAKey) {
    Options o;
    o.server_key = kServerKey;
    start(o);
    struct Case {
        const char* key;  // sent by the client; empty: the server's key is used
        const char* expect;
    };
    // The two cases expect different answers: with the server's key the upstream's wording is
    // replaced as a whole, with the client's own key the message is passed on and only the key is
    // blanked.
    for (const Case& c : {Case{"", "upstream refused the server key"},
                          Case{kClientKey, "Invalid API Key: Bearer [redacted] was refused"}}) {
        const std::string used = *c.key != 0 ? c.key : kServerKey;
        upstream.answer_speech(401, Json{{"error", {{"message", "Invalid API Key: Bearer " + used + " was refused"}}}});
        httplib::Headers h = {{"X-Device-ID", "d"}, {"X-Cleanup", "false"}};
        if (*c.key != 0) {
            h.emplace("X-Groq-Key", c.key);
        }
        auto res = transcribe(h);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        EXPECT_EQ(Json::parse(res->body)["message"], c.expect);
        EXPECT_EQ(res->body.find(used), std::string::npos);
    }
}

// One row says what each upstream service answers and what the client should then see. The name
// becomes part of the test's name, so it may hold only letters, digits and underscores.
struct UpstreamFailure {
    const char* name;
    int speech_status;
    int chat_status;
    int expect_status;
    const char* expect_cleanup_error;  // for 200 answers
};

class ProxyFailureTest : public ProxyTest, public ::testing::WithParamInterface<UpstreamFailure> {};

// A failed speech call fails the request, since there is no text to return. A failed clean-up does
// not: the client gets the raw text with 200 and a cleanup_error, so a dictation is not lost.
TEST_P(ProxyFailureTest, MapsUpstreamFailures) {
    const auto& p = GetParam();
    start();
    upstream.answer_speech(p.speech_status, p.speech_status == 200 ? Json{{"text", kSpoken}, {"language", "en"}}
                                                                   : Json{{"error", {{"message", "Invalid API Key"}}}});
    upstream.answer_chat(p.chat_status, p.chat_status == 200
                                            ? Json{{"choices", Json::array({Json{{"message", {{"content", "Ok."}}}}})}}
                                            : Json{{"error", {{"message", "slow down"}}}});
    auto res = transcribe({{"X-Device-ID", "d"}, {"X-Groq-Key", kClientKey}, {"X-Cleanup", "true"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, p.expect_status) << res->body;
    Json body = Json::parse(res->body);
    if (p.expect_status == 200) {
        EXPECT_EQ(body["text"], kSpoken);
        EXPECT_EQ(body["cleanup_applied"], false);
        EXPECT_EQ(body["cleanup_error"], p.expect_cleanup_error);
    } else {
        EXPECT_TRUE(body["message"].is_string());
    }
    if (p.expect_status == 401) {
        EXPECT_EQ(body["message"], "Invalid API Key");
    }
}

// 401 and 429 from the speech service are passed on; 500 and 503 both become 502, so the client
// can tell a failing service behind the proxy from a failing proxy.
INSTANTIATE_TEST_SUITE_P(Statuses, ProxyFailureTest,
                         ::testing::Values(UpstreamFailure{"SpeechUnauthorized", 401, 200, 401, ""},
                                           UpstreamFailure{"SpeechRateLimited", 429, 200, 429, ""},
                                           UpstreamFailure{"SpeechFails", 500, 200, 502, ""},
                                           UpstreamFailure{"SpeechUnavailable", 503, 200, 502, ""},
                                           UpstreamFailure{"ChatRateLimited", 200, 429, 200, "rate_limited"},
                                           UpstreamFailure{"ChatFails", 200, 500, 200, "upstream_error"}),
                         [](const ::testing::TestParamInfo<UpstreamFailure>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(ProxyTest, UnreachableUpstreamIsBadGateway) {
    Options o;
    start(o);
    // start() would point the proxy at the fake upstream again, so the next server is built by
    // hand. It goes into the fixture's own members, where TearDown will stop and join it.
    TearDown();
    o.host = "127.0.0.1";
    o.stt_base_url = "http://127.0.0.1:1";  // nothing listens on port 1
    o.llm_base_url = o.stt_base_url;
    server = std::make_unique<Server>(std::make_shared<Service>(o, std::make_shared<HttpUpstream>(o)));
    port = server->bind_any_port();
    thread = std::thread([this] { server->serve(); });
    while (!server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto res = transcribe({{"X-Device-ID", "d"}, {"X-Groq-Key", kClientKey}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
}

TEST_F(ProxyTest, ReplayCleansStoredTextOnly) {
    start();
    auto res = replay({{"X-Device-ID", "d"}, {"X-Cleanup", "true"}, {"X-Groq-Key", kClientKey}},
                      Json{{"raw_text", "hello there"}, {"source_language", "de"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    Json body = Json::parse(res->body);
    EXPECT_EQ(body["text"], "The patient is doing well.");
    EXPECT_EQ(body["raw"], "hello there");
    EXPECT_EQ(body["language"], "de");
    EXPECT_EQ(body["cleanup_applied"], true);
    auto seen = upstream.seen();
    // One call only: stored text needs no speech service.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/chat/completions");

    res = replay({{"X-Device-ID", "d"}, {"X-Groq-Key", kClientKey}}, Json{{"nothing", 1}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
}

// Texts that end up in the language model's request or the JSON answer are checked before
// the speech service is called, so a bad header neither costs a billed call nor a 500.
TEST_F(ProxyTest, RefusesTextThatIsNotUtf8BeforeAnyUpstreamCall) {
    start();
    // Split in two literals because a hex escape takes as many digits as follow: in one piece the
    // a of ais would be read as part of it.
    const std::string latin1 =
        "fran\xE7"
        "ais";
    // A two-byte form of a character that fits in one byte, which UTF-8 forbids; a decoder that
    // only checks the bit pattern would accept it.
    const std::string overlong = "\xC0\xAF";
    const httplib::Headers base = {{"X-Device-ID", "d"}, {"X-Groq-Key", kClientKey}, {"X-Cleanup", "true"}};
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"X-Language", latin1}, {"X-Target-Language", overlong}, {"X-Custom-Prompt", b64(latin1)}};
    for (const auto& [name, value] : bad) {
        httplib::Headers h = base;
        h.emplace(name, value);
        auto res = transcribe(h);
        ASSERT_TRUE(res) << name;
        EXPECT_EQ(res->status, 400) << name << ": " << res->body;
        EXPECT_TRUE(Json::parse(res->body)["message"].is_string());
        // Replay takes the language from source_language in its body, so the header case applies
        // to transcribe alone.
        if (name != "X-Language") {
            res = replay(h, Json{{"raw_text", "hello"}});
            ASSERT_TRUE(res) << name;
            EXPECT_EQ(res->status, 400) << name << ": " << res->body;
        }
    }
    auto res = replay(base, Json{{"raw_text", "hello"}, {"source_language", 7}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_TRUE(upstream.seen().empty());
}

TEST_F(ProxyTest, LimitsUploadsAndRequestsPerDevice) {
    Options o;
    o.max_upload_bytes = 1000;
    o.rate_limit_per_minute = 2;
    start(o);
    // Just over the audio limit but inside the request limit, so the whole upload is read and the
    // answer cannot race the client's write.
    auto big = transcribe({{"X-Device-ID", "big"}, {"X-Groq-Key", kClientKey}}, std::string(2000, 'x'));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_TRUE(Json::parse(big->body)["message"].is_string());

    // Two requests a minute: the third from this device is refused, while another device still has
    // its own two.
    httplib::Headers h = {{"X-Device-ID", "busy"}, {"X-Groq-Key", kClientKey}, {"X-Cleanup", "false"}};
    EXPECT_EQ(transcribe(h)->status, 200);
    EXPECT_EQ(transcribe(h)->status, 200);
    EXPECT_EQ(transcribe(h)->status, 429);
    h.emplace("X-Device-ID", "other");
    EXPECT_EQ(transcribe({{"X-Device-ID", "other"}, {"X-Groq-Key", kClientKey}, {"X-Cleanup", "false"}})->status, 200);
}

// A chunked body announces no length, so the limit is counted while it arrives. Just over the
// limit, so that the whole body fits in the socket buffers and the answer cannot race the write.
TEST_F(ProxyTest, ChunkedBodiesCountAgainstTheUploadLimit) {
    Options o;
    o.max_upload_bytes = 1000;
    start(o);
    const std::string chunk(4096, 'x');
    for (const std::string path : {"/v1/replay", "/v1/transcribe"}) {
        httplib::Client c("127.0.0.1", port);
        // The multipart head of one audio part that never ends.
        std::string head = path == "/v1/replay"
                               ? std::string()
                               : "--b\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.ogg\"\r\n\r\n";
        std::size_t sent = 0;
        auto res = c.Post(
            path, {{"X-Device-ID", "d"}, {"X-Groq-Key", kClientKey}},
            [&](std::size_t, httplib::DataSink& sink) {
                // The provider is called repeatedly: the first call sends the multipart head, if
                // there is one, and clears it so that the later ones send body chunks.
                if (!head.empty()) {
                    const bool ok = sink.write(head.data(), head.size());
                    head.clear();
                    return ok;
                }
                // 25 chunks of 4096 bytes make 102400, about a hundred times the limit, and then
                // the body ends.
                if (sent >= 100 * 1024) {
                    sink.done();
                    return true;
                }
                sent += chunk.size();
                return sink.write(chunk.data(), chunk.size());
            },
            path == "/v1/replay" ? "application/json" : "multipart/form-data; boundary=b");
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 413) << path << ": " << res->body;
    }
    EXPECT_TRUE(upstream.seen().empty());
}

TEST_F(ProxyTest, RefusesTooManyOrTooLargeHeaders) {
    start();
    // The two sets press on different caps: `many` has 150 tiny extra headers, `large` only 20 but
    // 80000 bytes of values.
    httplib::Headers many = {{"X-Device-ID", "d"}, {"X-Groq-Key", kClientKey}};
    for (int i = 0; i < 150; ++i) {
        many.emplace("X-Filler-" + std::to_string(i), "1");
    }
    httplib::Headers large = {{"X-Device-ID", "d"}, {"X-Groq-Key", kClientKey}};
    for (int i = 0; i < 20; ++i) {
        large.emplace("X-Filler-" + std::to_string(i), std::string(4000, 'v'));
    }
    for (const auto& h : {many, large}) {
        auto res = transcribe(h);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 431) << res->body;
    }
    EXPECT_TRUE(upstream.seen().empty());
    EXPECT_EQ(transcribe({{"X-Device-ID", "d"}, {"X-Groq-Key", kClientKey}, {"X-Cleanup", "false"}})->status, 200);
}

// The caps hold while the head arrives: a client that streams header lines without end gets its
// 431 once past them, instead of being read for as long as it keeps sending.
TEST_F(ProxyTest, EndlessHeadsAreRefusedWhileTheyArrive) {
    start();
    // The short line is 8 bytes, so a 64 KiB chunk holds 8192 of them; the long one is 4007 bytes
    // and 17 fill a chunk. One presses on the number of headers, the other on their size.
    for (const std::string& line : {std::string("X-F: 1\r\n"), "X-F: " + std::string(4000, 'v') + "\r\n"}) {
        RawClient client(port);
        ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: proxy\r\n"));
        std::string chunk;
        while (chunk.size() < 64 * 1024) {
            chunk += line;
        }
        std::size_t sent = 0;
        std::string answer;
        // Stops on an answer, on a failed send or after 16 MiB. The blank line that would end the
        // head is not sent, so the server has to answer an unfinished head.
        while (sent < (16u << 20) && answer.empty() && client.send(chunk)) {
            sent += chunk.size();
            answer = client.receive(std::chrono::milliseconds(1));
        }
        // A send can fail because the server has already answered and closed; the answer may then
        // still be waiting to be read.
        if (answer.empty()) {
            answer = client.receive(std::chrono::seconds(2));
        }
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << line.size() << ": " << answer;
        // Answered while the head still came (the socket buffers hold a few megabytes of it).
        EXPECT_LT(sent, 16u << 20) << line.size();
    }
}

TEST_F(ProxyTest, AccessLogCountsMultipartUploadBytes) {
    start();
    const std::string audio(5000, 'a');
    auto res = transcribe({{"X-Device-ID", "d"}, {"X-Groq-Key", kClientKey}, {"X-Cleanup", "false"}}, audio);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    ASSERT_TRUE(wait_for_log("POST /v1/transcribe 200 ("));
    const std::string log = logged();
    // Points just behind the bracket, where the byte count stands; stoul reads the digits and
    // stops at the first other character. The check below is a lower bound, which leaves room for
    // the multipart framing around the audio.
    const auto at = log.find("POST /v1/transcribe 200 (") + std::string("POST /v1/transcribe 200 (").size();
    EXPECT_GE(std::stoul(log.substr(at)), audio.size()) << log;
}

// Slow clients from other addresses, each trickling one header line now and then, must not keep
// others from being served.
TEST_F(ProxyTest, SlowClientsLeaveHealthAnswering) {
    start();
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 200; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i % 4);
        slow.push_back(std::make_unique<RawClient>(port, from.c_str()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("POST /v1/transcribe HTTP/1.1\r\nHost: proxy\r\n");
    }
    std::atomic<bool> done{false};
    // Adds a header line to each open request about every 300 ms, so the connections do not go
    // idle. The thread uses `slow` and is therefore joined before that goes.
    std::thread trickle([&] {
        for (int round = 0; !done; ++round) {
            for (auto& c : slow) {
                c->send("X-Slow-" + std::to_string(round) + ": 1\r\n");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    httplib::Client c("127.0.0.1", port);
    // Short time-outs make a starved server show up as a missing answer.
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(2, 0);
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        auto res = c.Get("/health");
        answered += res && res->status == 200;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    done = true;
    trickle.join();
    EXPECT_EQ(answered, 5);
}

// The deadlines bound the whole head and the whole body, however steadily the bytes trickle in.
TEST_F(ProxyTest, DeadlinesBoundTheWholeHeadAndBody) {
    Options o;
    o.head_timeout_s = 1;
    o.body_timeout_s = 1;
    start(o);
    struct Case {
        const char* name;
        std::string opening;
        std::string drip;
    };
    // The first case has no blank line, so the head does not end. The second announces 100000
    // bytes and drips ten at a time every 200 ms or so, which would take over half an hour.
    for (const Case& k : {Case{"head", "GET /health HTTP/1.1\r\nHost: proxy\r\n", "X-Drip: 1\r\n"},
                          Case{"body",
                               "POST /v1/replay HTTP/1.1\r\nHost: proxy\r\nContent-Type: application/json\r\n"
                               "Content-Length: 100000\r\n\r\n",
                               "          "}}) {
        RawClient client(port);
        ASSERT_TRUE(client.send(k.opening)) << k.name;
        const auto started = std::chrono::steady_clock::now();
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() - started < std::chrono::seconds(6)) {
            client.send(k.drip);
            // Paces the drip and finds out whether the server has closed.
            client.receive(std::chrono::milliseconds(200), &closed);
        }
        EXPECT_TRUE(closed) << k.name;
        // Four seconds leaves room above the one-second deadline and stays below the loop's own
        // six.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << k.name;
    }
}

// A length beyond the limit is refused as soon as the head has arrived, not after waiting for
// a body that never comes.
TEST_F(ProxyTest, HugeContentLengthGetsAnAnswerAtOnce) {
    start();
    for (const char* path : {"/v1/replay", "/v1/transcribe"}) {
        RawClient client(port);
        // Only one byte of body follows, so a server that waited for the rest would miss the three
        // seconds.
        client.send(std::string("POST ") + path +
                    " HTTP/1.1\r\nHost: proxy\r\nX-Groq-Key: k\r\nContent-Type: application/json\r\n"
                    "Content-Length: 99999999999\r\n\r\n{");
        const std::string answer = client.receive(std::chrono::seconds(3));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << path << ": " << answer;
        EXPECT_NE(answer.find("too large"), std::string::npos) << path;
    }
    EXPECT_TRUE(upstream.seen().empty());
}

TEST_F(ProxyTest, CapsConnectionsPerClientAddress) {
    Options o;
    o.max_connections_per_address = 3;
    start(o);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(port, "127.0.0.9"));
        // The head is left unfinished, so the connection stays open and holds its slot.
        held.back()->send("GET /health HTTP/1.1\r\nHost: proxy\r\n");
    }
    RawClient extra(port, "127.0.0.9");
    bool closed = false;
    // The fourth connection gets no HTTP answer, just the close, although it has sent nothing yet.
    EXPECT_EQ(extra.receive(std::chrono::seconds(2), &closed), "");
    EXPECT_TRUE(closed);
    // Other addresses are served, and a slot frees when its connection ends.
    httplib::Client c("127.0.0.1", port);
    auto res = c.Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    held.pop_back();
    // Gives the server time to notice the close and free the slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawClient again(port, "127.0.0.9");
    again.send("GET /health HTTP/1.1\r\nHost: proxy\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(again.receive(std::chrono::seconds(2)).starts_with("HTTP/1.1 200"));
}

// The upstream calls' deadline and their cancellation, over every mix of a plain or TLS front
// and a plain or TLS upstream.
struct Transport {
    const char* name;
    bool tls_front;
    bool tls_upstream;
    // gtest picks this overload up by argument lookup and prints the name in failure messages
    // instead of raw bytes.
    friend void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }
};

// Runs the same tests over each transport. behind() picks the upstream the proxy was started with,
// so a test uses it instead of the base fixture's member.
class ProxyTransportTest : public ProxyTest, public ::testing::WithParamInterface<Transport> {
  protected:
    void start_over_transport(Options o = {}) {
        if (GetParam().tls_front) {
            o.tls_cert_file = fixture("tls/loopback.crt");
            o.tls_key_file = fixture("tls/loopback.key");
        }
        // No public authority vouches for a loopback address, so the proxy is given the fake
        // upstream's certificate as the one to trust.
        if (GetParam().tls_upstream) {
            o.upstream_ca_file = fixture("tls/loopback.crt");
        }
        start(o, &behind());
    }
    // The upstream the calls of this transport reach.
    FakeUpstream& behind() { return GetParam().tls_upstream ? tls_upstream : upstream; }
    // RawClient cannot be copied or moved; returning it works because C++17 builds the object
    // straight in the caller's variable.
    RawClient connect() { return RawClient(port, "127.0.0.1", GetParam().tls_front); }

    // extra_headers has to be whole lines with their line ends, since the next header follows
    // directly. Content-Length is taken from the finished body, so the two cannot drift apart.
    static std::string transcribe_request(const char* extra_headers = "") {
        const std::string body =
            "--b\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.ogg\"\r\n"
            "Content-Type: audio/ogg\r\n\r\nOggS-fake-audio\r\n--b--\r\n";
        return std::string("POST /v1/transcribe HTTP/1.1\r\nHost: proxy\r\nX-Groq-Key: k\r\nX-Cleanup: false\r\n") +
               extra_headers +
               "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
    bool wait_for_calls(std::size_t count) {
        // Waits up to about three seconds, then compares exactly, so one call too many fails as
        // well as one too few.
        for (int i = 0; i < 300 && behind().seen().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return behind().seen().size() == count;
    }

    FakeUpstream tls_upstream{FakeUpstream::Scheme::Https};
};

INSTANTIATE_TEST_SUITE_P(Transports, ProxyTransportTest,
                         ::testing::Values(Transport{"Plain", false, false}, Transport{"TlsUpstream", false, true},
                                           Transport{"TlsFront", true, false}, Transport{"TlsBoth", true, true}),
                         [](const ::testing::TestParamInfo<Transport>& p) { return std::string(p.param.name); });

// The time-out bounds each upstream call as a whole: a byte now and then does not extend it.
TEST_P(ProxyTransportTest, UpstreamCallsHaveATotalDeadline) {
    Options o;
    // One second against an upstream that trickles for ten: a time-out that starts anew with each
    // byte would let the late answer through.
    o.request_timeout_s = 1;
    start_over_transport(o);
    behind().trickle = true;
    RawClient client = connect();
    ASSERT_TRUE(client.connected());
    const auto started = std::chrono::steady_clock::now();
    // Connection: close makes the end of the answer visible as the end of the connection, so
    // receive() need not wait its 15 s.
    ASSERT_TRUE(client.send(transcribe_request("Connection: close\r\n")));
    const std::string answer = client.receive(std::chrono::seconds(15));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502")) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    // The timed-out call is not tried again.
    EXPECT_EQ(behind().seen().size(), 1u);
}

// A client that leaves while its call runs ends the call at once, whether it just closes the
// socket or, over TLS, sends its close_notify first.
TEST_P(ProxyTransportTest, UpstreamCallsStopWhenTheClientGoesAway) {
    start_over_transport();
    behind().trickle = true;
    std::vector<bool> ways = {false};
    // close_notify exists only in TLS, so the second way is tried only with a TLS front.
    if (GetParam().tls_front) {
        ways.push_back(true);
    }
    std::size_t calls = 0;
    for (bool notify : ways) {
        behind().trickle_abandoned = false;
        RawClient client = connect();
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(transcribe_request()));
        // Hanging up tests the cancellation only once the call is running upstream. The expected
        // count goes up with each round because seen() keeps the earlier calls.
        ASSERT_TRUE(wait_for_calls(++calls)) << "notify " << notify;
        client.hang_up(notify);
        const auto left = std::chrono::steady_clock::now();
        while (!behind().trickle_abandoned && std::chrono::steady_clock::now() - left < std::chrono::seconds(6)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(behind().trickle_abandoned) << "notify " << notify;
        // Three seconds is below both the five-second request time-out and the ten-second trickle,
        // so neither of them can be what ended the call.
        EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(3)) << "notify " << notify;
    }
}

// Watching for a hang-up must not lose a request that arrives meanwhile, nor the connection.
TEST_P(ProxyTransportTest, RequestsSentDuringACallAreAnsweredAfterIt) {
    start_over_transport();
    behind().speech_delay_ms = 500;
    RawClient client = connect();
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(transcribe_request()));
    ASSERT_TRUE(wait_for_calls(1));
    // Sent on the same connection while the first request waits out its 500 ms upstream.
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: proxy\r\n\r\n"));
    // The health answer ends with the model name and a closing brace, so this text marks the end
    // of the second answer.
    std::string answers = client.receive(std::chrono::seconds(5), nullptr, Options{}.llm_model + "\"}");
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 200")) << answers;
    EXPECT_NE(answers.find(kSpoken), std::string::npos) << answers;
    // Searching from 1 skips the first status line at 0 and finds the second.
    EXPECT_NE(answers.find("HTTP/1.1 200", 1), std::string::npos) << answers;
    // And the kept connection carries another call.
    ASSERT_TRUE(client.send(transcribe_request("Connection: close\r\n")));
    bool closed = false;
    const std::string last = client.receive(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(last.starts_with("HTTP/1.1 200")) << last;
    EXPECT_TRUE(closed);
    // These are the two transcriptions; the health request does not go upstream.
    EXPECT_EQ(behind().seen().size(), 2u);
}

// A client that asks before sending its upload gets the bare interim status line, then the answer.
TEST_P(ProxyTransportTest, AClientThatExpectsContinueIsToldToSendTheBody) {
    start_over_transport();
    RawClient client = connect();
    ASSERT_TRUE(client.connected());
    const std::string request = transcribe_request("Expect: 100-continue\r\n");
    // The 4 steps over the line ends that close the head, so the first part is the whole head and
    // the second just the body.
    const std::size_t head_end = request.find("\r\n\r\n") + 4;
    ASSERT_TRUE(client.send(request.substr(0, head_end)));
    const std::string interim = client.receive(std::chrono::seconds(5), nullptr, "\r\n\r\n");
    // Compared whole, so a header added to the interim answer would fail.
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send(request.substr(head_end)));
    const std::string answer = client.receive(std::chrono::seconds(5), nullptr, kSpoken);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(kSpoken), std::string::npos) << answer;
    EXPECT_EQ(behind().seen().size(), 1u);
}

TEST_F(ProxyTest, ReportsMetricsAndFailsReadinessWhileDraining) {
    Options o;
    o.rate_limit_per_minute = 1;
    start(o);
    httplib::Headers h = {{"X-Device-ID", "m"}, {"X-Groq-Key", kClientKey}, {"X-Cleanup", "false"}};
    EXPECT_EQ(transcribe(h)->status, 200);
    EXPECT_EQ(transcribe(h)->status, 429);
    httplib::Client c("127.0.0.1", port);
    EXPECT_EQ(c.Get("/no/such/path")->status, 404);
    // The state after one call admitted, one refused and one unknown path. The refused call did
    // not go upstream, so the speech count stays 1. The unknown path is counted under the route
    // other, and the one request in flight is the /metrics call itself. The closing newline keeps
    // a 1 from matching 10.
    const std::vector<std::string> lines = {"ombrel_proxy_requests_total{route=\"/v1/transcribe\",status=\"200\"} 1\n",
                                            "ombrel_proxy_requests_total{route=\"/v1/transcribe\",status=\"429\"} 1\n",
                                            "ombrel_proxy_requests_total{route=\"other\",status=\"404\"} 1\n",
                                            "ombrel_proxy_upstream_seconds_count{call=\"speech\"} 1\n",
                                            "ombrel_proxy_upstream_seconds_bucket{call=\"speech\",le=\"+Inf\"} 1\n",
                                            "ombrel_proxy_limited_total{limit=\"device\"} 1\n",
                                            "ombrel_proxy_in_flight 1\n"};
    auto has_all = [&lines](const std::string& body) {
        return std::all_of(lines.begin(), lines.end(),
                           [&body](const std::string& l) { return body.find(l) != std::string::npos; });
    };
    // An answer is counted once its write completes, a moment after the client may have read it
    // and sent the next request on a new connection.
    httplib::Result metrics = c.Get("/metrics");
    for (int i = 0; i < 100 && metrics && !has_all(metrics->body); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        metrics = c.Get("/metrics");
    }
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4");
    for (const auto& line : lines) {
        EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
    }
    EXPECT_EQ(c.Get("/ready")->status, 200);

    // drain() blocks, so it runs on its own thread; after 200 ms the one-second grace still holds
    // and /ready can be asked.
    std::thread drain([this] { server->drain(std::chrono::seconds(1), std::chrono::seconds(5)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto ready = c.Get("/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(Json::parse(ready->body)["status"], "draining");
    drain.join();
    EXPECT_FALSE(c.Get("/health"));  // the listener is closed
}

TEST(RedisUrl, ReadsHostPortPasswordAndDatabase) {
    auto a = parse_redis_url("redis://:s3cret@cache.internal:6380/2");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, "cache.internal");
    EXPECT_EQ(a->port, 6380);
    EXPECT_EQ(a->password, "s3cret");
    EXPECT_EQ(a->database, 2);
    auto b = parse_redis_url("redis://127.0.0.1");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->port, 6379);
    EXPECT_EQ(b->database, 0);
    // Wrong scheme, no host, port zero, a port that is no number and a database that is no number.
    for (const char* bad : {"http://host", "redis://", "redis://host:0", "redis://host:port", "redis://host/x"}) {
        EXPECT_FALSE(parse_redis_url(bad)) << bad;
    }
}

TEST(RateLimits, BucketsRefillAndExpire) {
    auto now = std::chrono::steady_clock::now();
    // The clock is captured by reference, so adding to `now` moves the limiter's time without
    // sleeping.
    MemoryLimits limits([&] { return now; });
    const std::vector<LimitCheck> a = {{"a", 2}};
    // admit() returns -1 when the request may pass, otherwise the index of the check that refused
    // it.
    EXPECT_EQ(limits.admit(a), -1);
    EXPECT_EQ(limits.admit(a), -1);
    EXPECT_EQ(limits.admit(a), 0);
    now += std::chrono::seconds(30);  // half a minute refills one of two
    EXPECT_EQ(limits.admit(a), -1);
    EXPECT_EQ(limits.admit(a), 0);
    // A refusal by one bucket counts in none of them.
    EXPECT_EQ(limits.admit({{"b", 5}, {"a", 2}}), 1);
    // The refusal above came from `a`, second in the list and so index 1. With a limit of 1 this
    // passes only if b was not charged for it.
    EXPECT_EQ(limits.admit({{"b", 1}}), -1);
    // A limit of 0 switches the check off and makes no bucket, so the table still holds just a and
    // b.
    EXPECT_EQ(limits.admit({{"off", 0}}), -1);
    EXPECT_EQ(limits.size(), 2u);
    // A bucket idle for a minute is dropped, and comes back full.
    now += std::chrono::seconds(61);
    EXPECT_EQ(limits.admit({{"b", 1}}), -1);
    EXPECT_EQ(limits.admit({{"b", 1}}), 0);
}

// An Upstream that only counts the calls that reach it.
class CountingUpstream : public Upstream {
  public:
    std::atomic<int> calls{0};
    SpeechResult transcribe(const SpeechRequest&) override {
        ++calls;
        return SpeechResult{std::nullopt, "hello", "en"};
    }
    ChatResult chat(const ChatRequest&) override {
        ++calls;
        return ChatResult{std::nullopt, "Hello."};
    }
};

// A client that makes up a new X-Device-ID for every request stays inside the limits of its
// address and of its key.
TEST(RateLimits, RotatingDeviceIdsDoNotEscape) {
    Options o;
    // The device limit of 5 does not come into play, since each request brings a new device; the
    // address and key limits have to stop them.
    o.rate_limit_per_minute = 5;
    o.address_rate_limit_per_minute = 50;
    o.key_rate_limit_per_minute = 80;
    o.server_key = kServerKey;
    // A stopped clock: however long the loop takes, no bucket refills meanwhile.
    const auto now = std::chrono::steady_clock::now();
    auto limits = std::make_shared<MemoryLimits>([now] { return now; });
    auto upstream = std::make_shared<CountingUpstream>();
    Service service(o, upstream, limits);
    const Audio audio{"OggS-fake-audio", "audio.ogg", "audio/ogg"};
    struct Case {
        const char* name;
        bool own_key;
        bool rotate_address;
        int admitted;
    };
    int address = 0;
    for (const Case& k :
         {Case{"one address, own key", true, false, 50}, Case{"many addresses, one key", true, true, 80},
          Case{"one address, server key", false, false, 50}}) {
        upstream->calls = 0;
        int ok = 0;
        // The case gets an address, and below it a key name, of its own, so it does not start with
        // buckets an earlier case used up.
        const std::string fixed_address = "10.0.0." + std::to_string(++address);
        const std::string key = std::string("gsk_") + k.name;
        for (int i = 0; i < 50000; ++i) {
            Headers h = {{"x-device-id", "dev-" + std::to_string(i)}, {"x-cleanup", "false"}};
            if (k.own_key) {
                h["x-groq-key"] = key;
            }
            const std::string from =
                k.rotate_address ? "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) : fixed_address;
            ok += service.transcribe(h, audio, from).status == 200;
        }
        // The lowest limit that the requests of a case share decides: 50 for one address, 80 for
        // one key when the addresses change.
        EXPECT_EQ(ok, k.admitted) << k.name;
        EXPECT_EQ(upstream->calls, k.admitted) << k.name;
    }
    // Refused requests made no buckets: the table holds the admitted ones and the few limits.
    EXPECT_LT(limits->size(), 400u);
    // A newcomer with its own device, key and address still gets in after 150000 requests.
    EXPECT_EQ(service.transcribe({{"x-device-id", "fresh"}, {"x-groq-key", "gsk_other"}}, audio, "10.9.9.9").status,
              200);
}

TEST_F(ProxyTest, BannerHealthAndDownloadsStayInsideTheirFolder) {
    ombrel::testing::TempHome home;
    std::filesystem::create_directories(home.path("dl"));
    home.write("dl/Ombrel_Setup-latest.exe", "installer-bytes");
    home.write("secret.txt", "do not serve");
    home.write("banner.json", R"({"banner": {"id": "n1", "text": "Hello", "frequency": "once"}})");
    // The link lies inside the folder but points outside it, which a check of the path's text
    // alone would miss.
    std::filesystem::create_symlink(home.path("secret.txt"), home.path("dl/link.txt"));
    Options o;
    o.download_dir = home.path("dl");
    o.banner_file = home.path("banner.json");
    o.latest_client_version = "1.8.0";
    start(o);
    httplib::Client c("127.0.0.1", port);

    auto banner = c.Get("/v1/banner?platform=linux&tier=all&app_version=1.7.1");
    ASSERT_TRUE(banner);
    EXPECT_EQ(Json::parse(banner->body)["banner"]["id"], "n1");
    auto health = c.Get("/health?platform=win");
    Json h = Json::parse(health->body);
    EXPECT_EQ(h["latest_client_version"], "1.8.0");
    EXPECT_EQ(h["stt_model"], "whisper-large-v3-turbo");
    EXPECT_EQ(h["llm_model"], "llama-3.3-70b-versatile");

    auto file = c.Get("/download/Ombrel_Setup-latest.exe");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, "installer-bytes");
    // Plain and percent-encoded ways up, the link, a dot file and an empty name get the same 404,
    // so the status does not tell which of them exist.
    for (const char* path : {"/download/../secret.txt", "/download/%2e%2e%2fsecret.txt", "/download/..%2Fsecret.txt",
                             "/download/link.txt", "/download/.hidden", "/download/"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body.find("do not serve"), std::string::npos) << path;
        EXPECT_TRUE(Json::parse(r->body).contains("message")) << path;
    }
}

TEST_F(ProxyTest, TheRootIsALandingPageThatLinksTheInstaller) {
    // The client's update fallback opens the server's address in a browser: it must find a page
    // there, not a 404, and the link to the installer when the server has one.
    ombrel::testing::TempHome home;
    // The folder starts empty, so the page has no installer to link at first.
    std::filesystem::create_directories(home.path("dl"));
    Options o;
    o.download_dir = home.path("dl");
    // The leading v is dropped for display and the angle brackets are escaped, as the text goes
    // into HTML.
    o.latest_client_version = "v1.10.0<script>";
    start(o);
    httplib::Client c("127.0.0.1", port);
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<h1>Ombrel</h1>"), std::string::npos);
    EXPECT_NE(page->body.find("The newest Ombrel for Linux is version 1.10.0&lt;script&gt;."), std::string::npos)
        << page->body;
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    EXPECT_EQ(page->body.find("/download/"), std::string::npos) << "no installer, no link";

    home.write("dl/ombrel_latest_amd64.deb", "deb-bytes");
    // The installer was added while the server runs, so the page has to look in the folder again
    // and not rely on what was there at start.
    page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("href=\"/download/ombrel_latest_amd64.deb\""), std::string::npos) << page->body;
    auto file = c.Get("/download/ombrel_latest_amd64.deb");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->body, "deb-bytes");
    // Other paths still answer 404 in JSON.
    auto other = c.Get("/index.html");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
}

// A self-signed certificate for 127.0.0.1, made by the openssl tool; returns false without it.
bool make_certificate(const std::string& dir, const std::string& name) {
    // The address is given as subjectAltName too, because clients check an IP address against
    // that. The quotes keep a folder name with spaces in one piece.
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        dir + "/" + name + ".key' -out '" + dir + "/" + name + ".pem' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

TEST_F(ProxyTest, ServesHttpsOnlyWithTheGivenCertificate) {
    testing::TempHome home;
    ASSERT_TRUE(make_certificate(home.dir(), "proxy")) << "openssl could not make a test certificate";
    ASSERT_TRUE(make_certificate(home.dir(), "other"));
    Options o;
    o.tls_cert_file = home.path("proxy.pem");
    o.tls_key_file = home.path("proxy.key");
    start(o);
    ASSERT_TRUE(server->uses_tls());

    httplib::SSLClient tls("127.0.0.1", port);
    // A self-signed certificate is its own authority, so the client is told to trust the very file
    // the server uses.
    tls.set_ca_cert_path(home.path("proxy.pem").c_str());
    tls.enable_server_certificate_verification(true);
    auto r = tls.Get("/health");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(Json::parse(r->body)["version"], OMBREL_VERSION);

    // Plain HTTP gets no answer, and a client that trusts another certificate refuses this one.
    httplib::Client plain("127.0.0.1", port);
    // Keeps the test short if the server just waits for a TLS handshake.
    plain.set_read_timeout(2, 0);
    EXPECT_FALSE(plain.Get("/health"));
    httplib::SSLClient wary("127.0.0.1", port);
    wary.set_ca_cert_path(home.path("other.pem").c_str());
    wary.enable_server_certificate_verification(true);
    EXPECT_FALSE(wary.Get("/health"));

    // A key that does not belong to the certificate, or a missing file, is refused at start.
    for (const auto& [cert, key] : {std::pair{"proxy.pem", "other.key"}, std::pair{"proxy.pem", "missing.key"}}) {
        Options bad = o;
        // The first pair has two existing files that do not match, the second a key file that is
        // not there.
        bad.tls_key_file = home.path(key);
        EXPECT_THROW(Server(std::make_shared<Service>(bad, std::make_shared<HttpUpstream>(bad))), std::runtime_error)
            << cert << " " << key;
    }
    // A certificate without its key is refused while the options are read, before a server is
    // made.
    EXPECT_FALSE(parse_options({"--tls-cert", "a.pem"}).options);
    EXPECT_TRUE(parse_options({"--tls-cert", "a.pem", "--tls-key", "a.key"}).options);
}

TEST(ProxyOptions, EnvironmentThenCommandLine) {
    ::setenv("OMBREL_PROXY_PORT", "9000", 1);
    ::setenv("OMBREL_PROXY_STT_MODEL", "whisper-large-v3", 1);
    // Covers both spellings, value after a space and after an equals sign. The variables are
    // removed again before the checks, as a failing ASSERT would otherwise leave them set for
    // later tests.
    auto r = parse_options({"--port", "9100", "--llm-model=llama-3.1-8b-instant"});
    ::unsetenv("OMBREL_PROXY_PORT");
    ::unsetenv("OMBREL_PROXY_STT_MODEL");
    ASSERT_TRUE(r.options) << r.error;
    // The command line wins over the variable's 9000; the speech model below, given only in the
    // environment, keeps that value.
    EXPECT_EQ(r.options->port, 9100);
    EXPECT_EQ(r.options->stt_model, "whisper-large-v3");
    EXPECT_EQ(r.options->llm_model, "llama-3.1-8b-instant");
    EXPECT_EQ(r.options->host, "127.0.0.1");

    EXPECT_FALSE(parse_options({"--port", "http"}).options);
    EXPECT_FALSE(parse_options({"--bogus"}).options);
    EXPECT_FALSE(parse_options({"--port"}).options);
    EXPECT_TRUE(parse_options({"--help"}).help);
    // --version answers even when the environment would be refused.
    ::setenv("OMBREL_PROXY_PORT", "http", 1);
    EXPECT_FALSE(parse_options({}).options);
    EXPECT_TRUE(parse_options({"--port", "1", "--version"}).version);
    ::unsetenv("OMBREL_PROXY_PORT");
    EXPECT_NE(usage_text().find("OMBREL_PROXY_KEY"), std::string::npos);
}

}  // namespace
}  // namespace ombrel::proxy
