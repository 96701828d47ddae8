// The model store against the standard tools, as ratios measured in the same run on the same files:
//   - download_model over loopback (progress events on, each one serialised as the hosts do, every byte hashed
//     as it arrives) against `curl -s -o` of the same file from the same loopback model host followed by
//     `openssl dgst -sha256` of what curl wrote (the same work: fetch and check); curl -o alone is shown too;
//   - verify_model_sha256 on a sparse file of a few GB against `openssl dgst -sha256`, and both ways of feeding
//     the mapping to the digest (one update over the whole mapping; madvise(MADV_SEQUENTIAL) and large slices).
//
//   model_bench [--dir FOLDER] [--download-mb N] [--hash-gb N] [--rounds N]
//
// Prints one line per figure; exits 1 when a ratio is below the target.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ai/model/model.hpp"
#include "lib/app_handle.hpp"
#include "lib/log.hpp"
#include "model_host.hpp"
#include "temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kTargetRatio = 0.8;

struct Options
{
    fs::path dir;
    std::size_t download_mb = 1024;
    std::size_t hash_gb = 3;
    int rounds = 3;
};

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs a program with its standard output sent to /dev/null; returns its exit status.
int run_quietly(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_pattern_file(const fs::path& path, std::size_t bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>((i * 2654435761U) >> 13);
    }
    block.replace(0, 4, "GGUF");
    for (std::size_t written = 0; written < bytes; written += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
    }
}

bool parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        if (flag == "--dir") {
            options.dir = value;
        } else if (flag == "--download-mb") {
            options.download_mb = std::stoul(value);
        } else if (flag == "--hash-gb") {
            options.hash_gb = std::stoul(value);
        } else if (flag == "--rounds") {
            options.rounds = std::max(1, std::stoi(value));
        } else {
            return false;
        }
    }
    return true;
}

bool bench_download(const Options& options, const zenfold::AppHandle& app, const fs::path& model)
{
    const fs::path source = options.dir / "served.gguf";
    const std::uint64_t bytes = options.download_mb << 20;
    write_pattern_file(source, bytes);
    zenfold::test::ModelHost host({source});
    if (!host.start()) {
        std::cerr << "model_bench: the model host cannot listen" << std::endl;
        return false;
    }
    // The real digest: the download hashes every byte it receives and installs only a match, so the figure
    // includes that cost.
    auto digest = zenfold::ai::sha256_of_file(source);
    if (!digest) {
        std::cerr << "model_bench: " << digest.error() << std::endl;
        return false;
    }
    app.manage(std::make_shared<zenfold::ai::ModelSettings>(zenfold::ai::ModelSettings{host.url(), *digest, bytes}));

    // Every event is serialised the way the hosts pass it on, so the cost of the events is in the figure.
    std::size_t events = 0;
    std::size_t event_bytes = 0;
    const auto listener = app.listen([&](const std::string& name, const nlohmann::ordered_json& payload) {
        nlohmann::ordered_json line = {{"event", name}, {"payload", payload}};
        event_bytes += line.dump().size();
        ++events;
    });

    const fs::path curl_out = options.dir / "curl.out";
    const fs::path partial = zenfold::ai::partial_path_for(model);
    std::vector<double> curl_times;
    std::vector<double> checked_times; // curl -o, then openssl dgst of what it wrote: the same work as ours
    std::vector<double> our_times;
    for (int round = 0; round < options.rounds; ++round) {
        fs::remove(curl_out);
        auto start = Clock::now();
        if (run_quietly({"curl", "-s", "-o", curl_out.string(), host.url()}) != 0) {
            std::cerr << "model_bench: curl failed" << std::endl;
            return false;
        }
        curl_times.push_back(seconds_since(start));
        if (run_quietly({"openssl", "dgst", "-sha256", curl_out.string()}) != 0) {
            std::cerr << "model_bench: openssl failed" << std::endl;
            return false;
        }
        checked_times.push_back(seconds_since(start));

        fs::remove(model);
        fs::remove(partial);
        events = 0;
        event_bytes = 0;
        start = Clock::now();
        auto result = zenfold::ai::download_model_now(app);
        our_times.push_back(seconds_since(start));
        if (!result) {
            std::cerr << "model_bench: download failed: " << result.error() << std::endl;
            return false;
        }
        if (fs::file_size(model) != bytes) {
            std::cerr << "model_bench: the download has the wrong size" << std::endl;
            return false;
        }
    }
    app.unlisten(listener);
    host.stop();
    fs::remove(curl_out);
    fs::remove(source);

    const double mb = static_cast<double>(options.download_mb);
    const double curl_time = median(curl_times);
    const double our_time = median(our_times);
    const double checked_time = median(checked_times);
    const double ratio = checked_time / our_time;
    std::printf("download %zu MB over loopback: curl -o %.0f MB/s, curl -o then openssl dgst %.0f MB/s, "
                "download_model (hashing as it writes) %.0f MB/s (%zu progress events, %zu bytes of JSON)\n",
                options.download_mb, mb / curl_time, mb / checked_time, mb / our_time, events, event_bytes);
    std::printf("download_model against curl -o alone %.2f; against curl -o then openssl dgst %.2f (target >= %.1f, "
                "the same work)\n",
                curl_time / our_time, ratio, kTargetRatio);
    fs::remove(model);
    return ratio >= kTargetRatio;
}

bool bench_digest(const Options& options, const zenfold::AppHandle& app, const fs::path& model)
{
    const std::uint64_t bytes = static_cast<std::uint64_t>(options.hash_gb) << 30;
    {
        std::ofstream out(model, std::ios::binary | std::ios::trunc);
        out << "GGUF";
    }
    fs::resize_file(model, bytes);

    std::vector<double> openssl_times;
    std::vector<double> whole_times;
    std::vector<double> slice_times;
    std::vector<double> command_times;
    for (int round = 0; round < options.rounds; ++round) {
        auto start = Clock::now();
        if (run_quietly({"openssl", "dgst", "-sha256", model.string()}) != 0) {
            std::cerr << "model_bench: openssl failed" << std::endl;
            return false;
        }
        openssl_times.push_back(seconds_since(start));

        start = Clock::now();
        auto whole = zenfold::ai::sha256_of_file(model, zenfold::ai::HashMethod::WholeMapping);
        whole_times.push_back(seconds_since(start));

        start = Clock::now();
        auto sliced = zenfold::ai::sha256_of_file(model, zenfold::ai::HashMethod::SequentialSlices);
        slice_times.push_back(seconds_since(start));

        start = Clock::now();
        auto verified = zenfold::ai::verify_model_sha256_now(app);
        command_times.push_back(seconds_since(start));
        if (!whole || !sliced || !verified || *whole != *sliced) {
            std::cerr << "model_bench: hashing failed" << std::endl;
            return false;
        }
    }
    fs::remove(model);

    const double gb = static_cast<double>(bytes) / 1e9;
    const double openssl_time = median(openssl_times);
    const double command_time = median(command_times);
    const double ratio = openssl_time / command_time;
    std::printf("sha256 of a %zu GiB sparse file: openssl dgst %.2f GB/s, whole mapping %.2f GB/s, "
                "sequential slices %.2f GB/s\n",
                options.hash_gb, gb / openssl_time, gb / median(whole_times), gb / median(slice_times));
    std::printf("verify_model_sha256 %.2f GB/s, ratio to openssl dgst %.2f (target >= %.1f)\n", gb / command_time,
                ratio, kTargetRatio);
    return ratio >= kTargetRatio;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::cerr << "usage: model_bench [--dir FOLDER] [--download-mb N] [--hash-gb N] [--rounds N]" << std::endl;
        return 2;
    }
    const bool own_dir = options.dir.empty();
    if (own_dir) {
        options.dir = zenfold::test::make_temp_folder("zenfold-model-bench");
    }
    // The application data folder lives in the benchmark's folder, never in the real home.
    ::setenv("XDG_DATA_HOME", (options.dir / "data").c_str(), 1);
    ::setenv("HOME", options.dir.c_str(), 1);

    std::ofstream quiet("/dev/null");
    zenfold::log::set_line_stream(quiet);
    zenfold::AppHandle app = zenfold::AppHandle::create({});
    auto model = zenfold::ai::get_model_path(app);
    if (!model) {
        std::cerr << "model_bench: " << model.error() << std::endl;
        return 2;
    }
    const bool download_ok = bench_download(options, app, *model);
    const bool digest_ok = bench_digest(options, app, *model);

    if (own_dir) {
        std::error_code ignored;
        fs::remove_all(options.dir, ignored);
    }
    return download_ok && digest_ok ? 0 : 1;
}
