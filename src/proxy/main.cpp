// ombrel-proxy: the transcription service that the Ombrel client talks to.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/signalfd.h>
#include <unistd.h>

#include "ombrel/base/log.h"
#include "proxy/http_upstream.h"
#include "proxy/options.h"
#include "proxy/server.h"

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
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

    auto service = std::make_shared<proxy::Service>(options, std::make_shared<proxy::HttpUpstream>(options));
    std::unique_ptr<proxy::Server> server_holder;
    try {
        server_holder = std::make_unique<proxy::Server>(service);
    } catch (const std::exception& e) {
        log::error("{}", e.what());
        return 1;
    }
    proxy::Server& server = *server_holder;
    if (!server.bind()) {
        log::error("Cannot listen on {}:{}", options.host, options.port);
        return 1;
    }
    std::thread watcher([&] {
        signalfd_siginfo info{};
        if (sfd >= 0 && ::read(sfd, &info, sizeof info) == sizeof info) {
            log::info("Signal {} received — shutting down", info.ssi_signo);
            server.stop();
        }
    });
    watcher.detach();
    log::info("ombrel-proxy {} listening on {}://{}:{} (speech {} via {}, language model {} via {})", OMBREL_VERSION,
              server.uses_tls() ? "https" : "http", options.host, options.port, options.stt_model, options.stt_base_url,
              options.llm_model, options.llm_base_url);
    if (options.server_key.empty()) {
        log::info("No server key set: clients must send their own Groq API key");
    }
    server.serve();
    return 0;
}
