/*
 * Checks which proxy URLs count as local and how a launcher brings up a proxy that does not
 * answer. The ways to start one are passed in as Starters, so a test can count the attempts or
 * make them fail, while real loopback sockets decide whether an address answers. The fixture tests
 * call ensure_running with a URL, compare the Outcome and, where a start was tried, look at the
 * log captured by the fixture. A launcher remembers that it has tried a start, so a second attempt
 * needs a new launcher.
 */
#include "ombrel/dictation/local_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "ombrel/base/paths.h"
#include "testing/log_capture.h"
#include "testing/loopback.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

using local_proxy::Outcome;

// A socket that accepts connections on a loopback port while it lives.
class Listener {
  public:
    explicit Listener(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Must be set before bind. It lets a later Listener take the same port even if connections
        // of an earlier one still linger in the kernel.
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Nothing here calls accept: the kernel completes the handshake for queued connections, so
        // a client's connect succeeds without a serving thread.
        EXPECT_EQ(::listen(fd_, 8), 0);
    }
    ~Listener() { ::close(fd_); }

  private:
    int fd_ = -1;
};

// The optional is dereferenced unchecked, so the URL must be one that local_endpoint takes as
// local.
int port_of(const std::string& url) {
    return local_proxy::local_endpoint(url)->port;
}

class LocalProxy : public ::testing::Test {
  protected:
    local_proxy::Launcher launcher;
    testing::TempHome home;  // the started proxy's output file goes beside the log, in here
    testing::LogCapture logs;
};

TEST(LocalProxyEndpoint, OnlyLoopbackHttpAddressesCount) {
    struct Case {
        const char* url;
        const char* host;  // null: not local
        int port;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8787", "127.0.0.1", 8787},
        {"http://127.0.0.1:8787/", "127.0.0.1", 8787},
        {"http://localhost", "localhost", 80},
        {"https://[::1]:9443/v1", "::1", 9443},
        {"http://127.1.2.3:9000", "127.1.2.3", 9000},
        {"http://192.168.1.20:8787", nullptr, 0},
        {"https://proxy.example.com", nullptr, 0},
        {"http://127.evil.example:8787", nullptr, 0},
        {"http://user@127.0.0.1:8787", nullptr, 0},
        {"127.0.0.1:8787", nullptr, 0},
        {"http://127.0.0.1:", nullptr, 0},
        {"http://127.0.0.1:0", nullptr, 0},
        {"http://127.0.0.1:65536", nullptr, 0},
        {"http://127.0.0.1:80x", nullptr, 0},
        {"http://[::1", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        const auto e = local_proxy::local_endpoint(c.url);
        // This has to be an ASSERT: for an address wrongly taken as local, c.host is null and must
        // not reach the string comparison below.
        ASSERT_EQ(e.has_value(), c.host != nullptr) << c.url;
        if (e) {
            EXPECT_EQ(e->host, c.host) << c.url;
            EXPECT_EQ(e->port, c.port) << c.url;
        }
    }
}

TEST_F(LocalProxy, NothingIsStartedWhenSomethingAnswersOrTheAddressIsElsewhere) {
    testing::RawServer running;
    const std::string url = "http://127.0.0.1:" + std::to_string(running.port());
    int starts = 0;
    local_proxy::Starters starters;
    // Counts the call and returns true, so an unwanted start shows up in the counter.
    starters.start_user_service = [&] { return ++starts > 0; };
    EXPECT_TRUE(local_proxy::answers(*local_proxy::local_endpoint(url), 500));
    EXPECT_EQ(launcher.ensure_running(url, starters), Outcome::running);
    EXPECT_EQ(launcher.ensure_running("https://proxy.example.com", starters), Outcome::not_local);
    EXPECT_EQ(starts, 0);
}

TEST_F(LocalProxy, TheServiceIsStartedOnceAndSaysSo) {
    const std::string url = testing::refused_url();
    EXPECT_FALSE(local_proxy::answers(*local_proxy::local_endpoint(url), 500));
    std::unique_ptr<Listener> service;
    int starts = 0;
    local_proxy::Starters starters;
    starters.start_user_service = [&] {
        ++starts;
        // The listener is bound before the callback returns and is kept in the outer pointer, so
        // the port still answers when the launcher looks at it afterwards.
        service = std::make_unique<Listener>(port_of(url));
        return true;
    };
    EXPECT_EQ(launcher.ensure_running(url, starters), Outcome::started);
    EXPECT_TRUE(logs.has_prefix("Started the local Ombrel proxy on " + url));
    // It stopped again: the next check does not start it a second time.
    service.reset();
    // Nothing listens now and this launcher has used its one attempt, so the outcome is failed and
    // the counter stays at 1.
    EXPECT_EQ(launcher.ensure_running(url, starters), Outcome::failed);
    EXPECT_EQ(starts, 1);
    // The next program run has a launcher of its own, which tries again.
    local_proxy::Launcher next_run;
    EXPECT_EQ(next_run.ensure_running(url, starters), Outcome::started);
    EXPECT_EQ(starts, 2);
}

TEST_F(LocalProxy, TheExecutableBesideIsStartedWhenTheServiceFails) {
    const std::string beside =
        (std::filesystem::path(paths::executable_path()).parent_path() / "ombrel-proxy").string();
    // Checked separately so that an executable missing from the test's folder is not mistaken for
    // a launcher failure.
    ASSERT_TRUE(std::filesystem::exists(beside)) << beside;
    const std::string url = testing::refused_url();
    local_proxy::Starters starters;
    starters.start_user_service = [] { return false; };
    starters.beside_binary = beside;
    EXPECT_EQ(launcher.ensure_running(url, starters), Outcome::started);
    const int pid = launcher.last_started_pid();
    // Guards the kill below: a pid of 0 would signal the test's own process group, and -1 every
    // process it may signal.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(local_proxy::answers(*local_proxy::local_endpoint(url), 500));
    EXPECT_TRUE(logs.has("The ombrel-proxy.service user service did not start"));
    ::kill(pid, SIGTERM);
}

TEST_F(LocalProxy, AFailedStartNamesTheLocalProxy) {
    const std::string url = testing::refused_url();
    local_proxy::Starters starters;
    // This program exits at once without listening, so a process can be started but the port never
    // answers.
    starters.beside_binary = "/bin/false";
    EXPECT_EQ(launcher.ensure_running(url, starters), Outcome::failed);
    const std::string message = local_proxy::unreachable_message(url);
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text.
    EXPECT_EQ(message.rfind("Can't reach the local Ombrel proxy at " + url + " — start it with: ", 0), 0u) << message;
    EXPECT_NE(message.find("ombrel-proxy"), std::string::npos);
    EXPECT_TRUE(logs.has(message));
}

}  // namespace
}  // namespace ombrel
