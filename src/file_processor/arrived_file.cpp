#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "file_processor/file_processor.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"

namespace zenfold::file_processor {
namespace {

struct Snapshot
{
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Snapshot&) const = default;
};

std::optional<Snapshot> snapshot(const std::filesystem::path& path)
{
    struct stat info
    {};
    if (stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return Snapshot{info.st_size,
                    static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::int64_t now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A file untouched for this long is not being written.
constexpr std::int64_t kQuietNs = 1'000'000'000;
// Gap between the two looks at a recently changed file, and the wait after it was seen changing.
constexpr std::chrono::milliseconds kStableGap{20};
constexpr std::chrono::milliseconds kChangingWait{250};

} // namespace

Writers open_for_writing(const std::filesystem::path& path)
{
    // Non-blocking, so that something swapped in for the file (a pipe) cannot hang the caller.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return Writers::Unknown;
    }
    // A read lease is refused with EAGAIN exactly when the file is open for writing. It is held only for the next
    // call; should a writer open the file in between, the kernel's notice comes as SIGURG, which is ignored by
    // default, instead of SIGIO, which would end the process.
    Writers writers = Writers::Unknown;
    if (fcntl(fd, F_SETSIG, SIGURG) == 0) {
        if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            writers = Writers::None;
            fcntl(fd, F_SETLEASE, F_UNLCK);
        } else if (errno == EAGAIN) {
            writers = Writers::Some;
        }
    }
    close(fd);
    return writers;
}

namespace {

// One look at a file that may still be written: its size and time, and whether anybody has it open for writing.
struct Look
{
    std::optional<Snapshot> before;
    Writers writers = Writers::Unknown;
};

} // namespace

boost::asio::awaitable<void> wait_until_written(AppHandle app, std::filesystem::path path)
{
    std::optional<boost::asio::steady_timer> timer;
    auto pause = [&](std::chrono::milliseconds gap) -> boost::asio::awaitable<void> {
        if (!timer) {
            timer.emplace(co_await boost::asio::this_coro::executor);
        }
        timer->expires_after(gap);
        co_await timer->async_wait(boost::asio::use_awaitable);
    };
    // The looks touch the file system, which a slow or stuck device can hold up: on the reading pool, while the
    // pauses between them hold no thread at all.
    auto look = [&path] {
        Look seen{snapshot(path), Writers::Unknown};
        if (seen.before) {
            seen.writers = open_for_writing(path);
        }
        return seen;
    };
    auto look_again = [&path] { return snapshot(path); };
    while (true) {
        const Look seen = co_await on_reading_pool(app, look);
        if (!seen.before || seen.writers == Writers::None) {
            co_return;
        }
        if (seen.writers == Writers::Some) {
            co_await pause(kChangingWait);
            continue;
        }
        if (now_ns() - seen.before->mtime_ns > kQuietNs) {
            co_return;
        }
        co_await pause(kStableGap);
        const std::optional<Snapshot> after = co_await on_reading_pool(app, look_again);
        if (!after || *after == *seen.before) {
            co_return;
        }
        co_await pause(kChangingWait);
    }
}

boost::asio::awaitable<Result<ProcessedFile>> read_arrived_file(AppHandle app, std::filesystem::path path,
                                                                ReadingProgressSink progress)
{
    co_await wait_until_written(app, path);
    // The reader may take seconds (text recognition) or its whole time limit: the wait is a reading thread's,
    // never the runtime's, so every command and every other file keeps going meanwhile.
    auto read = [app_readers = readers(app), &path, &progress]() -> Result<ProcessedFile> {
        auto processed = process_file(*app_readers, path, progress);
        if (processed) {
            return processed;
        }
        auto by_name = describe_file(path);
        if (!by_name) {
            return fail(processed);
        }
        log::line("Text not read from " + path.string() + ", filing by name: " + processed.error());
        return by_name;
    };
    auto processed = co_await on_reading_pool(app, read);
    if (!processed) {
        co_return processed;
    }
    const FileDetails& details = processed->details;
    log::line("Processed file: " + processed->path);
    log::line("  Type: " + display_name(details.content_type));
    log::line("  Size: " + std::to_string(details.file_size) + " bytes");
    if (details.content) {
        log::line("  Extracted text length: " + std::to_string(utf8::char_count(*details.content)) + " characters");
    } else {
        log::line("  No text extracted");
    }
    co_return processed;
}

} // namespace zenfold::file_processor
