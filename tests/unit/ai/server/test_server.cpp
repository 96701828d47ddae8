#include "ai/server/server.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/agents/agents.hpp"
#include "commands/command_modules.hpp"
#include "commands/lifecycle.hpp"
#include "lib/log.hpp"
#include "temp_home.hpp"

extern char** environ;

namespace zenfold::ai {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kStandInDir = ZENFOLD_LLAMA_STAND_IN_DIR;

// A stream for log lines that tests may read while the supervisor writes.
class LogCapture
{
public:
    LogCapture() { log::set_line_stream(stream_); }
    ~LogCapture() { log::set_line_stream(std::cout); }
    // Read only after a stop confirmation or a join, which order the supervisor's writes before the read.
    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
};

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

bool process_exists(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

// A listener the test holds on a loopback port; invalid when the port is taken already.
struct HeldPort
{
    explicit HeldPort(std::uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Connections of a server that a test just before left in TIME_WAIT must not keep the port from being held.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~HeldPort()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd = -1;
};

// Starts a program directly (not through the supervisor); the test reaps it.
pid_t spawn(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    return pid;
}

class SupervisorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        record_ = home_.root() / "record.jsonl";
        control_ = home_.root() / "control.json";
        ::setenv("ZENFOLD_STAND_IN_RECORD", record_.c_str(), 1);
        ::setenv("ZENFOLD_STAND_IN_CONTROL", control_.c_str(), 1);
        app_.add_window("main");
        listener_ = app_.listen([this](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard lock(events_mutex_);
            events_.emplace_back(name, payload.get<std::string>());
            events_changed_.notify_all();
        });
        ASSERT_TRUE(setup(app_).ok());
        manager_ = app_.state<ServerManager>();
    }

    void TearDown() override
    {
        EXPECT_TRUE(stop_server_blocking(app_, *manager_).ok());
        manager_->close_channel();
        app_.join_runtime();
        ::unsetenv("ZENFOLD_STAND_IN_NOISE");
        ::unsetenv("ZENFOLD_STAND_IN_DEVICES");
        ::unsetenv("ZENFOLD_STAND_IN_DEVICE_FAILURE");
    }

    std::filesystem::path model_path() const
    {
        return home_.app_data() / "models" / "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf";
    }
    std::filesystem::path pid_path() const { return home_.app_data() / "llama_server.pid"; }
    void install_model() { write_text(model_path(), "GGUF stand-in model"); }

    void start() { ASSERT_TRUE(manager_->send_command(StartCommand{app_}).ok()); }
    void stop() { ASSERT_TRUE(stop_server_blocking(app_, *manager_).ok()); }

    // Waits for the `count`-th event (1-based) and returns it.
    std::pair<std::string, std::string> wait_event(std::size_t count = 1)
    {
        std::unique_lock lock(events_mutex_);
        if (!events_changed_.wait_for(lock, 20s, [&] { return events_.size() >= count; })) {
            ADD_FAILURE() << "no event number " << count;
            return {};
        }
        return events_[count - 1];
    }
    std::size_t event_count()
    {
        std::lock_guard lock(events_mutex_);
        return events_.size();
    }

    // The lines the stand-in recorded, as JSON.
    std::vector<nlohmann::json> records(const std::string& kind) const
    {
        std::vector<nlohmann::json> found;
        std::istringstream lines(read_text(record_));
        for (std::string line; std::getline(lines, line);) {
            auto json = nlohmann::json::parse(line);
            if (json["kind"] == kind) {
                found.push_back(json);
            }
        }
        return found;
    }

    // The child announces itself as soon as it runs, which may be a moment after the start event.
    std::vector<nlohmann::json> wait_starts(std::size_t count)
    {
        for (int i = 0; i < 400 && records("start").size() < count; ++i) {
            std::this_thread::sleep_for(25ms);
        }
        return records("start");
    }

    // Until the stand-in answers its health check.
    bool wait_healthy(std::uint16_t port)
    {
        auto client = LlamaServerClient::create(port);
        for (int i = 0; i < 200; ++i) {
            if (auto healthy = client->health_check(); healthy && *healthy) {
                return true;
            }
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    LogCapture log_;
    test::TempHome home_;
    std::filesystem::path record_;
    std::filesystem::path control_;
    AppHandle app_ = AppHandle::create({kStandInDir, 2, 2});
    std::uint64_t listener_ = 0;
    std::shared_ptr<ServerManager> manager_;

    std::mutex events_mutex_;
    std::condition_variable events_changed_;
    std::vector<std::pair<std::string, std::string>> events_;
};

TEST(ServerManager, SendCommandNeedsAChannelWithRoom)
{
    ServerManager manager;
    EXPECT_EQ(manager.send_command(StopCommand{}).error(), "Server manager not started");

    auto receiver = manager.initialize_channel();
    for (std::size_t i = 0; i < kCommandChannelCapacity; ++i) {
        ASSERT_TRUE(manager.send_command(StopCommand{}).ok()) << i;
    }
    EXPECT_EQ(manager.send_command(StopCommand{}).error(), "Failed to send command: no available capacity");

    // A new channel closes the old one.
    auto second = manager.initialize_channel();
    EXPECT_FALSE(receiver->is_open());
    EXPECT_TRUE(manager.send_command(StopCommand{}).ok());
    manager.close_channel();
    EXPECT_EQ(manager.send_command(StopCommand{}).error(), "Server manager not started");
}

TEST(ServerManager, CopiesShareOneState)
{
    ServerManager manager;
    ServerManager copy = manager;
    EXPECT_FALSE(copy.running());
    EXPECT_FALSE(copy.get_port().has_value());
    manager.set_running(true);
    manager.set_port(9800);
    EXPECT_TRUE(copy.running());
    EXPECT_EQ(copy.get_port(), 9800);
}

TEST(FindAvailablePort, SkipsPortsInUseAndStopsAtTheEndOfTheRange)
{
    HeldPort first(20000);
    HeldPort second(20001);
    ASSERT_GE(first.fd, 0);
    ASSERT_GE(second.fd, 0);
    auto port = find_available_port(20000);
    ASSERT_TRUE(port.has_value());
    EXPECT_GE(*port, 20002);
    EXPECT_LE(*port, 20099);

    EXPECT_FALSE(find_available_port(65436).has_value());
    EXPECT_TRUE(find_available_port(65435).has_value());
}

TEST_F(SupervisorTest, StartSpawnsTheServerAndStopKillsAndReapsIt)
{
    install_model();
    // The first two ports are busy (held here, or by another program already).
    HeldPort first(kFirstServerPort);
    HeldPort second(kFirstServerPort + 1);
    start();
    auto [name, payload] = wait_event();
    ASSERT_EQ(name, "llama-server-status") << payload;
    const auto port = manager_->get_port();
    ASSERT_TRUE(port.has_value());
    EXPECT_GE(*port, kFirstServerPort + 2);
    EXPECT_EQ(payload, "started on port " + std::to_string(*port));
    EXPECT_TRUE(manager_->running());

    auto starts = wait_starts(1);
    ASSERT_EQ(starts.size(), 1U);
    const std::vector<std::string> expected_args = {
        "--model", model_path().string(), "--host", "127.0.0.1", "--port", std::to_string(*port), "--ctx-size", "2048",
        "--parallel", "1", "--batch-size", "256", "--no-kv-unified",
        // No graphics card here: the CPU, with the Vulkan backend shown no device.
        "--device", "none", "--n-gpu-layers", "0"};
    EXPECT_EQ(starts[0]["argv"].get<std::vector<std::string>>(), expected_args);
    // The server's key came through its environment, never its command line, and opens it to this process.
    const std::string key = manager_->get_api_key();
    EXPECT_EQ(key.size(), 64U);
    EXPECT_EQ(starts[0]["key"], key);
    EXPECT_EQ(starts[0]["argv"].dump().find(key), std::string::npos);
    EXPECT_EQ(starts[0]["visible_devices"], "");
    const pid_t pid = starts[0]["pid"].get<pid_t>();
    EXPECT_EQ(read_text(pid_path()), std::to_string(pid));
    EXPECT_TRUE(wait_healthy(*port));

    stop();
    EXPECT_FALSE(process_exists(pid)) << "the child is dead and reaped";
    EXPECT_FALSE(std::filesystem::exists(pid_path()));
    EXPECT_FALSE(manager_->running());
    EXPECT_EQ(manager_->get_port(), port) << "the port is never cleared";
    const std::string logs = log_.text();
    EXPECT_NE(logs.find("Using port " + std::to_string(*port) + " for Llama server\n"), std::string::npos);
    EXPECT_NE(logs.find("Llama server started on port " + std::to_string(*port) + "\n"), std::string::npos);
    EXPECT_NE(logs.find("Terminated with status: no exit code, signal 9\n"), std::string::npos);
    EXPECT_NE(logs.find("Server shutdown confirmed\n"), std::string::npos);
}

// The device plan reaches the server, and a graphics card that fails gives way to the CPU for the rest of the run:
// one notice, one start on the CPU, and no driver is asked again.
TEST_F(SupervisorTest, AFailingGraphicsCardGivesWayToTheCpu)
{
    install_model();
    ::setenv("ZENFOLD_STAND_IN_DEVICES",
             "  Vulkan0: llvmpipe (LLVM 15.0.6, 256 bits) (24104 MiB, 24104 MiB free)\n"
             "  Vulkan1: Radeon RX 7600 (8176 MiB, 7900 MiB free)",
             1);
    ::setenv("ZENFOLD_STAND_IN_DEVICE_FAILURE",
             "terminate called after throwing an instance of 'vk::DeviceLostError'\n"
             "  what():  vk::Queue::submit: ErrorDeviceLost",
             1);
    start();
    auto starts = wait_starts(2);
    ASSERT_EQ(starts.size(), 2U);
    const auto argv_of = [](const nlohmann::json& start) {
        const auto argv = start["argv"].get<std::vector<std::string>>();
        return std::vector<std::string>(argv.end() - 2, argv.end());
    };
    EXPECT_EQ(argv_of(starts[0]), (std::vector<std::string>{"--device", "Vulkan1"})) << "the real card, not llvmpipe";
    EXPECT_EQ(argv_of(starts[1]), (std::vector<std::string>{"--n-gpu-layers", "0"}));
    EXPECT_EQ(starts[1]["visible_devices"], "");
    auto port = manager_->get_port();
    ASSERT_TRUE(port.has_value());
    EXPECT_TRUE(wait_healthy(*port));

    std::vector<std::string> names;
    std::vector<std::string> notices;
    for (std::size_t i = 1; i <= 4; ++i) {
        auto [name, payload] = wait_event(i);
        names.push_back(name);
        if (payload.starts_with("The graphics card failed")) {
            notices.push_back(payload);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"llama-server-status", "llama-server-error", "llama-server-error",
                                               "llama-server-status"}));
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(notices[0], "The graphics card failed (terminate called after throwing an instance of "
                          "'vk::DeviceLostError'); the model runs on the CPU until Zenfold starts again");

    // A new start request in the same run stays on the CPU; "off" gives the same command line.
    start();
    starts = wait_starts(3);
    EXPECT_EQ(argv_of(starts[2]), (std::vector<std::string>{"--n-gpu-layers", "0"}));
    ASSERT_TRUE(manager_->send_command(StartCommand{app_, false, false}).ok());
    starts = wait_starts(4);
    EXPECT_EQ(argv_of(starts[3]), (std::vector<std::string>{"--n-gpu-layers", "0"}));
    EXPECT_EQ(records("list").size(), 1U) << "only the first start asked the driver for its devices";
    stop();
}

TEST_F(SupervisorTest, SecondStartReplacesTheChild)
{
    install_model();
    start();
    ASSERT_EQ(wait_event(1).first, "llama-server-status");
    // The PID file is written before the event.
    const pid_t first = std::stoi(read_text(pid_path()));
    start();
    ASSERT_EQ(wait_event(2).first, "llama-server-status");
    const pid_t second = std::stoi(read_text(pid_path()));
    ASSERT_NE(first, second);
    // The second start killed and reaped the first child before it announced itself.
    EXPECT_FALSE(process_exists(first));
    EXPECT_TRUE(process_exists(second));
    EXPECT_EQ(read_text(pid_path()), std::to_string(second));
    stop();
    EXPECT_FALSE(process_exists(second));
}

TEST_F(SupervisorTest, ChildOutputIsDrainedWhileItRuns)
{
    install_model();
    // Far more than a pipe holds: a child whose output is not read never gets to listen.
    ::setenv("ZENFOLD_STAND_IN_NOISE", "4000000", 1);
    start();
    ASSERT_EQ(wait_event().first, "llama-server-status");
    EXPECT_TRUE(wait_healthy(*manager_->get_port()));
}

TEST_F(SupervisorTest, StartEndsEarlyWithoutModelOrWindow)
{
    start();
    stop(); // handled after the start, so the start is finished
    EXPECT_NE(log_.text().find("Model not found at: " + model_path().string() + "\n"), std::string::npos);
    EXPECT_FALSE(manager_->get_port().has_value());

    install_model();
    app_.remove_window("main");
    start();
    stop();
    EXPECT_NE(log_.text().find("No window available to emit events\n"), std::string::npos);
    EXPECT_FALSE(manager_->get_port().has_value());
    EXPECT_EQ(event_count(), 0U);
    EXPECT_TRUE(records("start").empty());
}

TEST_F(SupervisorTest, SpawnFailureIsReportedAsAnEvent)
{
    install_model();
    const auto empty_dir = home_.root() / "no-server-here";
    std::filesystem::create_directories(empty_dir);
    app_.set_executable_dir(empty_dir);
    start();
    auto [name, payload] = wait_event();
    EXPECT_EQ(name, "llama-server-error");
    EXPECT_EQ(payload.rfind("Failed to start Llama server: ", 0), 0U) << payload;
    EXPECT_FALSE(manager_->running());
    EXPECT_TRUE(manager_->get_port().has_value());
    EXPECT_FALSE(std::filesystem::exists(pid_path()));
}

// A child that exits by itself is reaped at once and reported with its last output; a start that fails the same
// way three times stays stopped, and a stop afterwards finds nothing to stop.
TEST_F(SupervisorTest, AChildThatExitsByItselfIsReportedAndRestartedAtMostTwice)
{
    // A folder where the model file should be: the supervisor finds something there, the server cannot load it.
    std::filesystem::create_directories(model_path());
    start();
    std::vector<std::string> errors;
    for (std::size_t i = 1; i <= 6; ++i) {
        auto [name, payload] = wait_event(i);
        EXPECT_EQ(name, i % 2 == 1 ? "llama-server-status" : "llama-server-error") << payload;
        if (name == "llama-server-error") {
            errors.push_back(payload);
        }
    }
    ASSERT_EQ(errors.size(), 3U);
    EXPECT_EQ(errors[0], "Llama server exited (exit code 1): error: failed to load model '" + model_path().string() +
                             "'\nerror: failed to load model '" + model_path().string() + "'");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(event_count(), 6U) << "no fourth start";
    EXPECT_FALSE(manager_->running());
    EXPECT_FALSE(std::filesystem::exists(pid_path()));
    stop();
    const std::string logs = log_.text();
    EXPECT_NE(logs.find("Restarting Llama server in 500 ms (attempt 1 of 3)\n"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Restarting Llama server in 1000 ms (attempt 2 of 3)\n"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Llama server stays stopped after 3 failed starts\n"), std::string::npos) << logs;
    EXPECT_NE(logs.find("No server process to stop\n"), std::string::npos) << logs;
}

TEST_F(SupervisorTest, StopWithoutChildStillAnswers)
{
    write_text(pid_path(), "999999");
    manager_->set_running(true);
    stop();
    EXPECT_FALSE(manager_->running());
    EXPECT_EQ(read_text(pid_path()), "999999");
    EXPECT_NE(log_.text().find("No server process to stop\n"), std::string::npos);
}

// A PID file left by an earlier run: only a process that "ps" names llama-server is killed; the file always goes.
TEST_F(SupervisorTest, LeftoverPidFile)
{
    struct Case
    {
        const char* name;
        bool llama_server;  // the named process is a llama-server
        const char* suffix; // appended to the pid in the file
        bool expect_killed;
    };
    const Case cases[] = {
        {"live llama-server", true, "", true},
        {"pid with a line end is not read", true, "\n", false},
        {"another program is left alone", false, "", false},
    };
    install_model();
    const std::string port = std::to_string(find_available_port(30000).value_or(30000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = c.llama_server
                              ? spawn({(kStandInDir / "llama-server").string(), "--model", model_path().string(),
                                       "--host", "127.0.0.1", "--port", port, "--ctx-size", "2048"})
                              : spawn({"/bin/sleep", "30"});
        std::this_thread::sleep_for(100ms); // let it exec, so "ps" shows its own name
        write_text(pid_path(), std::to_string(pid) + c.suffix);
        app_.remove_window("main"); // the start ends after the leftover step
        start();
        stop();
        app_.add_window("main");

        EXPECT_FALSE(std::filesystem::exists(pid_path()));
        int status = 0;
        if (c.expect_killed) {
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            EXPECT_NE(log_.text().find("Killed previous server process with PID " + std::to_string(pid) + "\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "still running";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
}

TEST_F(SupervisorTest, CommandAnswersAtOnceAndExitHandlingStopsTheServer)
{
    install_model();
    Dispatcher table;
    register_ai_server_commands(table);
    std::promise<Reply> answered;
    table.dispatch("start_llama_server", nlohmann::json::object(), CallContext{app_, "main"},
                   [&](Reply reply) { answered.set_value(std::move(reply)); });
    const Reply reply = answered.get_future().get();
    EXPECT_EQ(reply.kind, Reply::Kind::Ok);
    EXPECT_TRUE(reply.value.is_null());

    ASSERT_EQ(wait_event().first, "llama-server-status");
    const pid_t pid = wait_starts(1).at(0)["pid"].get<pid_t>();
    int exits = 0;
    app_.set_exit_handler([&](int status) {
        EXPECT_EQ(status, 0);
        ++exits;
    });
    handle_exit_event(app_);
    EXPECT_FALSE(process_exists(pid)) << "stopped and reaped before the handler returns";
    EXPECT_FALSE(std::filesystem::exists(pid_path()));
    handle_exit_event(app_); // repeated harmlessly
    EXPECT_EQ(exits, 2);
    EXPECT_NE(log_.text().find("Exiting application\n"), std::string::npos);
}

TEST(StopServer, FailsWhenNoSupervisorAnswers)
{
    auto app = AppHandle::create({{}, 1, 1});
    ServerManager manager;
    EXPECT_EQ(stop_server_blocking(app, manager).error(), "Server manager not started");

    // A channel that nobody reads and that then closes: the confirmation never comes.
    auto receiver = manager.initialize_channel();
    auto pending = std::async(std::launch::async, [&] { return stop_server_blocking(app, manager); });
    while (!receiver->ready()) {
        std::this_thread::sleep_for(1ms);
    }
    manager.close_channel();
    receiver.reset();
    auto result = pending.get();
    EXPECT_EQ(result.error().rfind("Failed to receive stop confirmation: ", 0), 0U) << result.error();
    app.join_runtime();
}

} // namespace
} // namespace zenfold::ai
