#pragma once

// Internal to the Downloads monitor: one watched Downloads folder, and the files the monitor filed.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::downloads::detail {

// A file's identity and what its writer changes.
struct Snapshot
{
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;

    bool operator==(const Snapshot&) const = default;
};

// The files the monitor moved out, so that one put back (by an undo, which keeps the inode on one file system and
// the modification time across file systems, or by the user) is not filed again. Shared by every watch; the last
// 4096 are kept. Safe to use from any thread.
class SentFiles
{
public:
    void remember(const Snapshot& file);
    // True, and forgotten, when `file` is one of them.
    bool take_back(const Snapshot& file);

private:
    // Guards files_.
    std::mutex mutex_;
    std::deque<Snapshot> files_;
};

// One watched Downloads folder, moving each finished file into `intake`. The monitor and the watch's thread share it:
// open() before the thread starts, run() on the thread, stop() from anywhere ends the thread at once. It holds the
// application weakly and moves nothing once the application is gone.
class Watch
{
public:
    Watch(const AppHandle& app, std::filesystem::path folder, std::filesystem::path intake,
          std::shared_ptr<SentFiles> sent);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    const std::filesystem::path& folder() const;
    const std::filesystem::path& intake() const;

    bool running() const;
    void stop();

    // Opens the watch and notes the files already there; the problem in one line for the pages when it cannot.
    Result<void> open();

    // The thread's loop; why it ended on its own in one line, or none when it was stopped.
    std::optional<std::string> run();

private:
    class Loop;
    std::unique_ptr<Loop> loop_;
};

} // namespace zenfold::downloads::detail
