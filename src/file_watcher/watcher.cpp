#include "file_watcher/file_watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <system_error>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "categorizer/categorizer.hpp"
#include "file_processor/file_processor.hpp"
#include "file_watcher/watch_detail.hpp"
#include "fs_utils/fs_utils.hpp"
#include "lib/folder_watch.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"

namespace zenfold::file_watcher {
namespace {

using Clock = std::chrono::steady_clock;

// The identity of a file's content as far as its writer can change it.
struct Snapshot
{
    off_t size = 0;
    timespec mtime{};

    bool operator==(const Snapshot& other) const
    {
        return size == other.size && mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
    }
};

// A regular file (symbolic links followed) and its snapshot, or nothing.
std::optional<Snapshot> regular_file(const std::filesystem::path& path)
{
    struct stat info
    {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return Snapshot{info.st_size, info.st_mtim};
}

// A file that appeared by a creation alone (a hard link, a file whose writer still has it open): it is queued
// when its close is reported, or once it has stayed unchanged for the settle time.
struct Settling
{
    Snapshot snapshot;
    Clock::time_point due;
};

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE |
                                     IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class DirectoryWatch
{
public:
    DirectoryWatch(const std::filesystem::path& folder, WatcherState& state) : folder_(folder), state_(state) {}

    // Handles one event of a file of the folder (the loop takes the others).
    void handle(const inotify_event& event)
    {
        const std::string name(event.name);
        if (fs_utils::is_partial_name(name)) {
            return;
        }
        const std::filesystem::path path = folder_ / name;
        if ((event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0) {
            // Its writer closed it, or it was renamed in whole: complete.
            settling_.erase(name);
            if (regular_file(path)) {
                if (auto app = state_.app()) {
                    categorizer::note_queued(*app, path);
                }
                state_.queue().push(path);
            }
        } else if ((event.mask & IN_CREATE) != 0) {
            if (auto snapshot = regular_file(path)) {
                settling_[name] = Settling{*snapshot, Clock::now() + kCreateSettleTime};
            }
        } else if ((event.mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
            if (auto found = settling_.find(name); found != settling_.end()) {
                found->second.due = Clock::now() + kCreateSettleTime;
            }
        } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
            settling_.erase(name);
            if (auto app = state_.app()) {
                categorizer::note_gone(*app, path);
            }
        }
    }

    // Queues the settling files that stayed unchanged for the settle time.
    void settle()
    {
        const auto now = Clock::now();
        for (auto it = settling_.begin(); it != settling_.end();) {
            if (it->second.due > now) {
                ++it;
                continue;
            }
            const std::filesystem::path path = folder_ / it->first;
            auto snapshot = regular_file(path);
            if (!snapshot) {
                it = settling_.erase(it);
            } else if (*snapshot == it->second.snapshot &&
                       file_processor::open_for_writing(path) != file_processor::Writers::Some) {
                if (auto app = state_.app()) {
                    categorizer::note_queued(*app, path);
                }
                state_.queue().push(path);
                it = settling_.erase(it);
            } else {
                it->second = Settling{*snapshot, now + kCreateSettleTime};
                ++it;
            }
        }
    }

    // How long to wait for the next event: until the next settling file is due, or indefinitely.
    int poll_timeout_ms() const { return wait_ms_for_earliest(settling_); }

    // Events were lost: queue every complete file in the folder. A file queued twice is still filed once.
    void rescan()
    {
        std::error_code error;
        std::vector<std::filesystem::path> found;
        for (std::filesystem::directory_iterator listing(folder_, error), end; !error && listing != end;
             listing.increment(error)) {
            const auto& path = listing->path();
            const std::string name = path.filename().string();
            if (!fs_utils::is_partial_name(name) && regular_file(path)) {
                found.push_back(path);
            }
        }
        if (error) {
            log::error_line("Watch error: " + os_error(error));
        }
        for (const auto& path : found) {
            if (auto app = state_.app()) {
                categorizer::note_queued(*app, path);
            }
        }
        state_.queue().push_all(std::move(found));
    }

private:
    std::filesystem::path folder_;
    WatcherState& state_;
    std::map<std::string, Settling> settling_;
};

} // namespace

namespace detail {

Result<UniqueFd> open_watch(const std::filesystem::path& folder)
{
    UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0) {
        return fail("Failed to create file watcher: " + os_error(errno));
    }
    if (inotify_add_watch(inotify.get(), folder.c_str(), kWatchMask) < 0) {
        return fail("Failed to watch directory: " + os_error(errno));
    }
    return inotify;
}

Result<void> run_watch(const std::filesystem::path& folder, UniqueFd inotify,
                       const std::shared_ptr<WatcherState>& state)
{
    DirectoryWatch watch(folder, *state);
    FolderWatchLoop loop;
    loop.inotify = inotify.get();
    loop.stop_fd = state->stop_fd();
    loop.running = [&] { return state->running(); };
    loop.timeout_ms = [&] { return watch.poll_timeout_ms(); };
    loop.handle = [&](const inotify_event& event) { watch.handle(event); };
    loop.overflowed = [&] {
        log::error_line("Watch error: the event queue overflowed; looking at the whole folder again");
        watch.rescan();
    };
    loop.settle = [&] { watch.settle(); };
    loop.read_failed = [](int code) { log::error_line("Watch error: " + os_error(code)); };
    switch (run_folder_watch(loop)) {
    case FolderWatchEnd::Stopped:
        break;
    case FolderWatchEnd::FolderGone:
        return fail("Intake folder is no longer watched (removed or moved): " + folder.string());
    case FolderWatchEnd::PollFailed:
        return fail("Failed to wait for file-system events: " + os_error(errno));
    }
    return {};
}

} // namespace detail

Result<void> watch_directory(const std::filesystem::path& folder, const std::shared_ptr<WatcherState>& state)
{
    auto watch = detail::open_watch(folder);
    if (!watch) {
        return fail(watch);
    }
    return detail::run_watch(folder, std::move(*watch), state);
}

} // namespace zenfold::file_watcher
