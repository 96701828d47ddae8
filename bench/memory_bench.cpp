// Resident memory of `zenfold-cli serve` while a large drop waits for a busy model server: N text files of 1 MB
// (default 10,000) are dropped with move_files while the stand-in llama-server holds every request (it answers
// only after minutes). Only a few files may be in flight at once and their text is cut to what the prompt uses,
// so the host's resident memory must stay small however large the drop (goal: under 300 MB).
//
// Usage: memory_bench [files] [seconds-to-watch]. The files are hard links of one 1 MB file, so the drop costs
// 1 MB of disk; every link is still read whole by the extraction as its own file. Prints the figures and exits 1
// when the goal is missed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "config/config.hpp"
#include "pipeline_support.hpp"
#include "serve_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zenfold::testing::ServeProcess;
using zenfold::testing::TempHome;
using zenfold::testing::write_file;

constexpr double kGoalMb = 300.0;

// A field of /proc/PID/status in MB ("VmRSS", "VmHWM"), or -1.
double status_mb(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
        }
    }
    return -1;
}

std::size_t count_in(const std::filesystem::path& folder)
{
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int watch_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

    TempHome home;
    const auto bin = home.home() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(ZENFOLD_CLI_PATH, bin / "zenfold-cli");
    std::filesystem::create_symlink(std::filesystem::path(ZENFOLD_LLAMA_STAND_IN_DIR) / "llama-server",
                                    bin / "llama-server");
    write_file(home.app_data() / "models" / "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", "stand-in model");
    const auto control = home.root() / "stand-in-control.json";
    // Busy: every chat request is held for ten minutes.
    write_file(control, R"({"mode":"slow","delay_ms":600000})");

    // One megabyte of plain text, linked under every name of the drop.
    const auto drops = home.home() / "drops";
    std::filesystem::create_directories(drops);
    std::string text;
    while (text.size() < (1U << 20)) {
        text += "A line of an ordinary text document that the model is asked to summarise. ";
    }
    text.resize(1U << 20);
    write_file(home.home() / "one-megabyte.txt", text);
    std::vector<std::string> sources;
    for (int i = 0; i < files; ++i) {
        const auto path = drops / ("note-" + std::to_string(i) + ".txt");
        std::filesystem::create_hard_link(home.home() / "one-megabyte.txt", path);
        sources.push_back(path.string());
    }

    ServeProcess host(bin / "zenfold-cli", home.home(),
                      std::map<std::string, std::string>{{"ZENFOLD_STAND_IN_CONTROL", control.string()}});
    auto config = zenfold::testing::library_config(home, {"Work", "Other"});
    host.call("save_config", {{"config", zenfold::config::to_json_text(config)}});
    host.call("start_llama_server");
    if (!host.wait_for_log("Llama server started on port ")) {
        std::printf("the stand-in server did not start:\n%s\n", host.log().c_str());
        return 2;
    }
    host.call("start_file_watcher");
    const double before_mb = status_mb(host.pid(), "VmRSS");

    const auto start = Clock::now();
    auto moved = host.call("move_files", {{"sources", sources}, {"destinationDir", home.intake().string()}});
    if (!moved.contains("ok")) {
        std::printf("move_files failed: %s\n", moved.dump().c_str());
        return 2;
    }
    const double move_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    double highest_mb = 0;
    const auto watch_start = Clock::now();
    while (Clock::now() - watch_start < std::chrono::seconds(watch_seconds)) {
        highest_mb = std::max(highest_mb, status_mb(host.pid(), "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double peak_mb = status_mb(host.pid(), "VmHWM");
    const std::size_t waiting = count_in(home.intake());
    // The exit handling stops the stand-in server too; a killed host would leave it running.
    host.finish();

    const bool met = peak_mb < kGoalMb;
    std::printf("memory (%d files of 1 MB dropped, model server busy, watched %d s): resident before the drop %.1f MB, "
                "highest seen %.1f MB, peak %.1f MB; move_files %.0f ms; %zu files waiting in the intake folder  "
                "[goal: peak < %.0f MB]%s\n",
                files, watch_seconds, before_mb, highest_mb, peak_mb, move_ms, waiting, kGoalMb, met ? "" : "  MISSED");
    return met ? 0 : 1;
}
