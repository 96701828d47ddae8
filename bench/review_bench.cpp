// list_proposals with many proposals waiting: the first call of a process (reading the index of the review
// place), the first call when the index is missing (every folder read, the index written again), and later calls,
// against the bare file work of listing the review place (its folders and a stat of each file; with the decisions,
// also reading each one). Goal: under 50 ms with 1,000 proposals.
//
//   review_bench [proposals] [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "categorizer/review.hpp"
#include "config/config.hpp"
#include "lib/whole_file.hpp"
#include "temp_home.hpp"

namespace {

using namespace zenfold;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Work> double milliseconds(Work&& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What any listing has to do: the folders of the review place and a stat of each file (and, when `decisions`,
// reading each decision).
std::size_t bare_listing(const fs::path& place, bool decisions)
{
    std::size_t found = 0;
    for (const auto& entry : fs::directory_iterator(place)) {
        if (!entry.is_directory()) {
            continue; // the index
        }
        for (const auto& file : fs::directory_iterator(entry.path())) {
            if (file.path().filename() == categorizer::review::kProposalFileName) {
                if (decisions) {
                    found += read_whole_file(file.path()) ? 1 : 0;
                }
                continue;
            }
            struct stat info
            {};
            found += ::stat(file.path().c_str(), &info) == 0 ? 1 : 0;
        }
    }
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    test::TempHome home(test::TempHome::DataFolder::InsideHome);
    const fs::path library = home.home() / "Zenfold";
    const fs::path intake = library / ".tmp";
    fs::create_directories(intake);
    config::Config config;
    config.main_directory = library.string();
    config.categories = {"Work", "Legal", "Other"};
    config.setup_complete = true;
    config.review_before_filing = true;

    {
        AppHandle app = AppHandle::create({});
        auto path = config::get_config_path(app);
        if (!path || !config::save_config_to_file(config, *path)) {
            std::fprintf(stderr, "cannot write the configuration\n");
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            const fs::path file = intake / ("document " + std::to_string(i) + ".pdf");
            test::write_file(file, "content of document " + std::to_string(i));
            categorizer::Decision decision{"Work", i % 3 != 0, std::nullopt, std::nullopt};
            if (!decision.by_model) {
                decision.reason = "Failed to get Llama client: Llama server is not running";
            }
            if (auto proposed = categorizer::review::propose(app, config, file, decision); !proposed) {
                std::fprintf(stderr, "propose failed: %s\n", proposed.error().c_str());
                return 1;
            }
        }
    }
    const fs::path place = categorizer::review::review_place(library);

    std::vector<double> first, rebuilt, later, bare_first, bare_later;
    std::size_t listed = 0;
    bool all_listed = true;
    auto list = [&](const AppHandle& app) {
        auto proposals = categorizer::list_proposals(app);
        listed = proposals ? proposals->size() : 0;
        all_listed = all_listed && listed == static_cast<std::size_t>(count);
    };
    for (int round = 0; round < rounds; ++round) {
        bare_first.push_back(milliseconds([&] { bare_listing(place, true); }));
        bare_later.push_back(milliseconds([&] { bare_listing(place, false); }));
        {
            AppHandle app = AppHandle::create({});
            first.push_back(milliseconds([&] { list(app); }));
            later.push_back(milliseconds([&] { list(app); }));
        }
        // Without its index (deleted, or never written by an older version): made again from the folders.
        fs::remove(place / "index.json");
        AppHandle app = AppHandle::create({});
        rebuilt.push_back(milliseconds([&] { list(app); }));
        if (!fs::exists(place / "index.json")) {
            std::fprintf(stderr, "the index was not written again\n");
            return 1;
        }
    }
    if (!all_listed) {
        std::fprintf(stderr, "listed %zu of %d proposals\n", listed, count);
        return 1;
    }
    std::printf("list_proposals with %d proposals, medians of %d rounds\n", count, rounds);
    std::printf("  first call of a process:    %8.2f ms   bare listing:                %8.2f ms   ratio %.2f\n",
                median(first), median(bare_later), median(first) / median(bare_later));
    std::printf("  first call, index missing:  %8.2f ms   bare listing with decisions: %8.2f ms   ratio %.2f\n",
                median(rebuilt), median(bare_first), median(rebuilt) / median(bare_first));
    std::printf("  later calls:                %8.2f ms   bare listing:                %8.2f ms   ratio %.2f\n",
                median(later), median(bare_later), median(later) / median(bare_later));
    std::printf("  goal: under 50 ms (first and later calls): %s\n",
                std::max(median(first), median(later)) < 50 ? "met" : "NOT met");
    return 0;
}
