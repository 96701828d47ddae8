#include "file_watcher/file_watcher.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "categorizer/categorizer.hpp"
#include "config/config.hpp"
#include "file_watcher/watch_detail.hpp"
#include "fs_utils/fs_utils.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"

namespace zenfold::file_watcher {
namespace {

// Every watcher pair started in this application, so that a second start keeps the first reachable and
// `stop_file_watcher` can stop them all. The application's end stops the pairs still running.
struct WatcherRegistry
{
    WatcherRegistry() = default;
    WatcherRegistry(const WatcherRegistry&) = delete;
    WatcherRegistry& operator=(const WatcherRegistry&) = delete;
    ~WatcherRegistry()
    {
        for (const auto& state : states) {
            state->stop();
        }
    }

    // Guards states.
    std::mutex mutex;
    std::vector<std::shared_ptr<WatcherState>> states;
};

std::shared_ptr<WatcherRegistry> registry_of(const AppHandle& app)
{
    return app.state_or_emplace<WatcherRegistry>();
}

// A thread that cannot be started leaves the pipeline without a worker; nothing can repair that.
template <typename Body> std::thread start_thread(Body body)
{
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& error) {
        std::cerr << "Failed to start a file watcher thread: " << error.what() << std::endl;
        std::abort();
    }
}

// The slots for files in flight (kMaxFilesInFlight), shared by every watcher pair of the application. A queue
// thread takes a path only with a slot in hand; the slot is given back when the file's task has ended.
class FlightSlots
{
public:
    // True with a slot taken; false when none came free within `timeout`.
    bool acquire(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        if (!freed_.wait_for(lock, timeout, [this] { return taken_ < kMaxFilesInFlight; })) {
            return false;
        }
        ++taken_;
        return true;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            --taken_;
        }
        freed_.notify_one();
    }

private:
    // Guards taken_.
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t taken_ = 0;
};

std::shared_ptr<FlightSlots> flight_slots(const AppHandle& app)
{
    return app.state_or_emplace<FlightSlots>();
}

bool is_folder(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// Removes the leftovers of interrupted moves from the folders that moves write into besides the intake folder:
// the category folders of the configuration and the library folder itself (where files of a category whose name
// is no folder name go). Only names with the reserved prefix are touched.
void sweep_partial_leftovers(fs_utils::Moves& moves, const config::Config& config)
{
    const std::filesystem::path library(config.main_directory);
    std::vector<std::filesystem::path> folders{library};
    for (const std::string& category : config.categories) {
        if (config::validate_category_name(category)) {
            folders.push_back(library / category);
        }
    }
    for (const auto& folder : folders) {
        if (!is_folder(folder)) {
            continue;
        }
        if (auto removed = fs_utils::remove_partial_leftovers(moves, folder); !removed) {
            log::error_line("Failed to remove partial copies in " + folder.string() + ": " + removed.error());
        } else if (*removed > 0) {
            log::line("Removed " + std::to_string(*removed) + " partial copies in " + folder.string());
        }
    }
}

// Start-up scan: queues what is already in the intake folder, in listing order, after removing the leftovers of
// moves into it that a crash interrupted.
void scan_intake(const std::filesystem::path& intake, fs_utils::Moves& moves, WatcherState& state)
{
    if (!is_folder(intake)) {
        return;
    }
    if (auto removed = fs_utils::remove_partial_leftovers(moves, intake); !removed) {
        log::error_line("Failed to remove partial copies: " + removed.error());
    }
    std::error_code error;
    std::filesystem::directory_iterator listing(intake, error);
    if (error) {
        log::error_line("Failed to read .tmp directory: " + os_error(error));
        return;
    }
    std::vector<std::filesystem::path> found;
    for (std::filesystem::directory_iterator end; listing != end; listing.increment(error)) {
        if (error) {
            break;
        }
        std::error_code entry_error;
        const auto& entry = *listing;
        if (!entry.is_regular_file(entry_error) || fs_utils::is_partial_name(entry.path().filename().string())) {
            continue;
        }
        found.push_back(entry.path());
    }
    if (auto app = state.app()) {
        for (const auto& path : found) {
            categorizer::note_queued(*app, path);
        }
    }
    state.queue().push_all(std::move(found));
}

} // namespace

void FileQueue::push(std::filesystem::path path)
{
    {
        std::lock_guard lock(mutex_);
        paths_.push_back(std::move(path));
    }
    changed_.notify_one();
}

void FileQueue::push_all(std::vector<std::filesystem::path> paths)
{
    {
        std::lock_guard lock(mutex_);
        for (auto& path : paths) {
            paths_.push_back(std::move(path));
        }
    }
    changed_.notify_all();
}

std::optional<std::filesystem::path> FileQueue::take(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return !paths_.empty() || wake_; });
    if (wake_ || paths_.empty()) {
        return std::nullopt;
    }
    std::filesystem::path front = std::move(paths_.front());
    paths_.pop_front();
    return front;
}

void FileQueue::wake()
{
    {
        std::lock_guard lock(mutex_);
        wake_ = true;
    }
    changed_.notify_all();
}

std::size_t FileQueue::size() const
{
    std::lock_guard lock(mutex_);
    return paths_.size();
}

WatcherState::WatcherState(const AppHandle& app) : app_(app.weak()), stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WatcherState::~WatcherState()
{
    if (stop_fd_ >= 0) {
        close(stop_fd_);
    }
}

bool WatcherState::running() const
{
    std::lock_guard lock(running_mutex_);
    return running_;
}

void WatcherState::stop()
{
    {
        std::lock_guard lock(running_mutex_);
        running_ = false;
    }
    queue_.wake();
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(stop_fd_, &one, sizeof one);
    }
}

Result<void> start_file_watcher(const AppHandle& app)
{
    auto parsed = config::load_config_record(app);
    if (!parsed) {
        return fail(parsed);
    }
    if (parsed->main_directory.empty()) {
        return fail("Main directory not set in config");
    }

    const std::filesystem::path intake = std::filesystem::path(parsed->main_directory) / ".tmp";
    std::error_code error;
    std::filesystem::create_directories(intake, error);
    if (error) {
        return fail("Failed to create .tmp directory: " + os_error(error));
    }

    auto state = std::make_shared<WatcherState>(app);
    // Watch first, then list: a file that arrives meanwhile is seen by both, and a file queued twice is still
    // filed once.
    auto watch = detail::open_watch(intake);

    // What is in the intake folder when this returns is queued by the scan; what comes later, by the watch.
    const auto moves = fs_utils::moves(app);
    scan_intake(intake, *moves, *state);

    {
        auto registry = registry_of(app);
        std::lock_guard lock(registry->mutex);
        registry->states.push_back(state);
    }

    // The sweep reads every category folder, perhaps on a slow device: on the watcher thread, not the caller's (the
    // window's), before the thread turns to the events that came meanwhile.
    std::thread watcher =
        start_thread([intake, state, watch = std::move(watch), moves, config = std::move(*parsed)]() mutable {
            sweep_partial_leftovers(*moves, config);
            Result<void> watched = watch ? detail::run_watch(intake, std::move(*watch), state) : fail(watch);
            if (!watched) {
                log::error_line("File watcher error: " + watched.error());
            }
        });
    watcher.detach();
    process_file_queue(state);
    return {};
}

void stop_file_watcher(const AppHandle& app)
{
    auto registry = registry_of(app);
    std::vector<std::shared_ptr<WatcherState>> states;
    {
        std::lock_guard lock(registry->mutex);
        states.swap(registry->states);
    }
    for (const auto& state : states) {
        state->stop();
    }
}

std::vector<std::weak_ptr<WatcherState>> watcher_states(const AppHandle& app)
{
    std::vector<std::weak_ptr<WatcherState>> found;
    auto registry = registry_of(app);
    std::lock_guard lock(registry->mutex);
    found.assign(registry->states.begin(), registry->states.end());
    return found;
}

void process_file_queue(const std::shared_ptr<WatcherState>& state)
{
    std::thread queue_thread = start_thread([state = state]() mutable {
        // The application is held only while a path is handed over, so that the thread never keeps it alive.
        std::shared_ptr<FlightSlots> slots;
        if (auto app = state->app()) {
            slots = flight_slots(*app);
        }
        while (slots && state->running()) {
            if (!slots->acquire(kQueuePollInterval)) {
                continue;
            }
            auto path = state->queue().take(kQueuePollInterval);
            if (!path) {
                slots->release();
                continue;
            }
            auto app = state->app();
            if (!app) {
                slots->release();
                break;
            }
            log::line("Processing file: " + path->string());
            boost::asio::co_spawn(app->runtime(), process_and_categorize_file(*app, std::move(*path)),
                                  [slots](const std::exception_ptr& failure) {
                                      slots->release();
                                      if (!failure) {
                                          return;
                                      }
                                      try {
                                          std::rethrow_exception(failure);
                                      } catch (const std::exception& error) {
                                          log::error_line(std::string("Error processing file in watcher: ") +
                                                          error.what());
                                      } catch (...) {
                                          log::error_line("Error processing file in watcher: unknown failure");
                                      }
                                  });
        }
        log::line("File watcher stopped, exiting file processing thread");
        state.reset();
    });
    queue_thread.detach();
}

} // namespace zenfold::file_watcher
