#include "ai/server/server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <future>
#include <sstream>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

void ServerManager::set_api_key(std::string key) const
{
    std::lock_guard lock(shared_->port_mutex);
    shared_->api_key = std::move(key);
}

std::string ServerManager::get_api_key() const
{
    std::lock_guard lock(shared_->port_mutex);
    return shared_->api_key;
}

int inference_slots()
{
    static const int slots = [] {
        if (const char* value = std::getenv("ZENFOLD_INFERENCE_SLOTS"); value != nullptr) {
            char* end = nullptr;
            const long parsed = std::strtol(value, &end, 10);
            if (end != value && *end == '\0' && parsed >= 1 && parsed <= kMaxServerSlots) {
                return static_cast<int>(parsed);
            }
        }
        return kDefaultServerSlots;
    }();
    return slots;
}

std::string new_server_key()
{
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without the kernel's random source there is no key to be had; an unguessable one is required.
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string key;
    key.reserve(2 * sizeof bytes);
    for (unsigned char byte : bytes) {
        key += kDigits[byte >> 4];
        key += kDigits[byte & 0x0F];
    }
    return key;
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

// "exit code 1" or "signal 9": the short form for the one-line report of a child that died.
std::string short_status(int status)
{
    if (WIFEXITED(status)) {
        return "exit code " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "unknown status";
}

// The last lines a child wrote to its standard output and error, in the order they arrived. Each stream keeps
// its own unfinished line; overlong lines are cut, so the tail stays small whatever the child writes.
class OutputTail
{
public:
    static constexpr std::size_t kMaxLineBytes = 1000;

    void add(int stream, std::string_view chunk)
    {
        std::string& partial = partial_[stream];
        for (char c : chunk) {
            if (c == '\n') {
                push(std::move(partial));
                partial.clear();
            } else if (c != '\r' && partial.size() < kMaxLineBytes) {
                partial.push_back(c);
            }
        }
    }
    // The unfinished lines count too once the child is gone.
    void finish()
    {
        for (auto& partial : partial_) {
            if (!partial.empty()) {
                push(std::exchange(partial, std::string()));
            }
        }
    }
    const std::deque<std::string>& lines() const { return lines_; }

private:
    void push(std::string line)
    {
        if (lines_.size() == kServerOutputLinesKept) {
            lines_.pop_front();
        }
        lines_.push_back(std::move(line));
    }

    std::array<std::string, 2> partial_;
    std::deque<std::string> lines_;
};

// A log line without the time stamp and level letter that llama-server puts in front ("0.00.458.363 E "), so
// that the same failure reads the same at every start.
std::string without_stamp(const std::string& line)
{
    std::size_t at = 0;
    while (at < line.size() && (std::isdigit(static_cast<unsigned char>(line[at])) != 0 || line[at] == '.')) {
        ++at;
    }
    if (at == 0 || at + 2 >= line.size() || line[at] != ' ' || line[at + 2] != ' ' ||
        std::isupper(static_cast<unsigned char>(line[at + 1])) == 0) {
        return line;
    }
    return line.substr(at + 3);
}

// The line that says best why a child ended: the first of its last lines that speaks of an error or a failure,
// else its last non-empty line; without llama-server's time stamp.
std::string exit_reason(const std::deque<std::string>& lines)
{
    for (const auto& raw : lines) {
        const std::string line = without_stamp(raw);
        std::string lower = line;
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos) {
            return line;
        }
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!it->empty()) {
            return without_stamp(*it);
        }
    }
    return "no output";
}

// In the child, between fork and exec: the child gets SIGKILL when the thread that started it ends, which
// covers Zenfold being killed or crashing without its exit handling. The supervisor's threads live as long as
// the application's runtime, which outlives every child it starts.
struct KillWithParent
{
    pid_t parent;

    template <typename Launcher>
    error_code on_exec_setup(Launcher& /*launcher*/, const std::filesystem::path& /*executable*/,
                             const char* const* /*cmd_line*/)
    {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            return error_code(errno, boost::system::system_category());
        }
        // The parent may have died before the request above took effect.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        return {};
    }
};

// The child's environment: the application's own, with the server's key added (and any key of the user's
// environment replaced). Prepared in the parent, so nothing is allocated between fork and exec.
class ChildEnvironment
{
public:
    explicit ChildEnvironment(const std::string& key)
    {
        const std::string prefix = std::string(kServerKeyVariable) + "=";
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (!std::string_view(*entry).starts_with(prefix)) {
                entries_.emplace_back(*entry);
            }
        }
        entries_.push_back(prefix + key);
        for (const auto& entry : entries_) {
            pointers_.push_back(entry.c_str());
        }
        pointers_.push_back(nullptr);
    }
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;
    ~ChildEnvironment()
    {
        // The entries hold the key: cleared before their memory is reused.
        for (auto& entry : entries_) {
            std::fill(entry.begin(), entry.end(), '\0');
        }
    }

    // The launcher's initializer: hands the prepared environment to exec.
    struct Use
    {
        const ChildEnvironment* environment;

        template <typename Launcher>
        error_code on_setup(Launcher& launcher, const std::filesystem::path& /*executable*/,
                            const char* const* /*cmd_line*/)
        {
            launcher.env = environment->pointers_.data();
            return {};
        }
    };

private:
    std::vector<std::string> entries_;
    std::vector<const char*> pointers_;
};

// ---- The supervisor

using Process = bp::basic_process<asio::any_io_executor>;
using Strand = asio::strand<asio::any_io_executor>;
using ExitChannel = asio::experimental::concurrent_channel<void(error_code, int)>;

// One child process as the supervisor sees it. Everything here is touched only on the supervisor's strand.
struct Child
{
    pid_t pid = 0;
    std::chrono::steady_clock::time_point started;
    // Set before the supervisor kills it: its exit is then expected and not reported.
    bool stopping = false;
    // The raw wait status, once the child is reaped.
    std::optional<int> status;
    OutputTail tail;
    int open_streams = 2;
    // Carries the wait status to whoever stops the child.
    std::shared_ptr<ExitChannel> exited;
};

class Supervisor : public std::enable_shared_from_this<Supervisor>
{
public:
    Supervisor(AppHandle app, Strand strand) : app_(std::move(app)), strand_(std::move(strand)) {}

    asio::awaitable<void> handle_start(const AppHandle& app, bool restart)
    {
        if (restart && !restart_due_) {
            co_return; // a start or stop request came after the restart was planned
        }
        restart_due_ = false;
        ++plan_;
        if (!restart) {
            restarts_ = 0;
            same_failures_ = 0;
            last_failure_.clear();
        }

        // The held child is about to be killed, perhaps already by the leftover step (the PID file names it):
        // its end is expected.
        if (child_) {
            child_->stopping = true;
        }
        co_await remove_leftover(app);

        // A child of an earlier start.
        if (child_) {
            co_await stop_child("Error killing previous server: ");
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
        // Only this process and the server know the key, so no web page in the user's browser and no other
        // program can use the server or take its slots.
        const std::string key = new_server_key();
        if (auto manager = app.try_state<ServerManager>()) {
            manager->set_api_key(key);
            manager->set_port(*port);
        }
        const ChildEnvironment environment(key);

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
        const std::vector<std::string> args = server_arguments(*model_path, *port);

        auto out = std::make_shared<asio::readable_pipe>(strand_);
        auto err = std::make_shared<asio::readable_pipe>(strand_);
        error_code ec;
        Process process =
            launch(asio::any_io_executor(strand_), ec, executable, args, bp::process_stdio{nullptr, *out, *err},
                   KillWithParent{::getpid()}, ChildEnvironment::Use{&environment});
        if (ec) {
            report_start_failure(app, ec.message());
            co_return;
        }
        auto child = std::make_shared<Child>();
        child->pid = process.id();
        child->started = std::chrono::steady_clock::now();
        child->exited = std::make_shared<ExitChannel>(strand_, 1);
        auto self = shared_from_this();
        asio::co_spawn(strand_, read_output(child, out, 0), asio::detached);
        asio::co_spawn(strand_, read_output(child, err, 1), asio::detached);
        asio::co_spawn(strand_, watch(self, child, std::move(process)), asio::detached);

        // The PID file is written before anyone hears of the start, so a crash from here on leaves it behind
        // for the next start to clean up. A child whose PID cannot be recorded is not kept.
        if (auto written = write_pid_file(*pid_path, child->pid); !written) {
            child_ = child;
            co_await stop_child("Error killing previous server: ");
            report_start_failure(app, "Failed to write PID file: " + written.error());
            co_return;
        }

        // The flag is up before anyone hears of the start: a page or a test that reacts to the status event
        // must find the server running, or its first files would go to the keyword rules.
        child_ = child;
        if (auto manager = app.try_state<ServerManager>()) {
            manager->set_running(true);
        }
        log::line("Llama server started on port " + std::to_string(*port));
        app.emit("llama-server-status", nlohmann::ordered_json("started on port " + std::to_string(*port)));
    }

    asio::awaitable<void> handle_stop(StopReply& reply)
    {
        restart_due_ = false;
        ++plan_;
        if (!child_) {
            log::line("No server process to stop");
        } else {
            if (auto status = co_await stop_child("Error stopping Llama server: ")) {
                log::line("Terminated with status: " + describe_status(*status));
            }
            remove_pid_file();
        }
        // The flag is lowered before the confirmation, so whoever waited for the stop never sees it still up.
        if (auto manager = app_.try_state<ServerManager>()) {
            manager->set_running(false);
        }
        reply.send();
    }

    // The command channel closed: no stop will come, so a running child is stopped here.
    asio::awaitable<void> shut_down()
    {
        closed_ = true;
        restart_due_ = false;
        ++plan_;
        if (child_) {
            co_await stop_child("Error stopping Llama server: ");
            remove_pid_file();
        }
    }

private:
    // Kills the held child and waits until it is reaped; its wait status, or none when it could not be killed.
    asio::awaitable<std::optional<int>> stop_child(const char* error_prefix)
    {
        auto child = std::exchange(child_, nullptr);
        child->stopping = true;
        if (!child->status && ::kill(child->pid, SIGKILL) != 0) {
            log::line(error_prefix + std::string(std::strerror(errno)));
            co_return std::nullopt;
        }
        auto [ec, status] = co_await child->exited->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return std::nullopt;
        }
        co_return status;
    }

    void remove_pid_file() const
    {
        if (auto pid_path = get_pid_file_path(app_)) {
            std::error_code ignored;
            std::filesystem::remove(*pid_path, ignored);
        }
    }

    // Keeps the child's last lines and reads on until the child and everything that shares the pipe are gone,
    // so the child never blocks on a full pipe.
    static asio::awaitable<void> read_output(std::shared_ptr<Child> child, std::shared_ptr<asio::readable_pipe> pipe,
                                             int stream)
    {
        std::array<char, 16384> buffer;
        for (;;) {
            auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (n > 0) {
                child->tail.add(stream, std::string_view(buffer.data(), n));
            }
            if (ec) {
                break;
            }
        }
        --child->open_streams;
    }

    // Waits for the child to end, reaps it at once and hands its status to a waiting stop; an exit nobody asked
    // for is reported.
    static asio::awaitable<void> watch(std::shared_ptr<Supervisor> self, std::shared_ptr<Child> child, Process process)
    {
        auto [ec, code] = co_await process.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        (void)code;
        const int status = static_cast<int>(process.native_exit_code());
        process.detach();
        child->status = status;
        // The last lines may still be in the pipes: read them, but never wait long for a pipe that a
        // grandchild keeps open.
        asio::steady_timer timer(self->strand_);
        for (int i = 0; i < 100 && child->open_streams > 0; ++i) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        child->tail.finish();
        child->exited->try_send(error_code{}, status);
        if (!child->stopping) {
            self->on_unexpected_exit(child);
        }
    }

    void on_unexpected_exit(const std::shared_ptr<Child>& child)
    {
        if (child_ != child) {
            return;
        }
        child_.reset();
        if (auto manager = app_.try_state<ServerManager>()) {
            manager->set_running(false);
        }
        remove_pid_file();

        const int status = *child->status;
        const std::string reason = exit_reason(child->tail.lines());
        std::string report = "Llama server exited (" + short_status(status) + "): " + reason;
        log::line(report);
        std::string output;
        for (const auto& line : child->tail.lines()) {
            output += "\n" + line;
        }
        log::line("Llama server's last output:" + output);
        app_.emit("llama-server-error", nlohmann::json(report + output));

        // A child that served for a while before it died starts a fresh series of restarts.
        const auto lived = std::chrono::steady_clock::now() - child->started;
        if (lived > std::chrono::minutes(1)) {
            restarts_ = 0;
            same_failures_ = 0;
        }
        const std::string failure = short_status(status) + ": " + reason;
        same_failures_ = failure == last_failure_ ? same_failures_ + 1 : 1;
        last_failure_ = failure;
        if (restarts_ >= kMaxServerRestarts || same_failures_ >= kMaxServerRestarts || closed_) {
            log::line("Llama server stays stopped after " + std::to_string(restarts_ + 1) + " failed starts");
            return;
        }
        const auto delay = std::chrono::milliseconds(500) * (1 << restarts_);
        ++restarts_;
        log::line("Restarting Llama server in " + std::to_string(delay.count()) + " ms (attempt " +
                  std::to_string(restarts_) + " of " + std::to_string(kMaxServerRestarts) + ")");
        asio::co_spawn(strand_, restart_later(shared_from_this(), plan_, delay), asio::detached);
    }

    // Starts the child again after `delay` unless a start or stop request came first.
    static asio::awaitable<void> restart_later(std::shared_ptr<Supervisor> self, std::uint64_t plan,
                                               std::chrono::milliseconds delay)
    {
        asio::steady_timer timer(self->strand_);
        timer.expires_after(delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (self->plan_ != plan || self->closed_) {
            co_return;
        }
        auto manager = self->app_.try_state<ServerManager>();
        if (!manager) {
            co_return;
        }
        self->restart_due_ = true;
        if (auto sent = manager->send_command(StartCommand{self->app_, true}); !sent) {
            self->restart_due_ = false;
            log::line("Failed to restart Llama server: " + sent.error());
        }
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
    Strand strand_;
    std::shared_ptr<Child> child_;
    bool closed_ = false;
    // Every start or stop request changes the plan; a restart planned before is then dropped.
    std::uint64_t plan_ = 0;
    bool restart_due_ = false;
    int restarts_ = 0;
    int same_failures_ = 0;
    std::string last_failure_;
};

asio::awaitable<void> run_supervisor(AppHandle app, std::shared_ptr<CommandChannel> receiver)
{
    auto supervisor = std::make_shared<Supervisor>(app, Strand(co_await asio::this_coro::executor));
    for (;;) {
        auto [ec, command] = co_await receiver->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            break;
        }
        try {
            if (auto* start = std::get_if<StartCommand>(&command)) {
                co_await supervisor->handle_start(start->app, start->restart);
            } else if (auto* stop = std::get_if<StopCommand>(&command)) {
                co_await supervisor->handle_stop(stop->reply);
            }
        } catch (const std::exception& error) {
            // The supervisor keeps serving; a stop request in hand is answered by its reply's destructor.
            log::error_line(std::string("Inference server supervisor: ") + error.what());
        }
    }
    co_await supervisor->shut_down();
}

} // namespace

std::vector<std::string> server_arguments(const std::filesystem::path& model, std::uint16_t port)
{
    // One context per slot (no unified cache): every request gets kServerSlotContext tokens of its own, and
    // several requests at once cannot push each other out of a shared cache.
    const int slots = inference_slots();
    return {"--model",        model.string(),        "--host",       "127.0.0.1",
            "--port",         std::to_string(port),  "--ctx-size",   std::to_string(slots * kServerSlotContext),
            "--parallel",     std::to_string(slots), "--batch-size", std::to_string(kServerBatchTokens),
            "--no-kv-unified"};
}

asio::awaitable<void> server_listener(AppHandle app, std::shared_ptr<CommandChannel> receiver)
{
    // The supervisor, its child watchers and its restart timers share one strand, so the child's state is
    // never touched from two threads at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, run_supervisor(std::move(app), std::move(receiver)), asio::use_awaitable);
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
