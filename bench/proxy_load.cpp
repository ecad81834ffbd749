// Load test of ombrel-proxy on loopback, beside nginx serving a static file as the reference for
// what this machine can do:
//   1. N concurrent transcribe requests (default 2,000) of a 5-second OGG/Opus recording against
//      a fake upstream that answers at once: requests per second, p50 and p99;
//   2. /health latency while M slow clients (default 1,000) hang on half-sent request heads.
// Beside the first it prints the mean time of the proxy's upstream calls and what the stand-in
// upstream serves on its own, so that the proxy's own share of the time shows.
// nginx (when installed) gets the same load: N concurrent GETs of a static file, then the
// static file's latency beside M slow clients.
// Usage: bench_proxy_load [concurrent] [slow_clients] [upstream_workers]
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "ombrel/base/wav.h"
#include "ombrel/dictation/audio_compression.h"
#include "proxy/http_upstream.h"
#include "proxy/server.h"
#include "testing/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrel::testing::free_port;

std::string five_second_ogg() {
    std::vector<std::int16_t> samples(16000 * 5);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            static_cast<std::int16_t>(9000.0 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
    }
    auto wav = ombrel::wav::encode_pcm16_mono(samples, 16000);
    return ombrel::audio_compression::wav_bytes_to_ogg_opus(std::string(wav.begin(), wav.end()));
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// `concurrency` clients at once, each one request; prints throughput and latency.
void burst(const char* label, int concurrency, const std::function<bool()>& request) {
    std::vector<double> ms(static_cast<std::size_t>(concurrency));
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < concurrency; ++i) {
        clients.emplace_back([&, i] {
            while (!go) {
                std::this_thread::yield();
            }
            const auto t0 = Clock::now();
            if (!request()) {
                ++failures;
            }
            ms[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        });
    }
    const auto start = Clock::now();
    go = true;
    for (auto& t : clients) {
        t.join();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-34s requests=%d failures=%d wall=%.3fs rps=%.1f p50=%.1fms p99=%.1fms\n", label, concurrency,
                failures.load(), wall, concurrency / wall, percentile(ms, 0.50), percentile(ms, 0.99));
}

// The mean of one upstream call's latency histogram in the proxy's metrics, in milliseconds.
double upstream_mean_ms(const std::string& metrics, const std::string& call) {
    auto value = [&](const std::string& series) {
        const std::string name = "ombrel_proxy_upstream_seconds_" + series + "{call=\"" + call + "\"} ";
        const auto at = metrics.find(name);
        return at == std::string::npos ? 0.0 : std::atof(metrics.c_str() + at + name.size());
    };
    const double count = value("count");
    return count > 0 ? 1000.0 * value("sum") / count : 0.0;
}

// Slow clients on raw sockets, each with a half-sent head and a header line now and then; the
// addresses spread over 127/8 as they would over the internet.
class SlowClients {
  public:
    SlowClients(int port, int count) {
        for (int i = 0; i < count; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>(2 + i / 50));
            sockaddr_in remote{};
            remote.sin_family = AF_INET;
            remote.sin_port = htons(static_cast<std::uint16_t>(port));
            remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
                ::close(fd);
                continue;
            }
            const std::string head = "POST /v1/transcribe HTTP/1.1\r\nHost: bench\r\n";
            (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            fds_.push_back(fd);
        }
        thread_ = std::thread([this] {
            for (int round = 0; !done_; ++round) {
                const std::string line = "X-Slow-" + std::to_string(round) + ": 1\r\n";
                for (int fd : fds_) {
                    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                for (int i = 0; i < 10 && !done_; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });
    }
    ~SlowClients() {
        done_ = true;
        thread_.join();
        for (int fd : fds_) {
            ::close(fd);
        }
    }
    std::size_t connected() const { return fds_.size(); }

  private:
    std::vector<int> fds_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Sequential GETs of `path` while the slow clients hang; prints the latency.
void latency_beside_slow_clients(const char* label, int port, const std::string& path, int slow) {
    SlowClients hang(port, slow);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> ms;
    int failures = 0;
    for (int i = 0; i < 200; ++i) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(5, 0);
        const auto t0 = Clock::now();
        auto r = c.Get(path);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        failures += !(r && r->status == 200);
    }
    std::printf("%-34s slow_clients=%zu probes=200 failures=%d p50=%.2fms p99=%.2fms max=%.2fms\n", label,
                hang.connected(), failures, percentile(ms, 0.50), percentile(ms, 0.99), percentile(ms, 1.0));
}

// nginx serving a static file as large as the proxy's /health answer; pid, or -1 without nginx.
pid_t start_nginx(const std::string& dir, int port, std::size_t file_size) {
    if (!std::filesystem::exists("/usr/sbin/nginx")) {
        return -1;
    }
    std::filesystem::create_directories(dir + "/www");
    std::ofstream(dir + "/www/health.json") << std::string(file_size, 'x');
    std::ofstream(dir + "/nginx.conf") << "worker_processes auto;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
                                       << "error_log " << dir << "/error.log;\nworker_rlimit_nofile 20000;\n"
                                       << "events { worker_connections 8000; }\nhttp {\n  access_log off;\n"
                                       << "  client_body_temp_path " << dir << "/b;\n  proxy_temp_path " << dir
                                       << "/p;\n  fastcgi_temp_path " << dir << "/f;\n  uwsgi_temp_path " << dir
                                       << "/u;\n  scgi_temp_path " << dir
                                       << "/s;\n  server {\n    listen 127.0.0.1:" << port
                                       << " backlog=4096;\n    root " << dir << "/www;\n  }\n}\n";
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    std::filesystem::permissions(dir + "/www", std::filesystem::perms::all);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stderr);
        ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), nullptr);
        ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
        httplib::Client c("127.0.0.1", port);
        if (auto r = c.Get("/health.json"); r && r->status == 200) {
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int concurrency = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int slow = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int workers = argc > 3 ? std::atoi(argv[3]) : ombrel::proxy::Options{}.threads;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const std::string ogg = five_second_ogg();

    httplib::Server fake;
    // The fake must not be the bottleneck: one worker per connection the proxy may open to it.
    fake.new_task_queue = [] { return new httplib::ThreadPool(80); };
    fake.Post("/audio/transcriptions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"text":"hello world","language":"english"})", "application/json");
    });
    fake.Post("/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"choices":[{"message":{"content":"Hello, world."}}]})", "application/json");
    });
    fake.set_tcp_nodelay(true);
    int fake_fd = -1;
    fake.set_socket_options([&fake_fd](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        fake_fd = sock;
    });
    int fake_port = fake.bind_to_any_port("127.0.0.1");
    ::listen(fake_fd, SOMAXCONN);
    std::thread fake_thread([&] { fake.listen_after_bind(); });
    while (!fake.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    ombrel::proxy::Options o;
    o.stt_base_url = o.llm_base_url = "http://127.0.0.1:" + std::to_string(fake_port);
    o.rate_limit_per_minute = 0;
    o.key_rate_limit_per_minute = 0;
    o.address_rate_limit_per_minute = 0;
    o.max_connections_per_address = 0;  // every bench client comes from loopback
    o.threads = std::max(1, workers);
    auto service = std::make_shared<ombrel::proxy::Service>(o, std::make_shared<ombrel::proxy::HttpUpstream>(o));
    ombrel::proxy::Server server(service);
    int port = server.bind_any_port();
    std::thread server_thread([&] { server.serve(); });
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("ogg_bytes=%zu workers=%d\n", ogg.size(), o.threads);

    burst("proxy transcribe", concurrency, [&] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        httplib::Headers h = {{"X-Groq-Key", "gsk_load"}, {"X-Cleanup", "true"}};
        httplib::MultipartFormDataItems items = {{"audio", ogg, "audio.ogg", "audio/ogg"}};
        auto res = c.Post("/v1/transcribe", h, items);
        return res && res->status == 200;
    });
    // Time inside the upstream calls, against the time each request took in all.
    const std::string metrics = service->metrics().render();
    std::printf("%-34s speech_mean=%.2fms chat_mean=%.2fms\n", "proxy upstream calls",
                upstream_mean_ms(metrics, "speech"), upstream_mean_ms(metrics, "chat"));
    // The stand-in alone, one call per request where the proxy makes two: what it can give.
    burst("stand-in upstream alone", concurrency, [&] {
        httplib::Client c("127.0.0.1", fake_port);
        c.set_read_timeout(60, 0);
        httplib::MultipartFormDataItems items = {{"file", ogg, "audio.ogg", "audio/ogg"}, {"model", "m", "", ""}};
        auto res = c.Post("/audio/transcriptions", {{"Accept-Encoding", "identity"}}, items);
        return res && res->status == 200;
    });
    latency_beside_slow_clients("proxy /health", port, "/health", slow);

    const std::size_t health_size = service->health().body.dump().size();
    const std::string dir = std::filesystem::temp_directory_path() / ("ombrel-bench-nginx-" + std::to_string(getpid()));
    const int nginx_port = free_port();
    if (pid_t nginx = start_nginx(dir, nginx_port, health_size); nginx > 0) {
        burst("nginx static file", concurrency, [&] {
            httplib::Client c("127.0.0.1", nginx_port);
            c.set_read_timeout(60, 0);
            auto res = c.Get("/health.json");
            return res && res->status == 200;
        });
        latency_beside_slow_clients("nginx static file", nginx_port, "/health.json", slow);
        ::kill(nginx, SIGTERM);
        ::waitpid(nginx, nullptr, 0);
    } else {
        std::printf("nginx not installed: no reference run\n");
    }
    std::filesystem::remove_all(dir);

    server.stop();
    server_thread.join();
    fake.stop();
    fake_thread.join();
    return 0;
}
