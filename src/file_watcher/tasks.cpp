#include "file_watcher/file_watcher.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai/agents/agents.hpp"
#include "categorizer/categorizer.hpp"
#include "file_processor/file_processor.hpp"
#include "file_watcher/watch_detail.hpp"
#include "lib/log.hpp"

namespace zenfold::file_watcher {
namespace {

// The paths whose task is running, with the number of further tasks queued for the same path meanwhile. A second
// task for a path in hand does not run beside the first (both would copy the file before either deleted it);
// the first runs once more for it after it ends, and then finds the file gone and moves nothing.
struct FilesInHand
{
    // Guards reruns.
    std::mutex mutex;
    std::unordered_map<std::string, int> reruns;

    // True when the caller now holds the path; false when it was handed to the task that holds it.
    bool claim(const std::string& path)
    {
        std::lock_guard lock(mutex);
        auto [it, inserted] = reruns.try_emplace(path, 0);
        if (!inserted) {
            ++it->second;
        }
        return inserted;
    }

    // True when the holder must run once more; otherwise the path is released.
    bool rerun_or_release(const std::string& path)
    {
        std::lock_guard lock(mutex);
        auto it = reruns.find(path);
        if (it->second > 0) {
            --it->second;
            return true;
        }
        reruns.erase(it);
        return false;
    }
};

std::shared_ptr<FilesInHand> files_in_hand(const AppHandle& app)
{
    return app.state_or_emplace<FilesInHand>();
}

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

// Returns once the file is complete, so a file whose writer is still busy is never extracted half-written: when
// nobody has it open for writing. Where the file system cannot tell, when its size and modification time hold
// still (at once when it has not changed for a second). A missing file returns at once: the extraction reports it.
boost::asio::awaitable<void> wait_until_stable(const std::filesystem::path& path)
{
    std::optional<boost::asio::steady_timer> timer;
    auto pause = [&](std::chrono::milliseconds gap) -> boost::asio::awaitable<void> {
        if (!timer) {
            timer.emplace(co_await boost::asio::this_coro::executor);
        }
        timer->expires_after(gap);
        co_await timer->async_wait(boost::asio::use_awaitable);
    };
    while (true) {
        auto before = snapshot(path);
        if (!before) {
            co_return;
        }
        const detail::Writers writers = detail::open_for_writing(path);
        if (writers == detail::Writers::None) {
            co_return;
        }
        if (writers == detail::Writers::Some) {
            co_await pause(kChangingWait);
            continue;
        }
        if (now_ns() - before->mtime_ns > kQuietNs) {
            co_return;
        }
        co_await pause(kStableGap);
        auto after = snapshot(path);
        if (!after || *after == *before) {
            co_return;
        }
        co_await pause(kChangingWait);
    }
}

// Characters of UTF-8 text: every byte that does not continue a sequence.
std::size_t character_count(std::string_view text)
{
    std::size_t count = 0;
    for (unsigned char byte : text) {
        if ((byte & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// Cuts extracted text right after extraction to what the summary prompt can use (one character more, so the
// prompt still sees that the text goes on), so a file waiting for the model holds kilobytes, not a mebibyte.
void keep_what_the_prompt_uses(std::string& text)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == ai::prompts::kMaxContentChars + 1) {
            text.resize(i);
            text.shrink_to_fit();
            return;
        }
    }
}

boost::asio::awaitable<void> process_once(const AppHandle& app, const std::filesystem::path& path)
{
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) {
        // Filed already (queued twice, or by the rules at the user's request), or taken away by the user.
        log::line("No longer in the intake folder: " + path.string());
        categorizer::note_not_filed(app, path);
        co_return;
    }
    if (!categorizer::note_reading(app, path)) {
        co_return;
    }
    co_await wait_until_stable(path);
    auto processed = file_processor::process_file(path);
    if (!processed) {
        // A file whose text cannot be read (a legacy encoding, a name that is not UTF-8) is still the user's
        // document: it is filed by its name, as an image is, rather than left in the hidden intake folder.
        auto by_name = file_processor::describe_file(path);
        if (!by_name) {
            log::line("Error processing file in watcher: " + processed.error());
            co_return;
        }
        log::line("Text not read from " + path.string() + ", filing by name: " + processed.error());
        processed = std::move(by_name);
    }
    const file_processor::FileDetails& details = processed->details;
    log::line("Processed file: " + processed->path);
    log::line("  Type: " + file_processor::display_name(details.content_type));
    log::line("  Size: " + std::to_string(details.file_size) + " bytes");
    if (details.content) {
        log::line("  Extracted text length: " + std::to_string(character_count(*details.content)) + " characters");
        keep_what_the_prompt_uses(*processed->details.content);
    } else {
        log::line("  No text extracted");
    }
    auto filed = co_await categorizer::categorize_and_move_file(app, std::move(*processed));
    if (filed) {
        log::line("Successfully processed and categorized file");
    } else {
        log::line("Error processing file in watcher: " + filed.error());
    }
}

} // namespace

boost::asio::awaitable<void> process_and_categorize_file(AppHandle app, std::filesystem::path path)
{
    auto files = files_in_hand(app);
    const std::string key = path.string();
    if (!files->claim(key)) {
        co_return;
    }
    do {
        try {
            co_await process_once(app, path);
        } catch (const std::exception& error) {
            // Whatever happened, the path must be released, or later tasks for it would never run.
            log::line(std::string("Error processing file in watcher: ") + error.what());
        }
        // A file filed has left the list already; one that was not (unreadable, gone, no categories) leaves now.
        categorizer::note_not_filed(app, path);
    } while (files->rerun_or_release(key));
}

} // namespace zenfold::file_watcher
