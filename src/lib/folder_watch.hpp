#pragma once

// The loop of a thread that watches one folder with inotify: the intake watcher's and the Downloads monitor's.

#include <algorithm>
#include <chrono>
#include <functional>

#include <sys/inotify.h>

namespace zenfold {

// What the loop asks of the watch that runs it.
struct FolderWatchLoop
{
    int inotify = -1; // non-blocking
    int stop_fd = -1; // readable when the loop should look at `running` again
    std::function<bool()> running;
    // How long to wait for the next event, in milliseconds; -1 for as long as it takes.
    std::function<int()> timeout_ms;
    // One event of a named entry that is not a folder.
    std::function<void(const inotify_event&)> handle;
    // Events were lost (the queue overflowed): the watch looks at the whole folder again.
    std::function<void()> overflowed;
    // After each wake-up, once its events are handled.
    std::function<void()> settle;
    // A read of the events that failed for another reason than having none.
    std::function<void(int code)> read_failed = [](int) {};
};

enum class FolderWatchEnd
{
    Stopped,    // running() was false at a wake-up
    FolderGone, // the folder itself was removed or moved away
    PollFailed, // the wait failed; errno tells why
};

// Waits for events or the stop, handing each event to the watch, until one of the ends above.
FolderWatchEnd run_folder_watch(const FolderWatchLoop& loop);

// The loop's timeout for a watch whose files wait for their time (`entries` maps names to values with a steady
// clock `due`): until the earliest is due and a millisecond past it, at most a minute; -1 when none waits.
template <typename Entries> int wait_ms_for_earliest(const Entries& entries)
{
    if (entries.empty()) {
        return -1;
    }
    auto due = std::chrono::steady_clock::time_point::max();
    for (const auto& [name, entry] : entries) {
        due = std::min(due, entry.due);
    }
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait + 1, 0, 60'000));
}

} // namespace zenfold
