#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ai/model/model.hpp"
#include "ai/server/device.hpp"
#include "ai/server/process.hpp"
#include "ai/server/server.hpp"
#include "lib/log.hpp"
#include "lib/numbers.hpp"
#include "lib/os_error.hpp"

namespace zenfold::ai {
namespace asio = boost::asio;
namespace bp = boost::process::v2;
using boost::system::error_code;
using process::ChildEnvironment;
using process::describe_status;
using process::exit_reason;
using process::OutputTail;
using process::read_file;
using process::run_program;
using process::short_status;
using process::write_pid_file;

namespace {

// A device list comes from a driver that may hang; the start goes on without one after this long.
constexpr std::chrono::seconds kListDevicesLimit{30};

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
    // Where it runs, from its device list and its output; the graphics card it was asked to use, if any.
    device::RunningOn running_on;
    bool on_graphics_card = false;
    std::string reported_running_on;
    int open_streams = 2;
    // Carries the wait status to whoever stops the child.
    std::shared_ptr<ExitChannel> exited;
};

class Supervisor : public std::enable_shared_from_this<Supervisor>
{
public:
    Supervisor(AppHandle app, Strand strand) : app_(std::move(app)), strand_(std::move(strand)) {}

    asio::awaitable<void> handle_start(const AppHandle& app, bool restart, bool use_graphics_card)
    {
        if (restart && !restart_due_) {
            co_return; // a start or stop request came after the restart was planned
        }
        // Up while this start runs (a restart too), lowered when it ends either way; `running` is raised first.
        struct Starting
        {
            std::shared_ptr<ServerManager> manager;
            ~Starting()
            {
                if (manager) {
                    manager->set_starting(false);
                }
            }
        } starting{server_manager(app)};
        if (starting.manager) {
            starting.manager->set_starting(true);
        }
        restart_due_ = false;
        ++plan_;
        if (!restart) {
            use_graphics_card_ = use_graphics_card;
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
        if (auto manager = server_manager(app)) {
            manager->set_api_key(key);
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
        publish_running_on({});
        const device::Plan devices = co_await plan_devices(executable);
        std::vector<std::string> args = server_arguments(*model_path, *port);
        args.insert(args.end(), devices.arguments.begin(), devices.arguments.end());
        auto variables = devices.environment;
        variables.emplace_back(kServerKeyVariable, key);
        const ChildEnvironment environment(variables);

        process::SpawnOptions options;
        options.environment = &environment;
        options.capture_output = true;
        options.capture_errors = true;
        options.kill_with_parent = true;
        auto spawned = process::spawn(executable, args, options);
        if (!spawned) {
            report_start_failure(app, spawned.error());
            co_return;
        }
        auto out = std::make_shared<asio::readable_pipe>(strand_, spawned->output.release());
        auto err = std::make_shared<asio::readable_pipe>(strand_, spawned->errors.release());
        Process process(asio::any_io_executor(strand_), spawned->pid);
        auto child = std::make_shared<Child>();
        child->pid = process.id();
        child->started = std::chrono::steady_clock::now();
        child->running_on = device::RunningOn(devices.device ? devices.device->description : std::string());
        child->on_graphics_card = devices.device.has_value();
        child->exited = std::make_shared<ExitChannel>(strand_, 1);
        auto self = shared_from_this();
        asio::co_spawn(strand_, read_output(self, child, out, 0), asio::detached);
        asio::co_spawn(strand_, read_output(self, child, err, 1), asio::detached);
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
        if (auto manager = server_manager(app)) {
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
        publish_running_on({});
        // The flag is lowered before the confirmation, so whoever waited for the stop never sees it still up.
        if (auto manager = server_manager(app_)) {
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
            log::line(error_prefix + os_error(errno));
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
    static asio::awaitable<void> read_output(std::shared_ptr<Supervisor> self, std::shared_ptr<Child> child,
                                             std::shared_ptr<asio::readable_pipe> pipe, int stream)
    {
        std::array<char, 16384> buffer;
        for (;;) {
            auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (n > 0) {
                for (const auto& line : child->tail.add(stream, std::string_view(buffer.data(), n))) {
                    child->running_on.line(line);
                }
                if (auto text = child->running_on.text(); !text.empty() && text != child->reported_running_on) {
                    child->reported_running_on = text;
                    if (self->child_ == child) {
                        self->publish_running_on(text);
                    }
                }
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
        if (auto manager = server_manager(app_)) {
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
        publish_running_on({});

        // A graphics card that failed (lost, out of memory, a broken driver) is not tried again in this run of
        // the application: the server starts again at once on the CPU, and the user is told once.
        if (child->on_graphics_card && !cpu_only_ && !closed_ && device::failed_on_device(child->tail.lines())) {
            cpu_only_ = true;
            const std::string notice =
                "The graphics card failed (" + reason + "); the model runs on the CPU until Zenfold starts again";
            log::line(notice);
            app_.emit("llama-server-error", nlohmann::json(notice));
            asio::co_spawn(strand_, restart_later(shared_from_this(), plan_, std::chrono::milliseconds(0)),
                           asio::detached);
            return;
        }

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
        auto manager = server_manager(self->app_);
        if (!manager) {
            co_return;
        }
        self->restart_due_ = true;
        if (auto sent = manager->send_command(StartCommand{self->app_, true, self->use_graphics_card_}); !sent) {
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
            if (auto pid = parse_unsigned<std::uint32_t>(*text);
                pid && *pid != 0 && *pid <= static_cast<std::uint32_t>(INT_MAX)) {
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

    // Lists the server's devices when the plan needs them and decides where it runs.
    asio::awaitable<device::Plan> plan_devices(const std::filesystem::path& executable) const
    {
        device::Wish wish;
        wish.use_graphics_card = use_graphics_card_;
        const char* force = std::getenv(device::kForceVariable);
        wish.forced = force != nullptr && std::string_view(force) == "force";
        wish.cpu_after_failure = cpu_only_;
        std::vector<device::Listed> listed;
        if (device::wants_list(wish)) {
            const ChildEnvironment environment(device::list_environment(wish));
            std::vector<std::string> list_args = {"--list-devices"};
            auto run = co_await run_program(executable.string(), std::move(list_args), &environment, kListDevicesLimit);
            if (run.ran) {
                listed = device::parse_list(run.output);
            } else {
                log::line("Failed to list the graphics devices: " + run.error);
            }
        }
        device::Plan plan = device::plan(wish, listed);
        log::line("Llama server runs on " +
                  (plan.device ? plan.device->name + " (" + plan.device->description + ")" : std::string("the CPU")) +
                  ": " + plan.reason);
        co_return plan;
    }

    // Settings asks for it (get_llama_server_device); no event, since it changes only around a start.
    void publish_running_on(const std::string& text) const
    {
        if (auto manager = server_manager(app_)) {
            manager->set_running_on(text);
        }
    }

    AppHandle app_;
    Strand strand_;
    // The user's choice at the last start request: a restart keeps it.
    bool use_graphics_card_ = true;
    // Set when a graphics card failed: every later start of this run uses the CPU.
    bool cpu_only_ = false;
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
                co_await supervisor->handle_start(start->app, start->restart, start->use_graphics_card);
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

asio::awaitable<void> server_listener(AppHandle app, std::shared_ptr<CommandChannel> receiver)
{
    // The supervisor, its child watchers and its restart timers share one strand, so the child's state is
    // never touched from two threads at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, run_supervisor(std::move(app), std::move(receiver)), asio::use_awaitable);
}

std::shared_ptr<ServerManager> server_manager(const AppHandle& app)
{
    return app.try_state<ServerManager>();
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
