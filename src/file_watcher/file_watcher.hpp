#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::file_watcher {

// First-in first-out paths of files waiting to be filed. The same path may be queued more than once; the per-file
// tasks make sure such a file is filed only once. Safe to use from any thread.
class FileQueue
{
public:
    void push(std::filesystem::path path);
    // Appends every path under one lock, so a taker sees all of them or none.
    void push_all(std::vector<std::filesystem::path> paths);
    // The path at the front, waiting up to `timeout` for one to arrive. Empty when none came in time or when
    // `wake` was called.
    std::optional<std::filesystem::path> take(std::chrono::milliseconds timeout);
    // Wakes every taker at once (used when the watcher pair stops).
    void wake();
    std::size_t size() const;

private:
    // Guards paths_ and wake_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::filesystem::path> paths_;
    bool wake_ = false;
};

// What one watcher pair (watcher thread and queue thread) shares. It lives as long as the pair and the registry
// hold it. The registry is part of the application, so the pair holds the application weakly: once the application
// is gone, `app()` is empty and the pair stops. The queue and the running flag each have their own lock, and no code
// holds both.
class WatcherState
{
public:
    explicit WatcherState(const AppHandle& app);
    ~WatcherState();
    WatcherState(const WatcherState&) = delete;
    WatcherState& operator=(const WatcherState&) = delete;

    // The application, while it still exists.
    std::optional<AppHandle> app() const { return app_.lock(); }
    FileQueue& queue() { return queue_; }

    bool running() const;
    // Clears the running flag and wakes both threads, so they end promptly.
    void stop();

    // Readable once `stop` was called; the watcher thread waits on it beside the file-system watcher.
    int stop_fd() const { return stop_fd_; }

private:
    AppHandle::Weak app_;
    FileQueue queue_;
    // Guards running_.
    mutable std::mutex running_mutex_;
    bool running_ = true;
    int stop_fd_ = -1;
};

// Starts a watcher pair on the intake folder (`mainDirectory`/.tmp): creates the folder if needed, queues the
// regular files already there, then starts the watcher thread and the queue thread. Every call starts a new pair;
// pairs started earlier keep running.
Result<void> start_file_watcher(const AppHandle& app);

// Stops every pair started so far. Tasks already started run to their end; paths still queued stay in the intake
// folder for the next start. Harmless when nothing was started.
void stop_file_watcher(const AppHandle& app);

// The pairs started and not yet stopped, for observers that must not keep them alive (tests, diagnostics).
std::vector<std::weak_ptr<WatcherState>> watcher_states(const AppHandle& app);

// The watcher thread's body: queues each file that arrives complete in `folder` (not in its sub-folders) until the
// state stops. Fails only when the file-system watcher cannot be set up.
Result<void> watch_directory(const std::filesystem::path& folder, const std::shared_ptr<WatcherState>& state);

// Starts the queue thread, which hands each queued path to its own task on the shared runtime.
void process_file_queue(const std::shared_ptr<WatcherState>& state);

// One file's task: waits until the file has stopped changing, extracts it and lets the categoriser file it.
// Reports by diagnostic lines only. Tasks for the same path run one after another, never together.
boost::asio::awaitable<void> process_and_categorize_file(AppHandle app, std::filesystem::path path);

// A file that appeared only by a creation (no close after writing, no rename into the folder) is queued once it
// has stayed unchanged this long.
inline constexpr std::chrono::milliseconds kCreateSettleTime{2000};
// At most this many files are extracted, categorised and moved at once, across every watcher pair; the others wait
// as paths in their queue, so a drop of thousands of files holds only a few files' text at a time.
inline constexpr std::size_t kMaxFilesInFlight = 8;
// The queue thread wakes at least this often to look at the running flag.
inline constexpr std::chrono::milliseconds kQueuePollInterval{500};

} // namespace zenfold::file_watcher
