#include "cli/host.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "lib/instance_lock.hpp"
#include "lib/log.hpp"
#include "shell/headless/headless.hpp"
#include "shell/shell.hpp"

namespace zenfold::cli {
namespace {

constexpr const char* kWindowLabel = "main";

// Builds the application the way the desktop shell does: table, handle with its one window, setup hook.
struct HeadlessApp
{
    HeadlessApp(std::ostream& err)
        : table(build_command_table()), app(AppHandle::create({own_executable_dir()})), platform(app),
          login_item(app.executable_dir() / kProductName), services(app, platform, login_item),
          bridge(app, table, services)
    {
        log::set_line_stream(err);
        log::set_error_stream(err);
        (void)platform.create_window(shell::main_window_spec());
        app.set_exit_handler([this](int) { exit_requested = true; });
    }

    // Runs the exit handling for the exit request and again for the final exit event, as the desktop
    // shell delivers both.
    void exit()
    {
        handle_exit_event(app);
        handle_exit_event(app);
    }

    Dispatcher table;
    AppHandle app;
    // The shell services ("shell:...") of the desktop app, with a headless platform behind them.
    shell::HeadlessPlatform platform;
    shell::XdgLoginItem login_item;
    shell::ShellServices services;
    shell::Bridge bridge;
    bool exit_requested = false;
};

// Standard output of `serve`, written by a thread of its own: a client that reads slowly, or stops reading for a
// while, fills the pipe and stalls only this thread, never the filing, the logging or the commands. Answers and
// the events that report something once are all kept, in order. A progress event says where something stands now:
// while it waits to be written, a newer one about the same thing takes its place, so a lagging reader gets the
// latest state and the lines held grow with what happened, not with how often it was reported.
class OutputLines
{
public:
    explicit OutputLines(std::ostream& out) : out_(out), writer_([this] { write_all(); }) {}
    OutputLines(const OutputLines&) = delete;
    OutputLines& operator=(const OutputLines&) = delete;
    // Writes every line still held, then ends the thread.
    ~OutputLines()
    {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        writer_.join();
    }

    void answer(const nlohmann::ordered_json& line) { push(render(line), std::nullopt); }

    void event(const std::string& name, const nlohmann::ordered_json& payload)
    {
        push(render({{"event", name}, {"payload", payload}}), progress_key(name, payload));
    }

private:
    struct Line
    {
        std::string text;
        // Set for a progress event: what it reports on.
        std::optional<std::string> progress_of;
    };

    static std::string render(const nlohmann::ordered_json& line)
    {
        return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
    }

    static std::optional<std::string> progress_key(const std::string& name, const nlohmann::ordered_json& payload)
    {
        if (name == "file-stage" && payload.is_object() && payload.contains("name")) {
            return name + '\n' + payload["name"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        // One download runs at a time; "resuming" and "completed" are steps of their own.
        if (name == "model-download-progress" && payload.is_object() && payload.value("status", "") == "downloading") {
            return name;
        }
        return std::nullopt;
    }

    void push(std::string text, std::optional<std::string> progress_of)
    {
        {
            std::lock_guard lock(mutex_);
            if (progress_of) {
                // Only back to the last line that is not progress, so nothing moves past an answer or an event
                // it came after.
                for (auto it = held_.rbegin(); it != held_.rend() && it->progress_of; ++it) {
                    if (*it->progress_of == *progress_of) {
                        it->text = std::move(text);
                        return;
                    }
                }
            }
            held_.push_back(Line{std::move(text), std::move(progress_of)});
        }
        changed_.notify_all();
    }

    void write_all()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !held_.empty() || ending_; });
            if (held_.empty()) {
                return;
            }
            // Everything held so far in one go; new lines wait for the next round, coalescing meanwhile.
            std::string batch;
            for (const Line& line : held_) {
                batch += line.text;
            }
            held_.clear();
            lock.unlock();
            out_ << batch;
            out_.flush();
            lock.lock();
        }
    }

    std::ostream& out_;
    // Guards held_ and ending_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Line> held_;
    bool ending_ = false;
    std::thread writer_;
};

} // namespace

int run_invoke(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    if (args.empty() || args.size() > 2) {
        err << "usage: zenfold-cli invoke <command> ['<json object>']" << std::endl;
        return 2;
    }
    nlohmann::json arguments = nlohmann::json::object();
    if (args.size() == 2) {
        arguments = nlohmann::json::parse(args[1], nullptr, false);
        if (arguments.is_discarded() || !arguments.is_object()) {
            err << "the arguments must be one JSON object" << std::endl;
            return 2;
        }
    }

    HeadlessApp host(err);
    if (auto setup = run_setup_hook(host.app); !setup) {
        err << "setup failed: " << setup.error() << std::endl;
        return 2;
    }

    std::promise<Reply> answered;
    auto reply_future = answered.get_future();
    host.bridge.call(args[0], arguments, kWindowLabel,
                     [&answered](Reply reply) { answered.set_value(std::move(reply)); });
    const Reply reply = reply_future.get();

    int status = 0;
    switch (reply.kind) {
    case Reply::Kind::Ok:
        out << reply.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        break;
    case Reply::Kind::Error:
        out << reply.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        status = 1;
        break;
    case Reply::Kind::NotFound:
    case Reply::Kind::InvalidArgument:
        err << reply.value.get<std::string>() << std::endl;
        status = 2;
        break;
    }
    host.exit();
    return status;
}

int run_serve(std::istream& in, std::ostream& out, std::ostream& err)
{
    // Replies come from the reading thread and from runtime threads, events from anywhere, up to the end of the
    // application: the output outlives it.
    OutputLines output(out);
    // Standard input and standard error are tied to standard output, whose flush waits on the writer: reading
    // requests and writing the log must not.
    in.tie(nullptr);
    err.tie(nullptr);
    HeadlessApp host(err);

    // A long-running host runs the watcher and the inference server: one per user, as the desktop app.
    const InstanceLock lock = InstanceLock::acquire(host.app);
    if (lock.outcome() == InstanceLock::Outcome::AlreadyRunning) {
        err << kAlreadyRunning << std::endl;
        return 1;
    }
    if (lock.outcome() == InstanceLock::Outcome::Unavailable) {
        err << "Cannot take the instance lock, going on without it: " << lock.error() << std::endl;
    }

    // Guards `pending`.
    std::mutex pending_mutex;
    std::condition_variable all_answered;
    std::size_t pending = 0;
    auto write_line = [&output](const nlohmann::ordered_json& line) { output.answer(line); };

    // Work the application started may still end, and report, on a pool's thread after the host has exited; its
    // events go nowhere once the output is closed to them.
    struct EventSink
    {
        std::mutex mutex;
        OutputLines* output = nullptr;
    };
    // Closes the sink whichever way this function returns.
    struct ClosedAtReturn
    {
        std::shared_ptr<EventSink> sink;
        ~ClosedAtReturn()
        {
            std::lock_guard lock(sink->mutex);
            sink->output = nullptr;
        }
    };
    const ClosedAtReturn events{std::make_shared<EventSink>()};
    events.sink->output = &output;
    host.app.listen([sink = events.sink](const std::string& name, const nlohmann::ordered_json& payload) {
        std::lock_guard lock(sink->mutex);
        if (sink->output != nullptr) {
            sink->output->event(name, payload);
        }
    });

    if (auto setup = run_setup_hook(host.app); !setup) {
        err << "setup failed: " << setup.error() << std::endl;
        return 2;
    }

    std::string text;
    while (std::getline(in, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        auto request = nlohmann::json::parse(text, nullptr, false);
        // The id is echoed whenever the line carries one, so the caller can match even a malformed request.
        nlohmann::json id = request.is_object() ? request.value("id", nlohmann::json()) : nlohmann::json();
        if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
            write_line({{"id", id}, {"error", "invalid request: expected {\"id\":ID,\"cmd\":NAME,\"args\":{...}}"}});
            continue;
        }
        nlohmann::json arguments = request.value("args", nlohmann::json::object());
        {
            std::lock_guard lock(pending_mutex);
            ++pending;
        }
        host.bridge.call(request["cmd"].get<std::string>(), arguments, kWindowLabel, [&, id](const Reply& reply) {
            if (reply.kind == Reply::Kind::Ok) {
                write_line({{"id", id}, {"ok", reply.value}});
            } else {
                write_line({{"id", id}, {"error", reply.value}});
            }
            std::lock_guard lock(pending_mutex);
            --pending;
            all_answered.notify_all();
        });
    }

    {
        std::unique_lock lock(pending_mutex);
        all_answered.wait(lock, [&] { return pending == 0; });
    }
    host.exit();
    return 0;
}

} // namespace zenfold::cli
