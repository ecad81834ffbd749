// ombrel-proxy: the transcription service that the Ombrel client talks to.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "ombrel/base/log.h"
#include "proxy/http_upstream.h"
#include "proxy/options.h"
#include "proxy/redis_limits.h"
#include "proxy/server.h"

// Set-up runs in a fixed order: options, signal mask, descriptor limit, rate limits, service,
// listening socket, then the watcher thread and serve(). Exit status 2 stands for bad options or a
// bad Redis address, 1 for a server that cannot be built or cannot listen, 0 for help, version and
// a finished run.
int main(int argc, char** argv) {
    using namespace ombrel;
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = proxy::parse_options(args);
    if (parsed.help) {
        std::fputs(proxy::usage_text().c_str(), stdout);
        return 0;
    }
    if (parsed.version) {
        std::printf("ombrel-proxy %s\n", OMBREL_VERSION);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "ombrel-proxy: %s\n", parsed.error.c_str());
        return 2;
    }
    const proxy::Options options = *parsed.options;

    // SIGINT and SIGTERM end the server cleanly from a watcher thread, never inside a handler.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // Threads inherit the mask of the thread that starts them, so it is set before the code below
    // creates any. A thread with these signals unblocked could receive one and end the process by
    // its default action.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

    // Each connection holds a descriptor: take the whole allowance, not the soft 1024.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // Stays null when no Redis URL is set. A URL that does not parse ends the start, but a Redis
    // that does not answer only logs a warning, and the same object is used either way.
    std::shared_ptr<proxy::Limits> limits;
    if (!options.redis_url.empty()) {
        auto address = proxy::parse_redis_url(options.redis_url);
        if (!address) {
            std::fprintf(stderr, "ombrel-proxy: --redis-url must look like redis://host:6379/0\n");
            return 2;
        }
        auto redis = std::make_shared<proxy::RedisLimits>(*address);
        if (redis->reachable()) {
            log::info("Rate limits shared through Redis at {}:{}", address->host, address->port);
        } else {
            log::warning("Redis at {}:{} does not answer; limiting in this process until it does", address->host,
                         address->port);
        }
        limits = redis;
    }
    auto service = std::make_shared<proxy::Service>(options, std::make_shared<proxy::HttpUpstream>(options), limits);
    std::unique_ptr<proxy::Server> server_holder;
    try {
        server_holder = std::make_unique<proxy::Server>(service);
    } catch (const std::exception& e) {
        log::error("{}", e.what());
        return 1;
    }
    proxy::Server& server = *server_holder;
    // Binding comes before the watcher starts, because returning from here with a thread still
    // joinable would call std::terminate.
    if (!server.bind()) {
        log::error("Cannot listen on {}:{}", options.host, options.port);
        return 1;
    }
    std::thread watcher([&] {
        signalfd_siginfo info{};
        // The read blocks until one of the two signals arrives. With the default options the
        // second duration given to drain is 120 + 2 * 120 = 360 seconds.
        if (sfd >= 0 && ::read(sfd, &info, sizeof info) == sizeof info) {
            log::info("Signal {} received — shutting down", info.ssi_signo);
            // The calls in flight are answered first; their upstream calls are bounded.
            server.drain(std::chrono::seconds(options.drain_grace_s),
                         std::chrono::seconds(options.body_timeout_s + 2 * options.request_timeout_s));
        }
    });

    log::info("ombrel-proxy {} listening on {}://{}:{} (speech {} via {}, language model {} via {})", OMBREL_VERSION,
              server.uses_tls() ? "https" : "http", options.host, options.port, options.stt_model, options.stt_base_url,
              options.llm_model, options.llm_base_url);
    if (options.server_key.empty()) {
        log::info("No server key set: clients must send their own Groq API key");
    }
    server.serve();
    // The watcher uses server, options and sfd by reference, so it must end before main's locals
    // are destroyed.
    watcher.join();
    return 0;
}
