// Reliability runs of the filing pipeline through `zenfold-cli serve` (keyword rules):
//   batches      1,000 files, many sharing names, dropped in concurrent batches (move_files through the host and
//                a second writer renaming files straight into the intake folder): every one ends in a category
//                folder byte-identical, none left in the intake folder, none overwritten;
//   kill         the host killed with SIGKILL at random moments during batches, then restarted: every file is at
//                its source, in the intake folder or in a category folder with intact content (a second copy is
//                acceptable, a loss is not), and the last start files what was left;
//   full-disk    the library on a small tmpfs that has no room for the copy: the error is logged, the file stays
//                in the intake folder, nothing is left at the destination; filed once there is room (root only);
//   read-only    a category folder mounted read-only: the same (root only).
// Usage: pipeline_stress [seed]. Exit status 0 when every run held.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>

#include "config/config.hpp"
#include "pipeline_support.hpp"
#include "serve_process.hpp"

namespace {

using namespace std::chrono_literals;
using zenfold::testing::names_in;
using zenfold::testing::read_file;
using zenfold::testing::ServeProcess;
using zenfold::testing::TempHome;
using zenfold::testing::wait_until;
using zenfold::testing::write_file;

const std::vector<std::string> kCategories{"Work", "Legal", "Taxes", "Study", "Other"};
const std::vector<std::string> kNames{"contract.pdf", "invoice.xlsx", "lecture-notes.pdf", "report.txt",
                                      "photo.jpg",    "mother.txt",   "data.csv",          "setup.exe"};

int g_failures = 0;

void check(bool held, const std::string& what)
{
    std::printf("  %s %s\n", held ? "ok  " : "FAIL", what.c_str());
    if (!held) {
        ++g_failures;
    }
}

std::unique_ptr<ServeProcess> start_host(const TempHome& home)
{
    auto host = std::make_unique<ServeProcess>(ZENFOLD_CLI_PATH, home.home());
    host->call("save_config",
               {{"config", zenfold::config::to_json_text(zenfold::testing::library_config(home, kCategories))}});
    auto started = host->call("start_file_watcher");
    if (!started.contains("ok")) {
        throw std::runtime_error("start_file_watcher failed: " + started.dump());
    }
    return host;
}

bool is_partial(const std::filesystem::path& path)
{
    return path.filename().string().rfind(".zenfold-part-", 0) == 0;
}

// Regular files under `folder` (recursively), partial copies left out, by content.
std::multimap<std::string, std::filesystem::path> contents_under(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& skip = {})
{
    std::multimap<std::string, std::filesystem::path> found;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (!skip.empty() && it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !is_partial(it->path())) {
            found.emplace(read_file(it->path()), it->path());
        }
    }
    return found;
}

bool intake_settled(const TempHome& home)
{
    for (const auto& name : names_in(home.intake())) {
        if (name.rfind(".zenfold-part-", 0) != 0) {
            return false;
        }
    }
    return true;
}

// Files of the given names in `folders` folders, each with content of its own and a size from 1 to 64 KB.
std::vector<std::vector<std::filesystem::path>> make_drops(const std::filesystem::path& root, int folders,
                                                           int per_folder, std::mt19937& random,
                                                           std::set<std::string>& contents)
{
    std::vector<std::vector<std::filesystem::path>> batches(static_cast<std::size_t>(folders));
    std::uniform_int_distribution<int> size(1024, 64 * 1024);
    for (int folder = 0; folder < folders; ++folder) {
        for (int i = 0; i < per_folder; ++i) {
            const std::string& name = kNames[static_cast<std::size_t>(i) % kNames.size()];
            const std::string stem = std::to_string(i / static_cast<int>(kNames.size()));
            const auto path = root / std::to_string(folder) / (stem + "-" + name);
            std::string content = "folder " + std::to_string(folder) + " file " + std::to_string(i) + "\n";
            content.resize(static_cast<std::size_t>(size(random)), static_cast<char>('a' + (folder + i) % 26));
            write_file(path, content);
            contents.insert(content);
            batches[static_cast<std::size_t>(folder)].push_back(path);
        }
    }
    return batches;
}

void concurrent_batches(std::mt19937& random)
{
    std::printf("batches: 1,000 files sharing names, two droppers at once\n");
    TempHome home;
    std::set<std::string> contents;
    // 10 folders of 100 files: each name is used by 10 files.
    auto batches = make_drops(home.home() / "drops", 10, 100, random, contents);
    auto host = start_host(home);

    // Half the folders go through move_files, the other half are renamed straight into the intake folder by a
    // second writer; names collide across both.
    std::thread renamer([&] {
        for (std::size_t folder = 5; folder < batches.size(); ++folder) {
            for (const auto& path : batches[folder]) {
                auto staged = home.home() / "staging" / path.filename();
                std::filesystem::create_directories(staged.parent_path());
                std::filesystem::rename(path, staged);
                // Renamed in without replacing: a name still present in the intake folder waits for its turn,
                // like a user's second drop.
                const auto target = home.intake() / path.filename();
                while (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
                    if (errno != EEXIST) {
                        check(false, "rename into the intake folder: " + std::string(std::strerror(errno)));
                        break;
                    }
                    std::this_thread::sleep_for(1ms);
                }
            }
        }
    });
    for (std::size_t folder = 0; folder < 5; ++folder) {
        std::vector<std::string> sources;
        for (const auto& path : batches[folder]) {
            sources.push_back(path.string());
        }
        auto moved = host->call("move_files", {{"sources", sources}, {"destinationDir", home.intake().string()}});
        check(moved.contains("ok"), "move_files batch " + std::to_string(folder));
    }
    renamer.join();
    const bool settled = wait_until([&] { return contents_under(home.library(), home.intake()).size() >= 1000; }, 120s);
    std::this_thread::sleep_for(300ms);
    host->finish();

    const auto filed = contents_under(home.library(), home.intake());
    check(settled && filed.size() == 1000,
          "1,000 files in category folders (found " + std::to_string(filed.size()) + ")");
    std::size_t intact = 0;
    for (const auto& content : contents) {
        intact += filed.count(content) == 1 ? 1 : 0;
    }
    check(intact == contents.size(), "each file there exactly once, byte-identical (" + std::to_string(intact) + ")");
    for (const auto& content : contents) {
        if (filed.count(content) != 1) {
            std::printf("    %zu copies of: %s\n", filed.count(content), content.substr(0, content.find('\n')).c_str());
        }
    }
    check(intake_settled(home), "intake folder empty");
}

void killed_host(std::mt19937& random)
{
    std::printf("kill: SIGKILL during batches, then restart\n");
    TempHome home;
    std::set<std::string> contents;
    auto batches = make_drops(home.home() / "drops", 6, 100, random, contents);
    std::uniform_int_distribution<int> delay_ms(0, 400);
    int kills = 0;
    for (const auto& batch : batches) {
        auto host = start_host(home);
        std::vector<std::string> sources;
        for (const auto& path : batch) {
            sources.push_back(path.string());
        }
        host->post("move_files", {{"sources", sources}, {"destinationDir", home.intake().string()}});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        host->kill_now();
        ++kills;
    }
    // The drops that move_files never reached are dropped again; then a last start files what was left.
    auto host = start_host(home);
    std::vector<std::string> rest;
    for (const auto& batch : batches) {
        for (const auto& path : batch) {
            if (std::filesystem::exists(path)) {
                rest.push_back(path.string());
            }
        }
    }
    host->call("move_files", {{"sources", rest}, {"destinationDir", home.intake().string()}});
    const bool settled = wait_until([&] { return intake_settled(home); }, 120s);
    std::this_thread::sleep_for(300ms);
    host->finish();

    const auto filed = contents_under(home.library(), home.intake());
    std::size_t found = 0;
    for (const auto& content : contents) {
        found += filed.count(content) >= 1 ? 1 : 0;
    }
    std::size_t damaged = 0;
    for (const auto& [content, path] : filed) {
        damaged += contents.count(content) == 0 ? 1 : 0;
    }
    check(settled, "intake folder empty after the last start (" + std::to_string(kills) + " kills)");
    check(found == contents.size(), "every file in a category folder (" + std::to_string(found) + " of " +
                                        std::to_string(contents.size()) + ", " + std::to_string(filed.size()) +
                                        " copies)");
    check(damaged == 0, "no damaged file (" + std::to_string(damaged) + ")");
}

// A mount for the length of a run; false (and a note) when this user may not mount.
class Mount
{
public:
    Mount(const char* source, const std::filesystem::path& target, const char* type, unsigned long flags,
          const char* options)
        : target_(target)
    {
        std::filesystem::create_directories(target);
        mounted_ = mount(source, target.c_str(), type, flags, options) == 0;
        if (!mounted_) {
            std::printf("  skipped: cannot mount %s (%s)\n", target.c_str(), std::strerror(errno));
        }
    }
    ~Mount()
    {
        if (mounted_) {
            umount2(target_.c_str(), MNT_DETACH);
        }
    }
    bool remount_read_only()
    {
        return mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    explicit operator bool() const { return mounted_; }

private:
    std::filesystem::path target_;
    bool mounted_ = false;
};

// The file is dropped while the watcher is stopped, the destination is broken, then the watcher starts.
void failing_destination(const std::string& label, const TempHome& home, const std::function<bool()>& break_it,
                         const std::function<void()>& mend_it, const std::string& expected_error)
{
    const std::string content(1536 * 1024, 'c');
    write_file(home.home() / "drops" / "contract.pdf", content);
    {
        auto host = start_host(home);
        host->call("stop_file_watcher");
        std::this_thread::sleep_for(600ms);
        host->call("move_files", {{"sources", {(home.home() / "drops" / "contract.pdf").string()}},
                                  {"destinationDir", home.intake().string()}});
        host->finish();
    }
    if (!break_it()) {
        std::printf("  skipped: %s could not be set up\n", label.c_str());
        return;
    }
    {
        auto host = start_host(home);
        const bool logged = host->wait_for_log("Error processing file in watcher: " + expected_error, 1, 20s);
        check(logged, label + ": the error is logged");
        if (!logged) {
            std::printf("%s\n", host->log().c_str());
        }
        host->finish();
    }
    check(read_file(home.intake() / "contract.pdf") == content, label + ": the file stays in the intake folder");
    check(contents_under(home.library() / "Legal").empty(), label + ": nothing at the destination");
    mend_it();
    {
        auto host = start_host(home);
        check(wait_until([&] { return std::filesystem::exists(home.library() / "Legal" / "contract.pdf"); }, 20s),
              label + ": filed once the destination works");
        host->finish();
    }
    check(read_file(home.library() / "Legal" / "contract.pdf") == content, label + ": intact");
}

void full_disk()
{
    std::printf("full-disk: library on a 4 MB tmpfs without room for the copy\n");
    TempHome home;
    Mount tmpfs("tmpfs", home.library(), "tmpfs", 0, "size=4m");
    if (!tmpfs) {
        return;
    }
    const auto filler = home.library() / "filler.bin";
    failing_destination(
        "full disk", home,
        [&] {
            std::filesystem::create_directories(home.library() / "Legal");
            // Leave less room than the file needs.
            write_file(filler, std::string(2 * 1024 * 1024, 'f'));
            return true;
        },
        [&] { std::filesystem::remove(filler); }, "Failed to copy file from ");
}

void read_only_category()
{
    std::printf("read-only: the category folder mounted read-only\n");
    TempHome home;
    std::filesystem::create_directories(home.library() / "Legal");
    std::unique_ptr<Mount> bind;
    failing_destination(
        "read-only folder", home,
        [&] {
            bind = std::make_unique<Mount>((home.library() / "Legal").c_str(), home.library() / "Legal", nullptr,
                                           MS_BIND, nullptr);
            return static_cast<bool>(*bind) && bind->remount_read_only();
        },
        [&] { bind.reset(); }, "Failed to copy file from ");
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned seed = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : std::random_device{}();
    std::printf("pipeline stress, seed %u\n", seed);
    std::mt19937 random(seed);
    concurrent_batches(random);
    killed_host(random);
    full_disk();
    read_only_category();
    std::printf("%s\n", g_failures == 0 ? "all runs held" : "FAILURES");
    return g_failures == 0 ? 0 : 1;
}
