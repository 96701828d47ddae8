// How long an asynchronous command waits while scans are read: list_filings, sent one after another through the
// command table, first with nothing else to do (the baseline), then while 8 scanned pages (A4 at 300 dpi, images
// without a text layer, drawn by this benchmark with ImageMagick) dropped into the intake folder are read by the
// real reader, text recognition included, and filed. Prints p50 and p99 of both and their ratios. Target: p99
// under 100 ms while the scans are read.
//
//   reading_latency_bench [--scans N] [--idle-calls N] [--gap-ms N]
// Needs zenfold-reader beside it (the build places it there) and ImageMagick's convert. Exits 1 when the target is
// missed, 2 when the benchmark could not run.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "config/config.hpp"
#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "lib/log.hpp"
#include "pipeline_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kTargetP99Ms = 100;

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
    return values[std::min(at, values.size() - 1)];
}

// One call through the command table, as a page sends it, waited for; its reply.
zenfold::Reply call(const zenfold::Dispatcher& table, const zenfold::AppHandle& app, const std::string& name,
                    const nlohmann::json& args)
{
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<zenfold::Reply> reply;
    table.dispatch(name, args, zenfold::CallContext{app, "main"}, [&](zenfold::Reply value) {
        std::lock_guard lock(mutex);
        reply = std::move(value);
        answered.notify_all();
    });
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return reply.has_value(); });
    return std::move(*reply);
}

// list_filings through the command table; the time until its answer, or none when it failed.
std::optional<double> list_filings_ms(const zenfold::Dispatcher& table, const zenfold::AppHandle& app)
{
    const auto start = Clock::now();
    const zenfold::Reply reply = call(table, app, "list_filings", {{"limit", 50}, {"offset", 0}});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (reply.kind != zenfold::Reply::Kind::Ok) {
        std::fprintf(stderr, "list_filings failed: %s\n", reply.value.dump().c_str());
        return std::nullopt;
    }
    return ms;
}

bool run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// An A4 page at 300 dpi (2480 x 3508 pixels) with lines of text drawn on it, as a scanner gives it: an image whose
// text only recognition can read.
bool draw_scan(const fs::path& path, int number)
{
    std::string command = "convert -size 2480x3508 xc:white -font DejaVu-Sans -pointsize 42 -fill black";
    for (int line = 0; line < 40; ++line) {
        command += " -annotate +200+" + std::to_string(300 + line * 75) + " \"Invoice " + std::to_string(number) +
                   " line " + std::to_string(line) + ": amount due within thirty days of receipt\"";
    }
    return run(command + " -density 300 -units PixelsPerInch " + quoted(path));
}

void print(const char* label, const std::vector<double>& samples)
{
    std::printf("%-28s %6zu calls   p50 %8.2f ms   p99 %8.2f ms   max %8.2f ms\n", label, samples.size(),
                percentile(samples, 0.5), percentile(samples, 0.99), percentile(samples, 1.0));
}

} // namespace

int main(int argc, char** argv)
{
    int scans = 8;
    int idle_calls = 300;
    int gap_ms = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--scans") {
            scans = value;
        } else if (option == "--idle-calls") {
            idle_calls = value;
        } else if (option == "--gap-ms") {
            gap_ms = value;
        }
    }
    const auto gap = std::chrono::milliseconds(gap_ms);
    zenfold::testing::TempHome home;
    const fs::path drawn = home.root() / "scans";
    fs::create_directories(drawn);
    std::printf("Drawing %d scanned pages (A4, 300 dpi)...\n", scans);
    std::fflush(stdout);
    for (int i = 1; i <= scans; ++i) {
        if (!draw_scan(drawn / ("scan-" + std::to_string(i) + ".png"), i)) {
            std::fprintf(stderr, "ImageMagick's convert could not draw a page\n");
            return 2;
        }
    }

    // The diagnostic lines would drown the figures.
    zenfold::testing::LogCapture log;
    // The runtime as the app makes it on this machine.
    const zenfold::AppHandle app = zenfold::AppHandle::create({});
    zenfold::testing::store_config(app, zenfold::testing::library_config(home, {"Work", "Taxes", "Other"}));
    const zenfold::Dispatcher table = zenfold::build_command_table();

    // Baseline: the watcher runs, nothing arrives.
    const bool started =
        call(table, app, "start_file_watcher", nlohmann::json::object()).kind == zenfold::Reply::Kind::Ok;
    if (!started) {
        std::fprintf(stderr, "start_file_watcher failed\n%s", log.errors().c_str());
        return 2;
    }
    std::vector<double> idle;
    for (int i = 0; i < idle_calls; ++i) {
        auto ms = list_filings_ms(table, app);
        if (!ms) {
            return 2;
        }
        idle.push_back(*ms);
        std::this_thread::sleep_for(gap);
    }

    // The drop: each page renamed into the intake folder whole, as move_files publishes a file.
    for (int i = 1; i <= scans; ++i) {
        const std::string name = "scan-" + std::to_string(i) + ".png";
        fs::rename(drawn / name, home.intake() / name);
    }
    const auto drop = Clock::now();
    std::vector<double> reading;
    const std::string filed = "Successfully processed and categorized file";
    while (log.count(filed) < static_cast<std::size_t>(scans)) {
        if (Clock::now() - drop > 30min) {
            std::fprintf(stderr, "the scans were not all filed within 30 minutes\n");
            return 2;
        }
        auto ms = list_filings_ms(table, app);
        if (!ms) {
            return 2;
        }
        reading.push_back(*ms);
        std::this_thread::sleep_for(gap);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - drop).count();
    const std::size_t recognised = log.count("Extracted text length: ");

    std::printf("%d scans read (%zu with text) and filed in %.1f s; runtime threads: %u\n", scans, recognised, seconds,
                std::max(2U, std::thread::hardware_concurrency()));
    print("list_filings idle", idle);
    print("list_filings while reading", reading);
    const double p50_ratio = percentile(reading, 0.5) / percentile(idle, 0.5);
    const double p99_ratio = percentile(reading, 0.99) / percentile(idle, 0.99);
    std::printf("ratio reading/idle           p50 %.2f   p99 %.2f\n", p50_ratio, p99_ratio);
    const bool met = percentile(reading, 0.99) < kTargetP99Ms;
    std::printf("target: p99 under %.0f ms while reading: %s\n", kTargetP99Ms, met ? "met" : "MISSED");

    zenfold::handle_exit_event(app);
    app.join_runtime();
    return met ? 0 : 1;
}
