#pragma once
// The control socket: `ombrel --press`, `--release` and `--toggle` reach the running instance
// through a Unix stream socket in $XDG_RUNTIME_DIR, so that a compositor's key bindings can
// drive push-to-talk where no global key stream exists. One request per connection: the client
// writes the command's name and a line end; the server answers "ok" or "error: <reason>" and
// closes. Only processes of the same user are served (SO_PEERCRED), and the client checks that
// the server runs as its own user too.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ombrel/base/wake_pipe.h"

namespace ombrel::control_socket {

enum class Command { press, release, toggle };

// "press", "release", "toggle": the word on the wire.
const char* command_name(Command command);
std::optional<Command> parse_name(std::string_view name);

// $XDG_RUNTIME_DIR/ombrel.sock; empty when XDG_RUNTIME_DIR is not set.
std::string socket_path();

// What the client prints and its exit status.
struct Outcome {
    int exit_status = 1;
    std::string message;  // empty on success
};

inline constexpr const char* NOT_RUNNING = "Ombrel is not running: start it first, then run this command again.";

// Sends one command to the instance listening at `path` and waits for its answer.
Outcome send_command(Command command, const std::string& path);

// Serves commands on a thread of its own. The handler returns an empty string when the command
// was carried out, otherwise the reason it was not.
class Server {
  public:
    using Handler = std::function<std::string(Command)>;
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Binds `path` (mode 0600) and starts serving. A socket file left by an instance that no
    // longer runs is replaced; a live one, or a file that is not a socket, is left alone and
    // start fails. Returns false with the reason logged.
    bool start(const std::string& path, Handler handler);
    // Stops serving and removes the socket file. Idempotent.
    void stop();

  private:
    void serve();
    void answer(int client);

    std::string path_;
    Handler handler_;
    int listen_fd_ = -1;
    WakePipe wake_;
    std::thread thread_;
};

}  // namespace ombrel::control_socket
