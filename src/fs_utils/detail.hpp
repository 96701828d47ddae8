#pragma once

// Internal to fs_utils: what the durable copy, the move rules and the folder flushes share.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "fs_utils/fs_utils.hpp"

namespace zenfold::fs_utils::detail {

// Upper bound on numbered names tried for one file; reaching it means something other than ordinary collisions.
inline constexpr unsigned kMaxNumberedNames = 100000;

// Flushes folders that renames changed, in the background and coalesced: a rename moves the file in one step
// (after a power loss it is under its old name or its new one), so nothing waits on the flush, and a thousand
// renames into one folder cost one flush instead of a thousand journal commits. Its thread starts with the first
// request and ends with the object, after flushing what is still asked for.
class FolderSyncer
{
public:
    FolderSyncer() = default;
    ~FolderSyncer();
    FolderSyncer(const FolderSyncer&) = delete;
    FolderSyncer& operator=(const FolderSyncer&) = delete;

    void request(const std::filesystem::path& folder);

private:
    void run();

    // Guards folders_, started_ and stopping_.
    std::mutex mutex_;
    std::condition_variable requested_;
    std::set<std::string> folders_;
    bool started_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The partial files this process is writing right now, so that sweeping leftovers of a crash never takes a copy
// that a move running meanwhile is about to publish. Kept by name alone (the random part makes it unique), so that
// however the sweep spells the folder, it recognises them.
struct PartialsInFlight
{
    // Guards names.
    std::mutex mutex;
    std::set<std::string> names;
};

struct MovesState
{
    PartialsInFlight partials;
    // Last, so that it flushes and ends first.
    FolderSyncer syncer;
};

bool stat_path(const std::filesystem::path& path, struct stat& info);
bool same_file(const struct stat& a, const struct stat& b);

// Makes the folder's entries (a new name, a removed one) durable. Returns 0 or an errno.
int sync_folder(const std::filesystem::path& folder);

// Makes published copies and the entries of their folder durable. Returns 0 or the errno of the first failure.
int make_durable(const std::vector<std::filesystem::path>& copies, const std::filesystem::path& folder);

// Named points of a move where a test build can have the process killed (ZENFOLD_TEST_CRASH_AT=<name>), to
// prove that a crash there loses nothing. Compiled out of the product.
void crash_point(const char* name);

// `name`, then `stem (1).ext`, `stem (2).ext`, ...
std::string numbered_name(const std::string& name, unsigned number);

// Across file systems, the first half: copy to a partial file and publish it under `name` or the next free
// numbered name. The source is untouched; it may go once the copy is durable (make_durable).
MoveOutcome copy_and_publish(Moves& moves, const std::filesystem::path& source, const std::filesystem::path& folder,
                             const std::string& name);

// Across file systems: copy and publish, flush the copy and the folder, and only then delete the source. A crash
// at any point leaves the source or a complete, durable copy.
MoveOutcome copy_into(Moves& moves, const std::filesystem::path& source, const std::filesystem::path& folder,
                      const std::string& name);

} // namespace zenfold::fs_utils::detail
