// Whole-operation benchmarks of the file-system operations and the configuration load, measured as ratios against
// a plain baseline over the same files in the same run (the machine is shared and noisy; ratios are not).
//
//   fs_bench [--dir FOLDER] [--large-mb N] [--small-files N] [--rounds N] [--config-calls N]
//
// Prints one line per figure; exits 1 when a throughput ratio is below the target.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.hpp"
#include "fs_utils/fs_utils.hpp"
#include "lib/app_handle.hpp"
#include "temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kTargetRatio = 0.8;

struct Options
{
    fs::path dir;
    std::size_t large_mb = 1024;
    std::size_t small_files = 1000;
    std::size_t small_kb = 100;
    int rounds = 3;
    int config_calls = 2000;
};

void write_pattern_file(const fs::path& path, std::size_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>((i * 2654435761U) >> 13);
    }
    for (std::size_t written = 0; written < bytes;) {
        const std::size_t step = std::min(block.size(), bytes - written);
        out.write(block.data(), static_cast<std::streamsize>(step));
        written += step;
    }
}

std::vector<std::string> files_in(const fs::path& folder)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The baseline a careful programmer would write without the never-overwrite rules: copy, then unlink.
double copy_unlink_loop(const fs::path& from, const fs::path& to)
{
    const auto files = files_in(from);
    ::sync();
    const auto start = Clock::now();
    for (const auto& file : files) {
        const fs::path target = to / fs::path(file).filename();
        fs::copy_file(file, target);
        fs::remove(file);
    }
    return seconds_since(start);
}

int run_program(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& arg : copy) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double cp_rm(const fs::path& from, const fs::path& to)
{
    const auto files = files_in(from);
    ::sync();
    const auto start = Clock::now();
    std::vector<std::string> cp = {"cp", "--"};
    cp.insert(cp.end(), files.begin(), files.end());
    cp.push_back(to.string());
    std::vector<std::string> rm = {"rm", "-f", "--"};
    rm.insert(rm.end(), files.begin(), files.end());
    if (run_program(cp) != 0 || run_program(rm) != 0) {
        std::cerr << "cp or rm failed" << std::endl;
        std::exit(2);
    }
    return seconds_since(start);
}

double zenfold_move(const fs::path& from, const fs::path& to)
{
    const auto files = files_in(from);
    ::sync();
    const auto start = Clock::now();
    auto moved = zenfold::fs_utils::move_files(files, to.string());
    const double elapsed = seconds_since(start);
    if (!moved || moved->size() != files.size()) {
        std::cerr << "move_files failed: " << (moved ? "not every file moved" : moved.error()) << std::endl;
        std::exit(2);
    }
    return elapsed;
}

// Moves the same files back and forth between two folders, alternating the contenders so that drift in the
// machine's speed falls on both. Returns true when the ratio meets the target.
bool compare(const std::string& label, const fs::path& a, const fs::path& b, int rounds,
             double (*baseline)(const fs::path&, const fs::path&), const std::string& baseline_name)
{
    std::vector<double> ours;
    std::vector<double> theirs;
    bool in_a = true;
    for (int round = 0; round < rounds; ++round) {
        theirs.push_back(in_a ? baseline(a, b) : baseline(b, a));
        in_a = !in_a;
        ours.push_back(in_a ? zenfold_move(a, b) : zenfold_move(b, a));
        in_a = !in_a;
    }
    // Other work on a shared machine only ever adds time, so the best round of each is the fairest figure; the
    // medians show how noisy the run was.
    const double best_ours = *std::min_element(ours.begin(), ours.end());
    const double best_theirs = *std::min_element(theirs.begin(), theirs.end());
    const double ratio = best_theirs / best_ours;
    std::printf("%s: move_files %.3f s, %s %.3f s (best of %d; medians %.3f s, %.3f s), throughput ratio %.2f "
                "(target >= %.1f)\n",
                label.c_str(), best_ours, baseline_name.c_str(), best_theirs, rounds, median(ours), median(theirs),
                ratio, kTargetRatio);
    std::fflush(stdout);
    return ratio >= kTargetRatio;
}

void bench_config(const Options& options)
{
    ::setenv("HOME", (options.dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (options.dir / "data").c_str(), 1);
    const zenfold::AppHandle app = zenfold::AppHandle::create({});
    zenfold::config::Config config;
    config.main_directory = (options.dir / "home" / "Zenfold").string();
    config.categories = {"Finance", "Work", "Other"};
    config.setup_complete = true;
    config.username = "Bench";
    config.user_info = "Files documents for a living.";
    if (!zenfold::config::save_config_to_file(config, zenfold::config::get_config_path(app))) {
        std::cerr << "cannot write the configuration" << std::endl;
        std::exit(2);
    }
    std::vector<double> calls;
    calls.reserve(static_cast<std::size_t>(options.config_calls));
    for (int i = 0; i < options.config_calls; ++i) {
        const auto start = Clock::now();
        auto text = zenfold::config::load_config(app);
        const bool parsed = text && zenfold::config::parse_config(*text).ok();
        calls.push_back(seconds_since(start));
        if (!parsed) {
            std::cerr << "load_config failed" << std::endl;
            std::exit(2);
        }
    }
    std::printf("load_config + parse: median %.1f us per call (%d calls)\n", median(calls) * 1e6, options.config_calls);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--dir") {
            options.dir = value;
        } else if (key == "--large-mb") {
            options.large_mb = std::stoul(value);
        } else if (key == "--small-files") {
            options.small_files = std::stoul(value);
        } else if (key == "--rounds") {
            options.rounds = std::stoi(value);
        } else if (key == "--config-calls") {
            options.config_calls = std::stoi(value);
        } else {
            std::cerr << "unknown option " << key << std::endl;
            return 2;
        }
    }
    const bool own_dir = options.dir.empty();
    if (own_dir) {
        options.dir = zenfold::test::make_temp_folder("zenfold-bench");
    }

    bool met = true;
    if (options.small_files > 0) {
        const fs::path a = options.dir / "small-a";
        const fs::path b = options.dir / "small-b";
        fs::create_directories(a);
        fs::create_directories(b);
        for (std::size_t i = 0; i < options.small_files; ++i) {
            write_pattern_file(a / ("document " + std::to_string(i) + ".pdf"), options.small_kb * 1024);
        }
        const std::string label =
            std::to_string(options.small_files) + " files of " + std::to_string(options.small_kb) + " KB";
        met = compare(label, a, b, options.rounds, copy_unlink_loop, "copy+unlink loop") && met;
        fs::remove_all(a);
        fs::remove_all(b);
    }
    if (options.large_mb > 0) {
        const fs::path a = options.dir / "large-a";
        const fs::path b = options.dir / "large-b";
        fs::create_directories(a);
        fs::create_directories(b);
        write_pattern_file(a / "large.bin", options.large_mb << 20);
        const std::string label = "1 file of " + std::to_string(options.large_mb) + " MB";
        met = compare(label, a, b, options.rounds, copy_unlink_loop, "copy+unlink loop") && met;
        met = compare(label, a, b, options.rounds, cp_rm, "cp + rm") && met;
        fs::remove_all(a);
        fs::remove_all(b);
    }
    bench_config(options);

    if (own_dir) {
        fs::remove_all(options.dir);
    }
    return met ? 0 : 1;
}
