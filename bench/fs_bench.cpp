// Whole-operation benchmarks of the file-system operations and the configuration load, measured as ratios against
// a plain baseline over the same files in the same run (the machine is shared and noisy; ratios are not).
//
//   same file system:   move_files against `mv` of the same files (goal: at most 1.2 times as long; one 1 GB
//                       file in under 50 ms, since it is a rename);
//   across file systems (from a tmpfs, /dev/shm, to the benchmark folder and back): move_files against
//                       `cp` + `sync` + `rm` (goal: at least 0.8 times its throughput), since both make the
//                       copy durable before the source goes.
//
//   fs_bench [--dir FOLDER] [--other-dir FOLDER] [--large-mb N] [--small-files N] [--rounds N] [--config-calls N]
//
// Prints one line per figure; exits 1 when a goal is missed.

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

// Same file system: at most this many times as long as `mv`; a rename of any size in under kRenameLimit.
constexpr double kMaxTimeRatioSameFs = 1.2;
constexpr double kRenameLimitSeconds = 0.050;
// Across file systems: at least this much of the throughput of `cp` + `sync` + `rm`.
constexpr double kMinThroughputRatioAcross = 0.8;

struct Options
{
    fs::path dir;
    fs::path other_dir; // on another file system; default: a fresh folder in /dev/shm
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

// `cp`, then `sync` so the copies are on the disk, then `rm`: what a careful script does to move across file
// systems without risking the only copy.
double cp_sync_rm(const fs::path& from, const fs::path& to)
{
    const auto files = files_in(from);
    ::sync();
    const auto start = Clock::now();
    std::vector<std::string> cp = {"cp", "-p", "--"};
    cp.insert(cp.end(), files.begin(), files.end());
    cp.push_back(to.string());
    std::vector<std::string> rm = {"rm", "-f", "--"};
    rm.insert(rm.end(), files.begin(), files.end());
    if (run_program(cp) != 0 || run_program({"sync"}) != 0 || run_program(rm) != 0) {
        std::cerr << "cp, sync or rm failed" << std::endl;
        std::exit(2);
    }
    return seconds_since(start);
}

// `mv` of every file in one call: renames on one file system.
double mv(const fs::path& from, const fs::path& to)
{
    const auto files = files_in(from);
    ::sync();
    const auto start = Clock::now();
    std::vector<std::string> command = {"mv", "--"};
    command.insert(command.end(), files.begin(), files.end());
    command.push_back(to.string());
    if (run_program(command) != 0) {
        std::cerr << "mv failed" << std::endl;
        std::exit(2);
    }
    return seconds_since(start);
}

double zenfold_move(const fs::path& from, const fs::path& to)
{
    const auto files = files_in(from);
    ::sync();
    const auto start = Clock::now();
    zenfold::fs_utils::Moves moves;
    auto moved = zenfold::fs_utils::move_files(moves, files, to.string());
    const double elapsed = seconds_since(start);
    if (!moved || moved->size() != files.size()) {
        std::cerr << "move_files failed: " << (moved ? "not every file moved" : moved.error()) << std::endl;
        std::exit(2);
    }
    return elapsed;
}

struct Figures
{
    double ours = 0;   // best round of move_files, seconds
    double theirs = 0; // best round of the baseline, seconds
};

// Moves the same files from `from` to `to` with the baseline and with move_files in turn, putting them back
// (untimed) after each, so that both contenders do the same work and drift in the machine's speed falls on both.
Figures compare(const std::string& label, const fs::path& from, const fs::path& to, int rounds,
                double (*baseline)(const fs::path&, const fs::path&), const std::string& baseline_name)
{
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int round = 0; round < rounds; ++round) {
        theirs.push_back(baseline(from, to));
        (void)mv(to, from);
        ours.push_back(zenfold_move(from, to));
        (void)mv(to, from);
    }
    // Other work on a shared machine only ever adds time, so the best round of each is the fairest figure; the
    // medians show how noisy the run was.
    Figures figures{*std::min_element(ours.begin(), ours.end()), *std::min_element(theirs.begin(), theirs.end())};
    std::printf("%s: move_files %.4f s, %s %.4f s (best of %d; medians %.4f s, %.4f s)", label.c_str(), figures.ours,
                baseline_name.c_str(), figures.theirs, rounds, median(ours), median(theirs));
    return figures;
}

// Same file system: the time ratio against `mv`, and for a single large file the time itself.
bool same_file_system(const std::string& label, const fs::path& a, const fs::path& b, int rounds, bool rename_limit)
{
    const Figures figures = compare(label + ", same file system", a, b, rounds, mv, "mv");
    const double ratio = figures.ours / figures.theirs;
    bool met = ratio <= kMaxTimeRatioSameFs;
    std::printf(", time ratio %.2f (goal <= %.1f)", ratio, kMaxTimeRatioSameFs);
    if (rename_limit) {
        std::printf(", %.1f ms (goal < %.0f ms)", figures.ours * 1000, kRenameLimitSeconds * 1000);
        met = met && figures.ours < kRenameLimitSeconds;
    }
    std::printf("%s\n", met ? "" : "  MISSED");
    std::fflush(stdout);
    return met;
}

// Across file systems: the throughput ratio against cp + sync + rm.
bool across_file_systems(const std::string& label, const fs::path& from, const fs::path& to, int rounds)
{
    const Figures figures =
        compare(label + ", across file systems (tmpfs to disk)", from, to, rounds, cp_sync_rm, "cp + sync + rm");
    const double ratio = figures.theirs / figures.ours;
    const bool met = ratio >= kMinThroughputRatioAcross;
    std::printf(", throughput ratio %.2f (goal >= %.1f)%s\n", ratio, kMinThroughputRatioAcross, met ? "" : "  MISSED");
    std::fflush(stdout);
    return met;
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
    if (!zenfold::config::save_config_to_file(config, *zenfold::config::get_config_path(app))) {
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
        } else if (key == "--other-dir") {
            options.other_dir = value;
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
    const bool own_other = options.other_dir.empty();
    if (own_other) {
        std::string pattern = "/dev/shm/zenfold-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            options.other_dir = pattern;
        }
    }

    bool met = true;
    if (options.small_files > 0) {
        const std::string label =
            std::to_string(options.small_files) + " files of " + std::to_string(options.small_kb) + " KB";
        auto make = [&](const fs::path& folder) {
            fs::create_directories(folder);
            for (std::size_t i = 0; i < options.small_files; ++i) {
                write_pattern_file(folder / ("document " + std::to_string(i) + ".pdf"), options.small_kb * 1024);
            }
        };
        const fs::path a = options.dir / "small-a";
        const fs::path b = options.dir / "small-b";
        make(a);
        fs::create_directories(b);
        met = same_file_system(label, a, b, options.rounds, false) && met;
        if (!options.other_dir.empty()) {
            const fs::path far = options.other_dir / "small";
            fs::create_directories(far);
            (void)mv(a, far);
            met = across_file_systems(label, far, b, options.rounds) && met;
            fs::remove_all(far);
        }
        fs::remove_all(a);
        fs::remove_all(b);
    }
    if (options.large_mb > 0) {
        const std::string label = "1 file of " + std::to_string(options.large_mb) + " MB";
        const fs::path a = options.dir / "large-a";
        const fs::path b = options.dir / "large-b";
        fs::create_directories(a);
        fs::create_directories(b);
        write_pattern_file(a / "large.bin", options.large_mb << 20);
        met = same_file_system(label, a, b, options.rounds, true) && met;
        if (!options.other_dir.empty()) {
            const fs::path far = options.other_dir / "large";
            fs::create_directories(far);
            (void)mv(a, far);
            met = across_file_systems(label, far, b, options.rounds) && met;
            fs::remove_all(far);
        }
        fs::remove_all(a);
        fs::remove_all(b);
    }
    bench_config(options);

    if (own_dir) {
        fs::remove_all(options.dir);
    }
    if (own_other && !options.other_dir.empty()) {
        fs::remove_all(options.other_dir);
    }
    return met ? 0 : 1;
}
