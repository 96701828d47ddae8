// The filing pipeline end to end through `zenfold-cli serve`, keyword rules (no inference server):
//   latency     one file at a time: from its rename into the intake folder to its arrival in the category
//               folder; median and 95th percentile (target: median under 50 ms);
//   throughput  1,000 text files of 100 KB dropped at once with move_files until the last is filed, against its floor:
//               `mv` of the same files into one folder, `cat` of every file once (the extraction reads each
//               file), and `mv` into a second folder (target: at most 1.2 times as long).
// Usage: pipeline_bench [latency-files] [throughput-files] [rounds] [--no-targets]. Prints the figures and exits 1
// when a file is lost, or when a target is missed unless --no-targets is given (the brief run of the test suite,
// `pipeline_bench.brief`, checks that every file arrives, not the figures of a shared machine).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.hpp"
#include "pipeline_support.hpp"
#include "serve_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zenfold::testing::ServeProcess;
using zenfold::testing::TempHome;
using zenfold::testing::write_file;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Waits for `name` to be renamed or written into the folder that `inotify` watches.
bool wait_for_arrival(int inotify, const std::string& name, std::chrono::seconds timeout)
{
    alignas(inotify_event) char buffer[16 * 1024];
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd wait{inotify, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0) {
            continue;
        }
        const ssize_t length = read(inotify, buffer, sizeof buffer);
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if (event->len > 0 && name == event->name) {
                return true;
            }
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

std::unique_ptr<ServeProcess> start_host(const TempHome& home)
{
    auto host = std::make_unique<ServeProcess>(ZENFOLD_CLI_PATH, home.home());
    auto config = zenfold::testing::library_config(home, {"Work"});
    host->call("save_config", {{"config", zenfold::config::to_json_text(config)}});
    auto started = host->call("start_file_watcher");
    if (!started.contains("ok")) {
        throw std::runtime_error("start_file_watcher failed: " + started.dump());
    }
    std::filesystem::create_directories(home.library() / "Work");
    return host;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Whether every file arrived; `met` whether the figures met their target.
struct Outcome
{
    bool arrived = true;
    bool met = true;
};

Outcome latency(int files)
{
    TempHome home;
    auto host = start_host(home);
    const int inotify = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(inotify, (home.library() / "Work").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);

    std::vector<double> samples;
    for (int i = 0; i < files; ++i) {
        const std::string name = "note-" + std::to_string(i) + ".txt";
        const auto staged = home.home() / "staging" / name;
        write_file(staged, "A short note, number " + std::to_string(i) + ".\n");
        const auto start = Clock::now();
        std::filesystem::rename(staged, home.intake() / name);
        if (!wait_for_arrival(inotify, name, std::chrono::seconds(10))) {
            std::printf("latency: %s never arrived\n", name.c_str());
            return {false, false};
        }
        samples.push_back(ms_since(start));
    }
    close(inotify);
    host->finish();

    const double median = percentile(samples, 0.5);
    std::printf(
        "latency (%d files, keyword rules): median %.2f ms, p95 %.2f ms, max %.2f ms  [target: median < 50 ms]\n",
        files, median, percentile(samples, 0.95), *std::max_element(samples.begin(), samples.end()));
    return {true, median < 50.0};
}

// Text files, so that the pipeline reads each file once as its floor's `cat` does.
std::vector<std::filesystem::path> make_files(const std::filesystem::path& folder, int files)
{
    std::vector<std::filesystem::path> paths;
    std::string content(100 * 1024, 'x');
    for (int i = 0; i < files; ++i) {
        const auto path = folder / ("document-" + std::to_string(i) + ".txt");
        std::snprintf(content.data(), 32, "document %d\n", i);
        write_file(path, content);
        paths.push_back(path);
    }
    return paths;
}

int run_program(const std::vector<std::string>& args, bool quiet = false)
{
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& arg : copy) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (quiet) {
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The floor of the pipeline: what it cannot avoid doing with the same files. Two renames of each file and one
// read of each file.
double mv_twice_and_cat(const TempHome& home, const std::vector<std::filesystem::path>& sources, double& cat_ms)
{
    const auto first = home.home() / "baseline-intake";
    const auto second = home.home() / "baseline-category";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    std::vector<std::string> into_first = {"mv", "--"};
    std::vector<std::string> read_all = {"cat", "--"};
    std::vector<std::string> into_second = {"mv", "--"};
    for (const auto& source : sources) {
        into_first.push_back(source.string());
        read_all.push_back((first / source.filename()).string());
        into_second.push_back((first / source.filename()).string());
    }
    into_first.push_back(first.string());
    into_second.push_back(second.string());
    sync();
    const auto start = Clock::now();
    bool ok = run_program(into_first) == 0;
    const auto read_start = Clock::now();
    ok = run_program(read_all, true) == 0 && ok;
    cat_ms = ms_since(read_start);
    ok = run_program(into_second) == 0 && ok;
    if (!ok) {
        std::printf("throughput: the baseline's mv or cat failed\n");
    }
    return ms_since(start);
}

struct Round
{
    double baseline_ms = 0;
    double cat_ms = 0; // the part of the baseline that reads the files
    double pipeline_ms = 0;
    double move_files_ms = 0;
};

std::optional<Round> throughput_round(int files)
{
    TempHome home;
    Round round;
    round.baseline_ms = mv_twice_and_cat(home, make_files(home.home() / "baseline-drops", files), round.cat_ms);

    auto host = start_host(home);
    std::vector<std::string> sources;
    for (const auto& path : make_files(home.home() / "drops", files)) {
        sources.push_back(path.string());
    }
    const auto work = home.library() / "Work";
    sync();
    const auto start = Clock::now();
    auto moved = host->call("move_files", {{"sources", sources}, {"destinationDir", home.intake().string()}});
    if (!moved.contains("ok")) {
        std::printf("throughput: move_files failed: %s\n", moved.dump().c_str());
        return std::nullopt;
    }
    round.move_files_ms = ms_since(start);
    const bool all = zenfold::testing::wait_until(
        [&] {
            std::size_t count = 0;
            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(work)) {
                ++count;
            }
            return count >= static_cast<std::size_t>(files);
        },
        std::chrono::seconds(300));
    round.pipeline_ms = ms_since(start);
    host->finish();
    if (!all) {
        std::printf("throughput: not every file was filed\n");
        return std::nullopt;
    }
    return round;
}

// Rounds of baseline and pipeline in turn; the medians are compared, so that a burst of load on a shared machine
// does not decide the ratio.
Outcome throughput(int files, int rounds)
{
    std::vector<double> baseline;
    std::vector<double> pipeline;
    std::vector<double> move_files;
    std::vector<double> cat;
    for (int i = 0; i < rounds; ++i) {
        auto round = throughput_round(files);
        if (!round) {
            return {false, false};
        }
        baseline.push_back(round->baseline_ms);
        pipeline.push_back(round->pipeline_ms);
        move_files.push_back(round->move_files_ms);
        cat.push_back(round->cat_ms);
    }
    const double ratio = percentile(pipeline, 0.5) / percentile(baseline, 0.5);
    std::printf("throughput (%d files of 100 KB, median of %d rounds): pipeline %.0f ms (move_files into the intake "
                "folder returned after %.0f ms), mv twice + cat %.0f ms (of which cat %.0f ms), ratio %.2f  "
                "[target: <= 1.20]\n",
                files, rounds, percentile(pipeline, 0.5), percentile(move_files, 0.5), percentile(baseline, 0.5),
                percentile(cat, 0.5), ratio);
    return {true, ratio <= 1.2};
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool targets = std::erase(args, "--no-targets") == 0;
    const int latency_files = args.size() > 0 ? std::atoi(args[0].c_str()) : 200;
    const int throughput_files = args.size() > 1 ? std::atoi(args[1].c_str()) : 1000;
    const int rounds = args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : 5;
    Outcome all;
    for (const Outcome& part : {latency_files > 0 ? latency(latency_files) : Outcome{},
                                throughput_files > 0 ? throughput(throughput_files, rounds) : Outcome{}}) {
        all.arrived = all.arrived && part.arrived;
        all.met = all.met && part.met;
    }
    return all.arrived && (all.met || !targets) ? 0 : 1;
}
