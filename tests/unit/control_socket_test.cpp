#include "ombrel/capture/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "testing/temp_home.h"

namespace ombrel {
namespace {

using control_socket::Command;
using control_socket::send_command;
using control_socket::Server;

struct Recorder {
    std::mutex mutex;
    std::vector<Command> seen;
    std::string failure;  // what the handler answers

    Server::Handler handler() {
        return [this](Command c) {
            std::lock_guard guard(mutex);
            seen.push_back(c);
            return failure;
        };
    }
    std::vector<Command> get() {
        std::lock_guard guard(mutex);
        return seen;
    }
};

// A socket file whose listener is gone, as a crashed instance leaves it.
void leave_dead_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
}

std::string raw_request(const std::string& path, const std::string& text) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    // A refusing server may close first: a failed send must not kill the caller with SIGPIPE.
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[128];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

TEST(ControlSocket, CarriesEachCommandAndItsRefusalToTheInstance) {
    testing::TempHome home;
    const std::string path = home.path("ombrel.sock");
    Recorder rec;
    Server server;
    ASSERT_TRUE(server.start(path, rec.handler()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(send_command(Command::press, path).exit_status, 0);
    EXPECT_EQ(send_command(Command::release, path).exit_status, 0);
    EXPECT_EQ(send_command(Command::toggle, path).exit_status, 0);
    EXPECT_EQ(rec.get(), (std::vector<Command>{Command::press, Command::release, Command::toggle}));

    rec.failure = "no hotkey is configured";
    auto refused = send_command(Command::press, path);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.message, "Ombrel did not press: no hotkey is configured");

    EXPECT_EQ(raw_request(path, "jump\n"), "error: unknown command\n");
    EXPECT_EQ(raw_request(path, std::string(4096, 'p')), "error: unknown command\n");
    EXPECT_EQ(rec.get().size(), 4u) << "bad requests never reach the handler";

    server.stop();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket file removed on stop";
}

TEST(ControlSocket, WithoutAnInstanceTheClientSaysSoAndFails) {
    testing::TempHome home;
    const std::string path = home.path("ombrel.sock");
    auto absent = send_command(Command::press, path);
    EXPECT_EQ(absent.exit_status, 1);
    EXPECT_EQ(absent.message, control_socket::NOT_RUNNING);

    leave_dead_socket(path);
    auto dead = send_command(Command::press, path);
    EXPECT_EQ(dead.exit_status, 1);
    EXPECT_EQ(dead.message, control_socket::NOT_RUNNING);

    EXPECT_EQ(send_command(Command::press, "").exit_status, 1);
}

TEST(ControlSocket, ReplacesAStaleSocketButNeverALiveOneOrAnotherFile) {
    testing::TempHome home;
    const std::string path = home.path("ombrel.sock");
    leave_dead_socket(path);
    Recorder rec;
    Server first;
    ASSERT_TRUE(first.start(path, rec.handler())) << "stale socket of a crashed instance replaced";

    Server second;
    EXPECT_FALSE(second.start(path, rec.handler()));
    EXPECT_EQ(send_command(Command::press, path).exit_status, 0) << "the live instance keeps its socket";
    first.stop();

    const std::string other = home.path("notes.txt");
    home.write("notes.txt", "keep me");
    EXPECT_FALSE(second.start(other, rec.handler()));
    EXPECT_EQ(home.read("notes.txt"), "keep me");
}

// Another user reaching the socket (here through a too-permissive file mode) is refused by its
// credentials, and the handler never runs.
TEST(ControlSocket, RefusesOtherUsers) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    testing::TempHome home;
    ASSERT_EQ(::chmod(home.dir().c_str(), 0755), 0);
    const std::string path = home.path("ombrel.sock");
    Recorder rec;
    Server server;
    ASSERT_TRUE(server.start(path, rec.handler()));
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        // The client itself would refuse a server of another user: speak the protocol by hand.
        ::_exit(raw_request(path, "press\n") == "error: refused\n" ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(rec.get().empty());
}

}  // namespace
}  // namespace ombrel
