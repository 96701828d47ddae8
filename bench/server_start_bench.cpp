// Time from the command start_llama_server to the "llama-server-status" event, with the stand-in llama-server,
// against the bare spawn of the same executable (posix_spawn returning) in the same run. Prints both medians
// and their ratio. Usage: server_start_bench [rounds]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ai/server/server.hpp"
#include "commands/command_modules.hpp"
#include "lib/log.hpp"
#include "temp_home.hpp"

// Handed to posix_spawn below, so the bare child runs with this process's own environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's samples keep their order. Needs at least one sample. For an
// even count it takes the upper of the two middle values: with 30 samples, index 15, the 16th
// smallest.
double median_ms(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    using namespace zenfold;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    const std::filesystem::path stand_in_dir = ZENFOLD_LLAMA_STAND_IN_DIR;

    const test::TempHome home;
    const auto model = home.app_data() / "models" / "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf";
    std::filesystem::create_directories(model.parent_path());
    std::ofstream(model) << "GGUF";

    // Declared before app, so it is destroyed after it.
    std::ofstream quiet("/dev/null");
    log::set_line_stream(quiet);

    auto app = AppHandle::create({stand_in_dir, 2, 2});
    app.add_window("main");
    std::mutex mutex;
    std::condition_variable changed;
    int statuses = 0;
    // Counts status events over the whole run; the count is not reset between rounds. The mutex
    // guards it because the main thread reads it while waiting.
    app.listen([&](const std::string& name, const nlohmann::json&) {
        if (name == "llama-server-status") {
            std::lock_guard lock(mutex);
            ++statuses;
            changed.notify_all();
        }
    });
    if (!ai::setup(app)) {
        return 1;
    }
    auto manager = app.state<ai::ServerManager>();
    Dispatcher table;
    register_ai_server_commands(table);

    std::vector<double> command_ms;
    for (int i = 0; i < rounds; ++i) {
        const auto begin = Clock::now();
        // The reply is dropped, as the event marks the end of the measured time.
        table.dispatch("start_llama_server", nlohmann::json::object(), CallContext{app, "main"}, [](Reply) {});
        {
            std::unique_lock lock(mutex);
            // Round i waits for a total of i + 1: the third round (i = 2) ends when statuses
            // reaches 3. The count is tested before sleeping, so an event that came before this
            // wait is not lost. This relies on one event per round; an extra one would put later
            // rounds out of step.
            if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return statuses == i + 1; })) {
                std::cerr << "no llama-server-status event\n";
                return 1;
            }
        }
        command_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        // Stopped outside the timed span, so that the next round measures a start again.
        if (!ai::stop_server_blocking(app, *manager)) {
            return 1;
        }
    }

    std::vector<double> spawn_ms;
    const std::string exe = (stand_in_dir / "llama-server").string();
    for (int i = 0; i < rounds; ++i) {
        std::vector<std::string> args = {exe,      "--model", model.string(), "--host", "127.0.0.1",
                                         "--port", "9852",    "--ctx-size",   "2048"};
        // Points into the strings of args, which must stay unchanged until the spawn; posix_spawn
        // needs the closing null pointer.
        std::vector<char*> raw;
        for (auto& arg : args) {
            raw.push_back(arg.data());
        }
        raw.push_back(nullptr);
        pid_t pid = -1;
        const auto begin = Clock::now();
        if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, raw.data(), environ) != 0) {
            return 1;
        }
        // Taken before the kill and the wait, so ending and reaping the child adds nothing to the
        // sample.
        spawn_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    manager->close_channel();
    app.join_runtime();

    const double command = median_ms(command_ms);
    const double spawn = median_ms(spawn_ms);
    std::cout << "rounds: " << rounds << "\n"
              << "start_llama_server -> llama-server-status, median: " << command << " ms\n"
              << "bare posix_spawn of the same executable, median: " << spawn << " ms\n"
              << "ratio: " << command / spawn << "\n";
    // The ratio does not affect the exit code; only a failed step gives 1.
    return 0;
}
