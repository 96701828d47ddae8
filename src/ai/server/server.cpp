#include "ai/server/server.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <sstream>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
// Boost 1.81's Process v2 on std::filesystem uses boost::optional and Boost's type traits without including
// them (its Boost.Filesystem configuration brings them in).
#include <boost/optional.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <boost/type_traits.hpp>
#include <nlohmann/json.hpp>

#include "ai/model/model.hpp"
#include "lib/log.hpp"

namespace zenfold::ai {
namespace asio = boost::asio;
namespace bp = boost::process::v2;
using boost::system::error_code;

// ---- StopReply

StopReply::StopReply() : channel_(std::make_shared<Channel>(asio::system_executor(), 1)) {}

StopReply& StopReply::operator=(StopReply&& other) noexcept
{
    if (this != &other) {
        if (channel_ && !sent_) {
            channel_->close();
        }
        channel_ = std::move(other.channel_);
        sent_ = other.sent_;
    }
    return *this;
}

StopReply::~StopReply()
{
    if (channel_ && !sent_) {
        channel_->close();
    }
}

void StopReply::send()
{
    if (channel_ && !sent_) {
        sent_ = true;
        channel_->try_send(error_code{});
    }
}

// ---- ServerManager

ServerManager::ServerManager() : shared_(std::make_shared<Shared>()) {}

ServerManager::Shared::~Shared()
{
    if (sender) {
        sender->close();
    }
}

std::shared_ptr<CommandChannel> ServerManager::initialize_channel() const
{
    auto channel = std::make_shared<CommandChannel>(asio::system_executor(), kCommandChannelCapacity);
    std::shared_ptr<CommandChannel> previous;
    {
        std::lock_guard lock(shared_->sender_mutex);
        previous = std::exchange(shared_->sender, channel);
    }
    if (previous) {
        previous->close();
    }
    return channel;
}

void ServerManager::close_channel() const
{
    std::shared_ptr<CommandChannel> previous;
    {
        std::lock_guard lock(shared_->sender_mutex);
        previous = std::exchange(shared_->sender, nullptr);
    }
    if (previous) {
        previous->close();
    }
}

Result<void> ServerManager::send_command(ServerCommand command) const
{
    std::lock_guard lock(shared_->sender_mutex);
    if (!shared_->sender) {
        return fail("Server manager not started");
    }
    if (!shared_->sender->try_send(error_code{}, std::move(command))) {
        return fail(std::string("Failed to send command: ") +
                    (shared_->sender->is_open() ? "no available capacity" : "channel closed"));
    }
    return {};
}

bool ServerManager::running() const
{
    return shared_->running.load(std::memory_order_acquire);
}

void ServerManager::set_running(bool running) const
{
    shared_->running.store(running, std::memory_order_release);
}

void ServerManager::set_port(std::uint16_t port) const
{
    std::lock_guard lock(shared_->port_mutex);
    shared_->port = port;
}

std::optional<std::uint16_t> ServerManager::get_port() const
{
    std::lock_guard lock(shared_->port_mutex);
    return shared_->port;
}

// ---- Paths and ports

Result<std::filesystem::path> get_pid_file_path(const AppHandle& app)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir) {
        return fail("Failed to get app data dir");
    }
    return *data_dir / kPidFileName;
}

std::optional<std::uint16_t> find_available_port(std::uint16_t first)
{
    if (first > 65435) {
        return std::nullopt;
    }
    for (unsigned port = first; port < static_cast<unsigned>(first) + 100; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        // As a server does: a port whose last connection lingers in TIME_WAIT counts as free.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound =
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
        ::close(fd);
        if (bound) {
            return static_cast<std::uint16_t>(port);
        }
    }
    return std::nullopt;
}

namespace {

// ---- Outside programs

// Boost 1.81's vfork launcher is not used: on a failed exec its child calls exit() and notifies the shared
// io context of a fork, both inside the parent's memory. The fork-based default launcher is safe.
template <typename... Args> auto launch(Args&&... args)
{
    return bp::default_process_launcher()(std::forward<Args>(args)...);
}

// The first executable file named `name` in the folders of PATH (Boost 1.81's own search does not build on
// std::filesystem).
std::filesystem::path find_on_path(std::string_view name)
{
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        const auto colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return {};
        }
        folders.remove_prefix(colon + 1);
    }
}

struct ProgramRun
{
    bool ran = false;
    std::string error;  // why it could not be run
    std::string output; // its standard output
};

// Runs a system program found on PATH with standard input and error on /dev/null, collects its standard output
// and waits for it. Its exit status is not looked at.
asio::awaitable<ProgramRun> run_program(std::string name, std::vector<std::string> args)
{
    ProgramRun run;
    auto executor = co_await asio::this_coro::executor;
    const auto executable = find_on_path(name);
    if (executable.empty()) {
        run.error = std::make_error_code(std::errc::no_such_file_or_directory).message();
        co_return run;
    }
    asio::readable_pipe output(executor);
    error_code ec;
    auto process = launch(executor, ec, executable, args, bp::process_stdio{nullptr, output, nullptr});
    if (ec) {
        run.error = ec.message();
        co_return run;
    }
    run.ran = true;
    co_await asio::async_read(output, asio::dynamic_buffer(run.output), asio::as_tuple(asio::use_awaitable));
    co_await process.async_wait(asio::as_tuple(asio::use_awaitable));
    process.detach();
    co_return run;
}

// "4242" as an unsigned 32-bit number: decimal digits only, an optional leading "+", nothing around them.
std::optional<std::uint32_t> parse_pid(std::string_view text)
{
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
}

Result<void> write_pid_file(const std::filesystem::path& path, int pid)
{
    const std::string text = std::to_string(pid);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail(std::strerror(errno));
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (written != static_cast<ssize_t>(text.size())) {
        return fail(written < 0 ? std::strerror(write_errno) : "short write");
    }
    if (!closed) {
        return fail(std::strerror(errno));
    }
    return {};
}

std::string describe_status(int status)
{
    if (WIFEXITED(status)) {
        return "exit code " + std::to_string(WEXITSTATUS(status)) + ", no signal";
    }
    if (WIFSIGNALED(status)) {
        return "no exit code, signal " + std::to_string(WTERMSIG(status));
    }
    return "no exit code, no signal";
}

// Reads and discards a child's output until the child and everything that shares the pipe are gone, so the
// child never blocks on a full pipe.
asio::awaitable<void> drain(std::shared_ptr<asio::readable_pipe> pipe)
{
    std::array<char, 16384> buffer;
    for (;;) {
        auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
    }
}

// ---- The supervisor

using Process = bp::basic_process<asio::any_io_executor>;

// The child's output, drained in the background for as long as the child writes.
struct ChildOutput
{
    std::shared_ptr<asio::readable_pipe> out;
    std::shared_ptr<asio::readable_pipe> err;
};

class Supervisor
{
public:
    explicit Supervisor(AppHandle app) : app_(std::move(app)) {}

    asio::awaitable<void> handle_start(const AppHandle& app)
    {
        co_await remove_leftover(app);

        // A child of an earlier start.
        if (child_) {
            Process previous = std::move(*child_);
            child_.reset();
            error_code ec;
            previous.terminate(ec);
            if (ec) {
                log::line("Error killing previous server: " + ec.message());
            }
            co_await reap(previous);
        }

        auto model_path = get_model_path(app);
        if (!model_path) {
            log::line(model_path.error());
            co_return;
        }
        std::error_code exists_error;
        if (!std::filesystem::exists(*model_path, exists_error)) {
            log::line("Model not found at: " + model_path->string());
            co_return;
        }

        if (app.windows().empty()) {
            log::line("No window available to emit events");
            co_return;
        }

        const auto port = find_available_port(kFirstServerPort);
        if (!port) {
            report_start_failure(app, "No available port");
            co_return;
        }
        log::line("Using port " + std::to_string(*port) + " for Llama server");
        if (auto manager = app.try_state<ServerManager>()) {
            manager->set_port(*port);
        }

        auto pid_path = get_pid_file_path(app);
        if (!pid_path) {
            report_start_failure(app, pid_path.error());
            co_return;
        }
        const std::filesystem::path executable_dir = app.executable_dir();
        if (executable_dir.empty()) {
            report_start_failure(app, "Failed to create sidecar command");
            co_return;
        }
        const std::filesystem::path executable = executable_dir / kServerExecutableName;
        const std::vector<std::string> args = {"--model", model_path->string(),  "--host",     "127.0.0.1",
                                               "--port",  std::to_string(*port), "--ctx-size", "2048"};

        auto executor = co_await asio::this_coro::executor;
        auto out = std::make_shared<asio::readable_pipe>(executor);
        auto err = std::make_shared<asio::readable_pipe>(executor);
        error_code ec;
        Process child = launch(executor, ec, executable, args, bp::process_stdio{nullptr, *out, *err});
        if (ec) {
            report_start_failure(app, ec.message());
            co_return;
        }
        asio::co_spawn(executor, drain(out), asio::detached);
        asio::co_spawn(executor, drain(err), asio::detached);

        // The PID file is written before anyone hears of the start, so a crash from here on leaves it behind
        // for the next start to clean up. A child whose PID cannot be recorded is not kept.
        if (auto written = write_pid_file(*pid_path, child.id()); !written) {
            error_code kill_error;
            child.terminate(kill_error);
            co_await reap(child);
            report_start_failure(app, "Failed to write PID file: " + written.error());
            co_return;
        }

        // The flag is up before anyone hears of the start: a page or a test that reacts to the status event
        // must find the server running, or its first files would go to the keyword rules.
        child_.emplace(std::move(child));
        output_ = ChildOutput{std::move(out), std::move(err)};
        if (auto manager = app.try_state<ServerManager>()) {
            manager->set_running(true);
        }
        log::line("Llama server started on port " + std::to_string(*port));
        app.emit("llama-server-status", nlohmann::ordered_json("started on port " + std::to_string(*port)));
    }

    asio::awaitable<void> handle_stop(StopReply& reply)
    {
        if (!child_) {
            log::line("No server process to stop");
        } else {
            Process child = std::move(*child_);
            child_.reset();
            error_code ec;
            child.terminate(ec);
            if (ec) {
                log::line("Error stopping Llama server: " + ec.message());
            } else if (auto output = std::exchange(output_, std::nullopt); !output) {
                log::line("No child receiver to consume events");
            } else {
                const int status = co_await reap(child);
                log::line("Terminated with status: " + describe_status(status));
            }
            co_await reap(child);
            if (auto pid_path = get_pid_file_path(app_)) {
                std::error_code ignored;
                std::filesystem::remove(*pid_path, ignored);
            }
        }
        // The flag is lowered before the confirmation, so whoever waited for the stop never sees it still up.
        if (auto manager = app_.try_state<ServerManager>()) {
            manager->set_running(false);
        }
        reply.send();
    }

private:
    // A process killed earlier or by the system is waited for, so it leaves no zombie; its raw wait status is
    // returned. Harmless when it was already reaped.
    static asio::awaitable<int> reap(Process& child)
    {
        if (child.is_open()) {
            auto [ec, code] = co_await child.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)code;
            child.detach();
            if (!ec) {
                co_return static_cast<int>(child.native_exit_code());
            }
        }
        co_return static_cast<int>(child.native_exit_code());
    }

    // A server left behind by an earlier run of the application: killed only when "ps" names it llama-server.
    static asio::awaitable<void> remove_leftover(const AppHandle& app)
    {
        auto pid_path = get_pid_file_path(app);
        if (!pid_path) {
            co_return;
        }
        std::error_code error;
        if (!std::filesystem::exists(*pid_path, error)) {
            co_return;
        }
        if (auto text = read_file(*pid_path)) {
            // 0 and numbers above the largest pid would make "kill" signal a whole group or every process.
            if (auto pid = parse_pid(*text); pid && *pid != 0 && *pid <= static_cast<std::uint32_t>(INT_MAX)) {
                const std::string pid_text = std::to_string(*pid);
                // Named vectors: GCC 12 miscompiles braced lists of strings inside co_await expressions.
                std::vector<std::string> ps_args = {"-p", pid_text, "-o", "comm="};
                auto ps = co_await run_program("ps", std::move(ps_args));
                if (ps.ran && ps.output.find(kServerExecutableName) != std::string::npos) {
                    std::vector<std::string> kill_args = {"-9", pid_text};
                    auto kill = co_await run_program("kill", std::move(kill_args));
                    if (kill.ran) {
                        log::line("Killed previous server process with PID " + pid_text);
                    } else {
                        log::line("Failed to kill previous server process: " + kill.error);
                    }
                }
            }
        }
        std::filesystem::remove(*pid_path, error);
    }

    static void report_start_failure(const AppHandle& app, const std::string& error)
    {
        const std::string message = "Failed to start Llama server: " + error;
        log::line(message);
        app.emit("llama-server-error", nlohmann::ordered_json(message));
    }

    AppHandle app_;
    std::optional<Process> child_;
    std::optional<ChildOutput> output_;
};

} // namespace

asio::awaitable<void> server_listener(AppHandle app, std::shared_ptr<CommandChannel> receiver)
{
    Supervisor supervisor(app);
    for (;;) {
        auto [ec, command] = co_await receiver->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            break;
        }
        try {
            if (auto* start = std::get_if<StartCommand>(&command)) {
                co_await supervisor.handle_start(start->app);
            } else if (auto* stop = std::get_if<StopCommand>(&command)) {
                co_await supervisor.handle_stop(stop->reply);
            }
        } catch (const std::exception& error) {
            // The supervisor keeps serving; a stop request in hand is answered by its reply's destructor.
            log::error_line(std::string("Inference server supervisor: ") + error.what());
        }
    }
}

Result<void> setup(const AppHandle& app)
{
    auto manager = std::make_shared<ServerManager>();
    auto receiver = manager->initialize_channel();
    if (!app.manage(manager)) {
        // Already set up: the registered manager and its supervisor stay; this one is dropped unused.
        manager->close_channel();
        return {};
    }
    asio::co_spawn(app.runtime(), server_listener(app, std::move(receiver)), asio::detached);
    return {};
}

asio::awaitable<Result<void>> stop_server(AppHandle /*app*/, ServerManager manager)
{
    StopReply reply;
    auto confirmation = reply.receiver();
    if (auto sent = manager.send_command(StopCommand{std::move(reply)}); !sent) {
        co_return sent;
    }
    auto [ec] = co_await confirmation->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return fail("Failed to receive stop confirmation: " + ec.message());
    }
    log::line("Server shutdown confirmed");
    co_return Result<void>{};
}

Result<void> stop_server_blocking(const AppHandle& app, const ServerManager& manager)
{
    try {
        auto done = asio::co_spawn(app.runtime(), stop_server(app, manager), asio::use_future);
        return done.get();
    } catch (const std::exception& error) {
        return fail(std::string("Failed to receive stop confirmation: ") + error.what());
    }
}

} // namespace zenfold::ai
