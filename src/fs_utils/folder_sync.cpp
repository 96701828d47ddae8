#include "fs_utils/detail.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "lib/unique_fd.hpp"

namespace zenfold::fs_utils::detail {

namespace fs = std::filesystem;

namespace {

// How long the background flush of folders waits for a burst of renames to end.
constexpr std::chrono::milliseconds kFlushDelay{50};

// Opens the folder and flushes it with `flush` (fsync: its entries; syncfs: its whole file system). Returns 0 or an
// errno.
int flush_folder(const fs::path& folder, int (*flush)(int))
{
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        return errno;
    }
    if (flush(dir.get()) != 0) {
        return errno;
    }
    return dir.close();
}

} // namespace

int sync_folder(const std::filesystem::path& folder)
{
    return flush_folder(folder, ::fsync);
}

FolderSyncer::~FolderSyncer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    requested_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void FolderSyncer::request(const fs::path& folder)
{
    {
        std::lock_guard lock(mutex_);
        const bool idle = folders_.empty();
        folders_.insert(folder.string());
        if (started_ && !idle) {
            // Already asked for; the flush to come covers this rename too.
            return;
        }
        if (!started_) {
            try {
                thread_ = std::thread([this] { run(); });
                started_ = true;
            } catch (const std::system_error&) {
                // No thread to be had: flush here and now.
                folders_.clear();
                (void)sync_folder(folder);
                return;
            }
        }
    }
    requested_.notify_one();
}

void FolderSyncer::run()
{
    std::unique_lock lock(mutex_);
    while (true) {
        requested_.wait(lock, [this] { return !folders_.empty() || stopping_; });
        if (folders_.empty()) {
            return;
        }
        // Let a burst of renames finish first: a flush in the middle of one makes every rename after it wait
        // for the journal. An ending syncer flushes at once.
        requested_.wait_for(lock, kFlushDelay, [this] { return stopping_; });
        std::set<std::string> folders;
        folders.swap(folders_);
        lock.unlock();
        for (const std::string& folder : folders) {
            (void)sync_folder(folder);
        }
        lock.lock();
    }
}

// Makes published copies and the entries of their folder durable. One copy: its data, then the folder. Several:
// the whole file system at once (syncfs, as `sync` after `cp`), which costs one journal commit where a flush per
// file would cost one each. Returns 0 or the errno of the first failure.
int make_durable(const std::vector<fs::path>& copies, const fs::path& folder)
{
    if (copies.size() > 1) {
        return flush_folder(folder, ::syncfs);
    }
    for (const fs::path& copy : copies) {
        UniqueFd file(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!file.valid()) {
            return errno;
        }
        if (::fsync(file.get()) != 0) {
            return errno;
        }
    }
    return sync_folder(folder);
}

} // namespace zenfold::fs_utils::detail
