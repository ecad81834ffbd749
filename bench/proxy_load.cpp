// Load test of ombrel-proxy on loopback: N concurrent transcribe requests of a 5-second OGG/Opus
// recording against a fake upstream that answers at once. Prints requests per second and the
// proxy's own latency (the time the client waits, minus nothing: the upstream answers at once).
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "ombrel/base/wav.h"
#include "ombrel/dictation/audio_compression.h"
#include "proxy/http_upstream.h"
#include "proxy/server.h"

namespace {

std::string five_second_ogg() {
    std::vector<std::int16_t> samples(16000 * 5);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            static_cast<std::int16_t>(9000.0 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
    }
    auto wav = ombrel::wav::encode_pcm16_mono(samples, 16000);
    return ombrel::audio_compression::wav_bytes_to_ogg_opus(std::string(wav.begin(), wav.end()));
}

}  // namespace

int main(int argc, char** argv) {
    const int concurrency = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::string ogg = five_second_ogg();

    httplib::Server fake;
    // The fake must not be the bottleneck: one worker per connection the proxy may open to it.
    fake.new_task_queue = [concurrency] { return new httplib::ThreadPool(static_cast<std::size_t>(concurrency) + 8); };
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
    o.threads = std::max(concurrency, 8);
    auto service = std::make_shared<ombrel::proxy::Service>(o, std::make_shared<ombrel::proxy::HttpUpstream>(o));
    ombrel::proxy::Server server(service);
    int port = server.bind_any_port();
    std::thread server_thread([&] { server.serve(); });
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::vector<double> latencies_ms(static_cast<std::size_t>(concurrency));
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < concurrency; ++i) {
        clients.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(60, 0);
            httplib::Headers h = {{"X-Device-ID", "dev" + std::to_string(i)},
                                  {"X-Groq-Key", "gsk_load"},
                                  {"X-Cleanup", "true"},
                                  {"X-Audio-Duration", "5.000"}};
            httplib::MultipartFormDataItems items = {{"audio", ogg, "audio.ogg", "audio/ogg"}};
            while (!go) {
                std::this_thread::yield();
            }
            auto t0 = std::chrono::steady_clock::now();
            auto res = c.Post("/v1/transcribe", h, items);
            auto t1 = std::chrono::steady_clock::now();
            if (!res || res->status != 200) {
                if (failures++ < 3) {
                    std::fprintf(stderr, "failure: %s\n",
                                 res ? std::to_string(res->status).c_str() : httplib::to_string(res.error()).c_str());
                }
            }
            latencies_ms[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(t1 - t0).count();
        });
    }
    auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& t : clients) {
        t.join();
    }
    double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(latencies_ms.begin(), latencies_ms.end());
    auto pct = [&](double p) {
        return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(p * latencies_ms.size()))];
    };
    std::printf("requests=%d ogg_bytes=%zu failures=%d wall=%.3fs rps=%.1f p50=%.1fms p99=%.1fms\n", concurrency,
                ogg.size(), failures.load(), total_s, concurrency / total_s, pct(0.50), pct(0.99));
    server.stop();
    server_thread.join();
    fake.stop();
    fake_thread.join();
    return failures == 0 ? 0 : 1;
}
