#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::ai {

// The first of the 100 loopback ports the inference server may listen on.
inline constexpr std::uint16_t kFirstServerPort = 9753;
inline constexpr const char* kPidFileName = "llama_server.pid";
inline constexpr const char* kServerExecutableName = "llama-server";

// The server serves inference_slots() requests at once, each in a context of its own of this many tokens (the
// client fits prompt and answer into one such context).
inline constexpr int kServerSlotContext = 2048;
// On a CPU one request at a time decides the first file soonest, and a batch no later than several at once do
// (docs/inference.md has the measurements). ZENFOLD_INFERENCE_SLOTS (1 to 4) overrides it, for measuring.
inline constexpr int kDefaultServerSlots = 1;
inline constexpr int kMaxServerSlots = 4;
int inference_slots();
// The server reads a prompt in batches of this many tokens and reports its progress after each, so a long
// prompt on a slow machine still shows progress well within the client's stall limit.
inline constexpr int kServerBatchTokens = 256;
// The environment variable through which llama-server takes its key (never its command line, which `ps` shows).
inline constexpr const char* kServerKeyVariable = "LLAMA_API_KEY";

// A child that exits by itself is started again at most this many times, after 0.5 s, 1 s and 2 s; a start
// that fails with the same reason this many times in a row stays stopped.
inline constexpr int kMaxServerRestarts = 3;
// How many of the child's last output lines are kept for the report of an unexpected exit.
inline constexpr std::size_t kServerOutputLinesKept = 50;

// The one-shot confirmation that travels with a stop request. Sending it twice does nothing; dropping it unsent
// closes it, so the waiting side learns that no confirmation will come.
class StopReply
{
public:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    StopReply();
    StopReply(StopReply&& other) noexcept = default;
    StopReply& operator=(StopReply&& other) noexcept;
    StopReply(const StopReply&) = delete;
    StopReply& operator=(const StopReply&) = delete;
    ~StopReply();

    // The receiving end; keep it before the reply is moved into a command.
    std::shared_ptr<Channel> receiver() const { return channel_; }
    // Confirms; harmless when the waiting side is gone.
    void send();

private:
    std::shared_ptr<Channel> channel_;
    bool sent_ = false;
};

// (Re)start the server; events go to the windows of `app`.
struct StartCommand
{
    AppHandle app;
    // Set only by the supervisor itself when it starts a child again after that child died; such a start keeps
    // counting failures and is dropped when a start or stop request came in between.
    bool restart = false;
    // The user's setting: a graphics card may be used (automatic) or not (off).
    bool use_graphics_card = true;
};

// Stop the server and confirm through `reply` when done.
struct StopCommand
{
    StopReply reply;
};

// std::monostate only fills the channel's slot when a receive ends without a message; it is never sent.
using ServerCommand = std::variant<std::monostate, StartCommand, StopCommand>;
using CommandChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ServerCommand)>;

inline constexpr std::size_t kCommandChannelCapacity = 100;

// The shared handle to the supervisor. Copies share one state, and every member may be called from any thread.
// Other modules read `running()` and `get_port()`: they say that a server was started and where, not that it
// answers (the client's health check proves that).
class ServerManager
{
public:
    ServerManager();

    // Opens a new command channel of capacity 100 and keeps its sending side; a channel opened before is closed,
    // which ends the supervisor reading it. Returns the receiving side for the supervisor.
    std::shared_ptr<CommandChannel> initialize_channel() const;
    // Closes the command channel, if any: the supervisor finishes the command in hand and ends. For hosts and
    // tests that tear the application down; a later send fails with "Server manager not started".
    void close_channel() const;

    // Hands a command to the supervisor without waiting: "Server manager not started" without a channel,
    // "Failed to send command: {reason}" when the channel is full or closed.
    Result<void> send_command(ServerCommand command) const;

    bool running() const;
    void set_running(bool running) const;
    // A start is under way (choosing the device, spawning): from the moment a start is handed to the supervisor
    // until the server runs or the start has failed. Files dropped meanwhile wait for it instead of going to the
    // keyword rules.
    bool starting() const;
    void set_starting(bool starting) const;

    void set_port(std::uint16_t port) const;
    std::optional<std::uint16_t> get_port() const;
    // The key the running server was started with: new at every start, known only to this process and the
    // server, and sent with every request but /health.
    void set_api_key(std::string key) const;
    std::string get_api_key() const;
    // "Running on: <device>" or "Running on: CPU (N threads)" once the server has said; empty while it has not
    // or no server runs.
    void set_running_on(std::string text) const;
    std::string get_running_on() const;

private:
    struct Shared
    {
        ~Shared();

        // Guards sender.
        std::mutex sender_mutex;
        std::shared_ptr<CommandChannel> sender;
        // Release store, acquire load; no lock.
        std::atomic<bool> running{false};
        std::atomic<bool> starting{false};
        // Guards port, api_key and running_on.
        std::mutex port_mutex;
        std::optional<std::uint16_t> port;
        std::string api_key;
        std::string running_on;
    };
    std::shared_ptr<Shared> shared_;
};

// The application data directory joined with "llama_server.pid".
Result<std::filesystem::path> get_pid_file_path(const AppHandle& app);

// The first port from `first` to `first + 99` that a listener on 127.0.0.1 can bind (the listener is closed at
// once); none when all are taken or `first` is above 65435.
std::optional<std::uint16_t> find_available_port(std::uint16_t first);

// The arguments llama-server is started with, after the executable.
std::vector<std::string> server_arguments(const std::filesystem::path& model, std::uint16_t port);

// A new random key for the server: 64 hexadecimal digits from the kernel's random source.
std::string new_server_key();

// The supervisor task: handles one command at a time, to the end, until the channel closes. Owns the child
// process, its output and the PID file, and notices at once when the child exits by itself: it lowers
// `running`, removes the PID file, sends "llama-server-error" with the exit status and the child's last output
// lines, and starts it again (see kMaxServerRestarts). When the channel closes, a running child is killed.
boost::asio::awaitable<void> server_listener(AppHandle app, std::shared_ptr<CommandChannel> receiver);

// Creates the ServerManager, starts the supervisor on the shared runtime and registers the manager as a shared
// value. Does not start the server.
Result<void> setup(const AppHandle& app);

// The supervisor's handle that setup() registered, or null before setup (and in hosts that never run it).
std::shared_ptr<ServerManager> server_manager(const AppHandle& app);

// Asks the supervisor to stop the server and waits for its confirmation (runs on the shared runtime).
boost::asio::awaitable<Result<void>> stop_server(AppHandle app, ServerManager manager);

// Runs stop_server on the shared runtime and blocks the calling thread until it has finished. Never call it
// from a thread of the shared runtime.
Result<void> stop_server_blocking(const AppHandle& app, const ServerManager& manager);

} // namespace zenfold::ai
