/*
 * Runs http::Client against real servers on the loopback interface and checks both what goes over
 * the wire and what comes back. RawServer records request heads and sends hand-made replies, which
 * suits checks of header order, connections and silence; LoopbackServer wraps an httplib server
 * for uploads, streams and echoes. A test sets its replies or routes, starts the server and only
 * then sends. Failures are told apart by exception type, and time limits are checked with a steady
 * clock and generous upper bounds.
 */
#include "ombrel/base/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/loopback.h"

namespace ombrel {
namespace {

using testing::LoopbackServer;
using testing::raw_reply;
using testing::RawServer;
using Clock = std::chrono::steady_clock;

// Built from the source directory, so the tests find their files from whatever directory they are
// run.
std::string fixture(const std::string& name) {
    return std::string(OMBREL_SOURCE_DIR) + "/tests/fixtures/" + name;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Looks through the list of files mapped into this process, which Linux offers under /proc. The
// name is matched without its end, so a version suffix does not matter.
bool libcurl_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/libcurl.so") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A program that sends nothing maps neither libcurl nor the TLS libraries behind it; the first
// clients, made on several threads at once, load it between them.
TEST(HttpDeathTest, LoadsLibcurlWithTheFirstClients) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, that no other test sent from
    // The block runs in a child process, whose failed expectations would not count in the parent.
    // It therefore reports through one line on stderr, which the parent matches along with the
    // exit code.
    EXPECT_EXIT(
        {
            const bool at_start = libcurl_mapped();
            LoopbackServer server;
            server.server.Get("/x", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("{}", "application/json");
            });
            server.start();
            std::atomic<int> answered{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < 4; ++i) {
                // Each thread makes its own client, so the first use of the library is contended.
                threads.emplace_back([&] {
                    http::Client client;
                    answered += client.get(server.url() + "/x").status == 200 ? 1 : 0;
                });
            }
            for (auto& t : threads) {
                t.join();
            }
            std::fprintf(stderr, "at start %d, answered %d, after %d\n", at_start, answered.load(), libcurl_mapped());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "at start 0, answered 4, after 1");
}

TEST(Http, SendsCustomHeadersInOrderAfterCurlsOwn) {
    RawServer raw;
    raw.start();
    http::Client client({.user_agent = "Tester/1"});
    http::Request r;
    r.url = raw.url() + "/v1/x?q=1";
    // The names are out of alphabetical order to show that nothing sorts them. The empty value
    // matters because libcurl takes a plain "Name:" as an order to leave the header out; it must
    // still arrive as "X-Empty:".
    r.headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}, {"X-C", "three words"}};
    http::Response resp = client.send(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.header("content-type").value_or(""), "application/json");
    auto reqs = raw.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.substr(0, reqs[0].head.find("\r\n")), "GET /v1/x?q=1 HTTP/1.1");
    std::vector<std::string> ours;
    for (const auto& line : reqs[0].header_lines()) {
        // Picks out the custom headers, so the comparison does not depend on which ones curl adds
        // itself.
        if (line.rfind("X-", 0) == 0) {
            ours.push_back(line);
        }
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"X-B: 2", "X-A: 1", "X-Empty:", "X-C: three words"}));
    EXPECT_EQ(reqs[0].header("User-Agent"), "Tester/1");
    EXPECT_FALSE(reqs[0].has_header("Expect"));
}

TEST(Http, PostsJsonAndKeepsAGivenContentType) {
    RawServer raw;
    raw.start();
    http::Client client;
    auto resp = client.post_json(raw.url() + "/j", Json{{"b", 1}, {"a", "é"}}, {{"X-First", "1"}});
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.json(), Json::object());
    auto req = raw.requests().at(0);
    // The keys keep the order in which they were given, b before a, and the é is sent as UTF-8 and
    // not as an escape.
    EXPECT_EQ(req.body, R"({"b":1,"a":"é"})");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    auto names = req.header_names();
    // A missing name would give end() and compare as greater, but the line above the list has
    // already shown that Content-Type is there.
    EXPECT_GT(std::find(names.begin(), names.end(), "Content-Type"), std::find(names.begin(), names.end(), "X-First"));

    http::Request r;
    r.method = "POST";
    r.url = raw.url() + "/t";
    // The caller's own type must win over any default.
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = "hello";
    client.send(r);
    EXPECT_EQ(raw.requests().at(1).header("Content-Type"), "text/plain");
    EXPECT_EQ(raw.requests().at(1).body, "hello");
}

TEST(Http, UploadsMultipartParts) {
    LoopbackServer srv;
    std::string seen;
    srv.server.Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
        auto file = req.get_file_value("audio");
        auto field = req.get_file_value("note");
        seen =
            file.filename + "|" + file.content_type + "|" + std::to_string(file.content.size()) + "|" + field.content;
        res.set_content(file.content.substr(0, 4), "text/plain");
    });
    srv.start();
    // The length is given because the data holds a zero byte; without it the string would stop
    // after "OggS". The 7 bytes and the 100000 below make the 100007 the server reports.
    std::string audio("OggS\0\x01\x02", 7);
    audio += std::string(100000, 'x');
    http::Client client;
    http::Request r;
    r.method = "POST";
    r.url = srv.url() + "/up";
    // A part is name, content, file name and content type. The second has no file name and arrives
    // as a plain field.
    r.parts = {{"audio", audio, "audio.ogg", "audio/ogg"}, {"note", "hi", "", ""}};
    auto resp = client.send(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "OggS");
    EXPECT_EQ(seen, "audio.ogg|audio/ogg|100007|hi");
}

TEST(Http, ReusesTheConnectionBetweenCalls) {
    RawServer raw;
    raw.start();
    http::Client client;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.get(raw.url() + "/r").status, 200);
    }
    EXPECT_EQ(raw.requests().size(), 3u);
    // One accepted connection for three requests: the client keeps it open between calls.
    EXPECT_EQ(raw.connections(), 1);
}

TEST(Http, KeepsCookiesAcrossCallsAndConcurrentHandles) {
    RawServer raw;
    // Counts the /slow requests that have arrived. Each waits until there are two, so the calls
    // must overlap and one connection cannot serve both in turn.
    std::atomic<int> slow{0};
    raw.reply = [&](const testing::RawRequest& req) {
        // The path starts after "GET ", four characters, and runs to the next blank.
        std::string path = req.head.substr(4, req.head.find(' ', 4) - 4);
        if (path == "/slow") {
            ++slow;
            while (slow.load() < 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return raw_reply(200, "{}");
        }
        if (path == "/login") {
            return raw_reply(200, "{}", "OK", "Set-Cookie: session=abc; Path=/\r\n");
        }
        if (path == "/logout") {
            // An expiry date in the past is how a server deletes a cookie.
            return raw_reply(200, "{}", "OK",
                             "Set-Cookie: session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n");
        }
        return raw_reply(200, "{}");
    };
    raw.start();
    http::Client client;
    // Two handles exist after two calls that overlap.
    std::thread a([&] { client.get(raw.url() + "/slow"); });
    std::thread b([&] { client.get(raw.url() + "/slow"); });
    a.join();
    b.join();
    client.get(raw.url() + "/login");
    // Arms the meeting point again. Left at 2, it would let the next call through at once, and a
    // single handle could then serve both. The first pair has been joined, so nobody is still
    // waiting on the counter.
    slow = 0;
    std::thread c([&] { client.get(raw.url() + "/slow"); });
    std::thread d([&] { client.get(raw.url() + "/slow"); });
    c.join();
    d.join();
    auto reqs = raw.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_FALSE(reqs[0].has_header("Cookie"));
    // Requests 0 and 1 are the first pair, 2 is the login, 3 and 4 the second pair. Only one
    // handle received the cookie, yet both send it, so the handles share their cookies.
    EXPECT_EQ(reqs[3].header("Cookie"), "session=abc");
    EXPECT_EQ(reqs[4].header("Cookie"), "session=abc");

    client.get(raw.url() + "/logout");
    client.get(raw.url() + "/after");
    EXPECT_FALSE(raw.requests().back().has_header("Cookie"));
}

TEST(Http, ReturnsErrorStatusesAndRaisesThemOnRequest) {
    RawServer raw;
    raw.reply = [](const testing::RawRequest&) { return raw_reply(429, R"({"message":"slow down"})"); };
    raw.start();
    http::Client client;
    // An error status is an ordinary return value of get; it becomes an exception only when the
    // caller asks with raise_for_status.
    auto resp = client.get(raw.url() + "/");
    EXPECT_EQ(resp.status, 429);
    try {
        http::raise_for_status(resp);
        FAIL() << "no StatusError";
    } catch (const http::StatusError& e) {
        EXPECT_EQ(e.status(), 429);
        EXPECT_EQ(e.response().json()["message"], "slow down");
        EXPECT_STREQ(e.what(), "HTTP error 429");
    }
    // 399 and 600 lie just outside the 4xx and 5xx classes and must not throw.
    resp.status = 399;
    EXPECT_NO_THROW(http::raise_for_status(resp));
    resp.status = 600;
    EXPECT_NO_THROW(http::raise_for_status(resp));
}

TEST(Http, ReportsABodyThatIsNotJson) {
    http::Response r;
    r.body = "<html>502</html>";
    // The body is decoded when json() is called, so a reply with an HTML error page can still be
    // held and inspected.
    EXPECT_THROW(r.json(), http::DecodeError);
}

TEST(Http, RefusesAReplyLargerThanTheLimit) {
    RawServer raw;
    raw.reply = [](const testing::RawRequest&) { return raw_reply(200, std::string(300000, 'a')); };
    raw.start();
    http::Client client;
    http::Request r;
    r.url = raw.url() + "/";
    r.max_body_bytes = 100000;
    EXPECT_THROW(client.send(r), http::Error);
    // A body of exactly the limit is accepted, and the client still works after the refusal.
    r.max_body_bytes = 300000;
    EXPECT_EQ(client.send(r).body.size(), 300000u);
}

TEST(Http, ClassifiesConnectionFailures) {
    http::Client client;
    // A port nobody listens on: refused.
    try {
        client.get(testing::refused_url() + "/", {}, 5);
        FAIL();
    } catch (const http::ConnectError& e) {
        EXPECT_FALSE(e.timed_out());
    }
    // The .invalid domain is reserved and never resolves. A failed lookup counts as a failure to
    // connect, while the unsupported schemes and the empty host below are faults of the URL.
    EXPECT_THROW(client.get("http://no-such-host.invalid/", {}, 5), http::ConnectError);
    EXPECT_THROW(client.get("ftp://127.0.0.1/", {}, 5), http::InvalidUrl);
    EXPECT_THROW(client.get("http://", {}, 5), http::InvalidUrl);
    EXPECT_THROW(client.get("file:///etc/passwd", {}, 5), http::InvalidUrl);
}

TEST(Http, ATlsHandshakeThatNeverEndsIsAConnectTimeout) {
    RawServer raw;  // accepts TCP, never speaks TLS
    raw.start();
    http::Client client;
    http::Request r;
    r.url = "https://127.0.0.1:" + std::to_string(raw.port()) + "/";
    // The handshake belongs to connecting: this limit has to end it. If the 30 seconds for reading
    // applied instead, the bound of 5 seconds below would fail.
    r.connect_timeout_s = 0.5;
    r.read_timeout_s = 30;
    auto start = Clock::now();
    try {
        client.send(r);
        FAIL();
    } catch (const http::ConnectError& e) {
        EXPECT_TRUE(e.timed_out());
    }
    EXPECT_LT(seconds_since(start), 5.0);
    raw.stop();
}

TEST(Http, TheReadTimeoutBoundsEachSilenceNotTheExchange) {
    RawServer silent;
    // An empty reply makes the server take the request and stay silent.
    silent.reply = [](const testing::RawRequest&) { return std::string(); };
    silent.start();
    http::Client client;
    http::Request r;
    r.url = silent.url() + "/";
    r.read_timeout_s = 1;
    auto start = Clock::now();
    EXPECT_THROW(client.send(r), http::ReadTimeout);
    EXPECT_LT(seconds_since(start), 4.0);
    silent.stop();

    // A reply that trickles for longer than the time-out, never pausing that long, completes.
    LoopbackServer srv;
    srv.server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            // The offset is the number of bytes sent so far. Ten pieces of two bytes, each after
            // 300 ms, take about 3 seconds.
            if (offset >= 20) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sink.write("ab", 2);
            return true;
        });
    });
    srv.start();
    r.url = srv.url() + "/trickle";
    // Shorter than the whole reply, but much longer than one pause of 0.3 seconds.
    r.read_timeout_s = 2;
    r.headers = {{"Accept-Encoding", "identity"}};  // a compressing server would hold the pieces back
    start = Clock::now();
    EXPECT_EQ(client.send(r).body, "abababababababababab");
    // Proves that the exchange really outlasted the time-out; otherwise the test would show
    // nothing.
    EXPECT_GT(seconds_since(start), 2.5);
}

TEST(Http, VerifiesTlsCertificates) {
    httplib::SSLServer tls(fixture("tls/loopback.crt").c_str(), fixture("tls/loopback.key").c_str());
    ASSERT_TRUE(tls.is_valid());
    tls.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"ok\":1}", "text/json"); });
    // Binding before the thread starts makes the port known here; the loop below then waits until
    // the server is running.
    int port = tls.bind_to_any_port("127.0.0.1");
    std::thread t([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    {
        http::Client client;
        try {
            client.get(url, {}, 5);
            // FAIL would return from the test at once and destroy the thread t while it is still
            // joinable, which ends the whole program. ADD_FAILURE records the failure and goes on
            // to the join.
            ADD_FAILURE() << "self-signed certificate accepted";
        } catch (const http::ConnectError& e) {
            EXPECT_FALSE(e.timed_out());
        }
    }
    {
        http::Client trusting({.ca_file = fixture("tls/loopback.crt")});
        // The same server is accepted once its own certificate is given as the authority.
        EXPECT_EQ(trusting.get(url, {}, 5).json()["ok"], 1);
        // The name must match too.
        EXPECT_THROW(trusting.get("https://127.0.0.2:" + std::to_string(port) + "/", {}, 5), http::ConnectError);
    }
    tls.stop();
    t.join();
}

TEST(Http, StreamsDownloadsWithProgressAndCancellation) {
    LoopbackServer srv;
    const std::string payload(2 << 20, 'z');
    srv.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload, "application/octet-stream");
    });
    srv.server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::string chunk(4096, 'e');
            // Passing on the result of write lets the endless reply stop when the client has gone.
            return sink.write(chunk.data(), chunk.size());
        });
    });
    srv.start();
    http::Client client;

    std::size_t got = 0;
    std::uint64_t last_seen = 0;
    std::optional<std::uint64_t> total;
    http::Request r;
    r.url = srv.url() + "/big";
    r.max_body_bytes = 1024;  // does not apply to a sink
    r.sink = [&](std::string_view chunk) {
        got += chunk.size();
        return true;
    };
    r.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> t) {
        last_seen = received;
        // The total may be absent from a call, so the last one known is kept.
        if (t) {
            total = t;
        }
        return true;
    };
    auto resp = client.send(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body.empty());
    EXPECT_EQ(got, payload.size());
    EXPECT_EQ(total.value_or(0), payload.size());
    EXPECT_EQ(last_seen, payload.size());

    // A sink that refuses more, then a cancel flag set from another thread.
    r.url = srv.url() + "/endless";
    r.on_progress = nullptr;
    // Reset because the new sink measures against 20000; the 2 MiB of the first download would
    // make it refuse the very first chunk.
    got = 0;
    r.sink = [&](std::string_view chunk) {
        got += chunk.size();
        return got < 20000;
    };
    EXPECT_THROW(client.send(r), http::Cancelled);

    std::atomic<bool> cancel{false};
    r.sink = [](std::string_view) { return true; };
    // The request holds only a pointer, so the flag must outlive the send.
    r.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    auto start = Clock::now();
    // The sink accepts everything and the reply has no end, so only the flag can stop this call.
    // It ends in the same exception as a refusing sink.
    EXPECT_THROW(client.send(r), http::Cancelled);
    canceller.join();
    EXPECT_LT(seconds_since(start), 3.0);
}

TEST(Http, RefusesHeadersThatWouldSplitTheRequest) {
    http::Client client;
    http::Request r;
    r.url = "http://127.0.0.1:9/";
    // After the line break, X-Evil would stand on the wire as a header of its own. The colon in
    // the name further down would likewise move the border between name and value.
    r.headers = {{"X-Key", "a\r\nX-Evil: 1"}};
    EXPECT_THROW(client.send(r), http::Error);
    r.headers = {{"X-Bad:Name", "v"}};
    EXPECT_THROW(client.send(r), http::Error);
}

TEST(Http, ServesConcurrentCallsFromOneClient) {
    LoopbackServer srv;
    srv.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/json");
    });
    srv.start();
    http::Client client;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is copied because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                auto resp = client.post_json(srv.url() + "/echo", Json{{"t", t}, {"i", i}});
                // Each reply is compared with the very pair that was sent, so replies swapped
                // between threads would leave the count short of 6 × 8 = 48.
                if (resp.json() == Json{{"t", t}, {"i", i}}) {
                    ++ok;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(ok.load(), 48);
}

}  // namespace
}  // namespace ombrel
