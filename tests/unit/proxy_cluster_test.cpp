// Two ombrel-proxy processes behind a real nginx, sharing their limits through a real
// redis-server, all on loopback: what a deployment on more than one machine relies on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"
#include "testing/temp_home.h"

namespace {

using namespace std::chrono_literals;
using ombrel::testing::free_port;

// A child process whose output goes to a file; killed when the handle goes.
class Child {
  public:
    // Starts the program named by argv[0], which has to be a full path because execv does not
    // search PATH. Both output streams end up in `log`: stdout is reopened on the file and stderr
    // is then duplicated from it. If the program cannot be started the child exits with 127, which
    // wait() reports.
    Child(std::vector<std::string> argv, const std::string& log) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::FILE* out = std::freopen(log.c_str(), "w", stdout);
            (void)out;
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            std::vector<char*> args;
            for (auto& a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    // Asked to stop first: nginx's workers outlive a master that is killed outright.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (wait(5s) == -1) {
                kill(SIGKILL);
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void kill(int sig) {
        // The guard matters because pid_ is -1 once the child is reaped, and ::kill with -1 would
        // signal every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, sig);
            // SIGKILL cannot be ignored, so the child is reaped on the spot. After other signals
            // the caller goes on while the child is still shutting down, which the drain test
            // needs.
            if (sig == SIGKILL) {
                wait();
            }
        }
    }
    // The exit status, or -1 when it did not end within `limit`.
    int wait(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Forgetting the pid makes later kill() calls do nothing and later wait() calls
                // return -1, so a number the system has since given to another process is not
                // touched.
                pid_ = -1;
                // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL
                // gives 137, SIGTERM 143.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
};

// Polls up to 100 times with 20 ms between tries, so a port that refuses at once is given about
// two seconds. A fresh client each time keeps a failed connection from affecting the next try.
bool wait_for_health(int port, const std::string& path = "/health") {
    for (int i = 0; i < 100; ++i) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(0, 100000);
        if (auto r = c.Get(path); r && r->status == 200) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A call goes from the test client to nginx, on to one of the proxies and from there to upstream_,
// a speech service inside the test process that counts calls and can hold them for delay_ms. SetUp
// starts only the upstream and Redis; a test then starts its proxies and, where it needs a
// balancer, passes their ports to start_nginx.
class ProxyCluster : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/redis-server", "/usr/sbin/nginx"}) {
            if (!std::filesystem::exists(tool)) {
                GTEST_SKIP() << tool << " is not installed (scripts/setup --test)";
            }
        }
        upstream_.Post("/audio/transcriptions", [this](const httplib::Request&, httplib::Response& res) {
            ++calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
            res.set_content(R"({"text":"hello","language":"en"})", "application/json");
        });
        // Each delayed call occupies a worker while it sleeps. With 64 workers the upstream does
        // not become the bottleneck for the twenty clients of the kill test.
        upstream_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        upstream_port_ = upstream_.bind_to_any_port("127.0.0.1");
        upstream_thread_ = std::thread([this] { upstream_.listen_after_bind(); });

        redis_port_ = free_port();
        redis_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/redis-server", "--port", std::to_string(redis_port_), "--bind",
                                     "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", home_.dir()},
            home_.path("redis.log"));
    }
    void TearDown() override {
        // Stops from front to back, so that no process is still forwarding to one that has gone.
        nginx_.reset();
        proxies_.clear();
        redis_.reset();
        upstream_.stop();
        // TearDown runs after a skipped SetUp too, when the thread was not started.
        if (upstream_thread_.joinable()) {
            upstream_thread_.join();
        }
    }

    // Starts a proxy on the shared Redis; returns its port.
    int start_proxy(std::vector<std::string> extra) {
        const int port = free_port();
        std::vector<std::string> argv = {OMBREL_PROXY_BIN,
                                         "--port",
                                         std::to_string(port),
                                         "--stt-url",
                                         "http://127.0.0.1:" + std::to_string(upstream_port_),
                                         "--llm-url",
                                         "http://127.0.0.1:" + std::to_string(upstream_port_),
                                         "--redis-url",
                                         "redis://127.0.0.1:" + std::to_string(redis_port_),
                                         "--trusted-proxies",
                                         "127.0.0.1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proxies_.push_back(std::make_unique<Child>(argv, home_.path("proxy-" + std::to_string(port) + ".log")));
        EXPECT_TRUE(wait_for_health(port)) << "proxy on " << port << " did not start";
        return port;
    }

    // nginx balancing over the proxies; returns its port.
    int start_nginx(const std::vector<int>& proxies) {
        const int port = free_port();
        std::string servers;
        for (int p : proxies) {
            // One failed attempt takes a proxy out of rotation for 30 s, so clients are not sent
            // back to a dead proxy moments after it was killed.
            servers += "    server 127.0.0.1:" + std::to_string(p) + " max_fails=1 fail_timeout=30s;\n";
        }
        const std::string dir = home_.dir();
        // nginx runs in the foreground so that Child holds the master's pid. keepalive needs the
        // HTTP/1.1 and Connection lines to work. proxy_next_upstream moves a call to the other
        // proxy when the connection fails, but nginx does not resend a POST that already went out,
        // so a call in flight on a killed proxy is lost rather than made twice.
        std::ofstream(home_.path("nginx.conf"))
            << "worker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
            << "/nginx-error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
            << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/ptmp;\n"
            << "  fastcgi_temp_path " << dir << "/f;\n  uwsgi_temp_path " << dir << "/u;\n  scgi_temp_path " << dir
            << "/s;\n  upstream proxies {\n"
            << servers << "    keepalive 16;\n  }\n  server {\n    listen 127.0.0.1:" << port
            << ";\n    location / {\n      proxy_pass http://proxies;\n      proxy_http_version 1.1;\n"
            << "      proxy_set_header Connection \"\";\n"
            << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
            << "      proxy_next_upstream error timeout;\n    }\n  }\n}\n";
        // When nginx is started as root its workers run as another user and need to reach the
        // temporary folders inside this one.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                              std::filesystem::perms::others_exec);
        nginx_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-c", home_.path("nginx.conf")},
            home_.path("nginx.log"));
        EXPECT_TRUE(wait_for_health(port)) << "nginx did not start";
        return port;
    }

    static httplib::Result transcribe(int port, const std::string& device) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(20, 0);
        httplib::MultipartFormDataItems items = {{"audio", "OggS-fake-audio", "audio.ogg", "audio/ogg"}};
        return c.Post("/v1/transcribe", {{"X-Device-ID", device}, {"X-Groq-Key", "gsk_test"}, {"X-Cleanup", "false"}},
                      items);
    }

    // What a proxy's /metrics says for `series` (0 when absent).
    static long metric(int port, const std::string& series) {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get("/metrics");
        if (!r) {
            return -1;
        }
        // The trailing space pins the end of the series name. For a line `name 12` the number
        // starts at the name's length plus one, and stol stops at the end of the line.
        auto at = r->body.find(series + " ");
        return at == std::string::npos ? 0 : std::stol(r->body.substr(at + series.size() + 1));
    }

    std::atomic<int> calls{0};
    std::atomic<int> delay_ms{0};
    ombrel::testing::TempHome home_;
    httplib::Server upstream_;
    std::thread upstream_thread_;
    int upstream_port_ = 0;
    int redis_port_ = 0;
    std::unique_ptr<Child> redis_;
    std::vector<std::unique_ptr<Child>> proxies_;
    std::unique_ptr<Child> nginx_;
};

TEST_F(ProxyCluster, SharedLimitHoldsAcrossProxies) {
    const int a = start_proxy({"--rate-limit", "10"});
    const int b = start_proxy({"--rate-limit", "10"});
    const int lb = start_nginx({a, b});
    int ok = 0;
    int limited = 0;
    // The bucket refills by one every 6 s. The calls are paced over more than that, as a loaded
    // machine may spread them: the refill is shared too, and how many it can have added depends
    // on the time the calls took, not on how many were made.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
        auto r = transcribe(lb, "one-device");
        ASSERT_TRUE(r) << i;
        ok += r->status == 200;
        limited += r->status == 429;
        // Thirty pauses of 250 ms add up to at least 7.5 s, so at least one refill falls inside
        // the loop; that is why the lower bound is 10 + 1.
        std::this_thread::sleep_for(250ms);
    }
    // Dividing durations gives a whole number, cut off: 7.5 s counts one refill, 13 s counts two.
    const auto refills = static_cast<int>((std::chrono::steady_clock::now() - start) / 6s);
    // Separate buckets would admit about twice as many.
    EXPECT_GE(ok, 11);
    EXPECT_LE(ok, 10 + refills);
    EXPECT_EQ(ok + limited, 30);
    // Both proxies took part, and each reports what it refused.
    const std::string served = "ombrel_proxy_requests_total{route=\"/v1/transcribe\",status=\"429\"}";
    EXPECT_GT(metric(a, served), 0);
    EXPECT_GT(metric(b, served), 0);
    EXPECT_EQ(metric(a, "ombrel_proxy_limited_total{limit=\"device\"}") +
                  metric(b, "ombrel_proxy_limited_total{limit=\"device\"}"),
              limited);
}

TEST_F(ProxyCluster, KilledProxyLosesOnlyItsInFlightCalls) {
    // With the three limits off, a refusal cannot be mistaken for a call lost to the kill.
    const std::vector<std::string> unlimited = {"--rate-limit",         "0", "--key-rate-limit", "0",
                                                "--address-rate-limit", "0"};
    const int a = start_proxy(unlimited);
    const int b = start_proxy(unlimited);
    const int lb = start_nginx({a, b});
    // Six calls of 300 ms keep each client busy for about 1.8 s, so the kill after 700 ms meets
    // calls in flight and leaves more to come.
    delay_ms = 300;
    constexpr int kClients = 20;
    constexpr int kEach = 6;
    std::atomic<int> ok{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            for (int j = 0; j < kEach; ++j) {
                auto r = transcribe(lb, "d" + std::to_string(i));
                (r && r->status == 200 ? ok : failed)++;
            }
        });
    }
    std::this_thread::sleep_for(700ms);
    proxies_[0]->kill(SIGKILL);
    for (auto& t : clients) {
        t.join();
    }
    // A client has at most one call in flight, so at most one per client was lost.
    EXPECT_LE(failed.load(), kClients);
    EXPECT_EQ(ok + failed, kClients * kEach);
    EXPECT_GE(ok.load(), kClients * kEach - kClients);
    // The survivor took the rest: its own share and everything after the kill.
    EXPECT_GT(metric(b, "ombrel_proxy_requests_total{route=\"/v1/transcribe\",status=\"200\"}"), kClients * kEach / 2);
}

TEST_F(ProxyCluster, SigtermDrainsInFlightCalls) {
    const int a = start_proxy({"--drain-grace", "1"});
    delay_ms = 800;
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&, i] {
            auto r = transcribe(a, "d" + std::to_string(i));
            ok += r && r->status == 200;
        });
    }
    // Waits until the eight calls have reached the upstream, where each is held for 800 ms; a
    // signal sent earlier could meet calls the proxy had not accepted yet.
    while (calls < 8) {
        std::this_thread::sleep_for(10ms);
    }
    proxies_[0]->kill(SIGTERM);
    // 200 ms is inside both the one-second grace and the 800 ms of the calls, so the proxy still
    // listens but already reports that it is not ready.
    std::this_thread::sleep_for(200ms);
    httplib::Client c("127.0.0.1", a);
    auto ready = c.Get("/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(ok.load(), 8);
    // A proxy that died from the signal would give 143 here; 0 shows it finished its drain and
    // left by itself.
    EXPECT_EQ(proxies_[0]->wait(), 0);
}

}  // namespace
