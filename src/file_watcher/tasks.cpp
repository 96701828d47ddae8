#include "file_watcher/file_watcher.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "categorizer/categorizer.hpp"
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
            co_await categorizer::file_from_intake(app, path);
        } catch (const std::exception& error) {
            // Whatever happened, the path must be released, or later tasks for it would never run.
            log::line(std::string("Error processing file in watcher: ") + error.what());
        }
    } while (files->rerun_or_release(key));
}

} // namespace zenfold::file_watcher
