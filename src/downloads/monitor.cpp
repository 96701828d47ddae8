// The Downloads monitor: armed with the pipeline, following the configuration, with at most one watch at a time.

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "config/config.hpp"
#include "downloads/downloads.hpp"
#include "downloads/watch.hpp"
#include "fs_utils/fs_utils.hpp"
#include "lib/log.hpp"

namespace zenfold::downloads {
namespace {

namespace fs = std::filesystem;
using detail::SentFiles;
using detail::Watch;

// The application's monitor: armed while the filing pipeline runs, with the watch the configuration asks for. The
// application's end stops the watch.
struct Monitor
{
    Monitor() = default;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    // No lock is needed: a thread that still uses the monitor holds a strong pointer to it, which
    // keeps this from running. The watch's thread has its own share of the watch, so it can still
    // finish after this signal.
    ~Monitor()
    {
        if (watch) {
            watch->stop();
        }
    }

    // Guards every member; never held while an event is sent.
    std::mutex mutex;
    // Set by start() and cleared by stop(). While it is false, apply() still refreshes the status
    // but opens no watch.
    bool armed = false;
    std::shared_ptr<Watch> watch;
    MonitorStatus status;
    // Handed to each new watch, so a file filed by an earlier watch is still recognised when it
    // comes back after a change of folder.
    std::shared_ptr<SentFiles> sent = std::make_shared<SentFiles>();
};

std::shared_ptr<Monitor> monitor_of(const AppHandle& app)
{
    // Created on first use, so start(), apply(), stop() and status() may each come first.
    return app.state_or_emplace<Monitor>();
}

// Records a new status; true when it differs from the last one.
bool set_status(Monitor& monitor, MonitorStatus next)
{
    if (next == monitor.status) {
        return false;
    }
    monitor.status = std::move(next);
    return true;
}

void send(const AppHandle& app, const MonitorStatus& status)
{
    app.emit(kStatusEvent, to_json(status));
}

void start_thread(const AppHandle& app, const std::shared_ptr<Monitor>& monitor, const std::shared_ptr<Watch>& watch)
{
    // The thread holds neither the application nor the monitor: both outlive it only while the application runs.
    auto body = [weak_app = app.weak(), weak_monitor = std::weak_ptr<Monitor>(monitor), watch] {
        // Blocks for the life of the watch. None means it was stopped, and then whoever stopped it
        // has the status in hand.
        std::optional<std::string> ended = watch->run();
        if (!ended) {
            return;
        }
        log::error_line("Downloads monitor: " + *ended);
        auto monitor = weak_monitor.lock();
        if (!monitor) {
            return;
        }
        MonitorStatus status;
        {
            // apply() starts this thread with the mutex held, so a watch that ends at once waits
            // here until apply() has stored it and the comparison below can match.
            std::lock_guard lock(monitor->mutex);
            // If apply() moved on to folder B just as folder A vanished, A's thread finds B's
            // watch here and must not overwrite B's status.
            if (monitor->watch != watch) {
                return;
            }
            monitor->watch.reset();
            status = monitor->status;
            status.watching = false;
            status.problem = *ended;
            set_status(*monitor, status);
        }
        if (auto app = weak_app.lock()) {
            send(*app, status);
        }
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& error) {
        // Without its thread the pipeline's promise (downloads are filed) cannot be kept; nothing can repair that.
        std::cerr << "Failed to start the Downloads monitor thread: " << error.what() << std::endl;
        std::abort();
    }
}

} // namespace

nlohmann::ordered_json to_json(const MonitorStatus& status)
{
    nlohmann::ordered_json json;
    json["enabled"] = status.enabled;
    json["watching"] = status.watching;
    json["folder"] = status.folder;
    json["problem"] = status.problem ? nlohmann::ordered_json(*status.problem) : nlohmann::ordered_json(nullptr);
    return json;
}

MonitorStatus apply(const AppHandle& app)
{
    auto monitor = monitor_of(app);
    MonitorStatus next;
    bool changed = false;
    {
        std::lock_guard lock(monitor->mutex);
        // Picks the watch that should be in force: the current one, a newly opened one, or null,
        // which also ends a current one. It fills `next` on the way, so an early return leaves the
        // later fields at their defaults.
        auto keep_or_start = [&]() -> std::shared_ptr<Watch> {
            auto config = config::load_config_record(app);
            if (!config) {
                next.problem = "The settings could not be read: " + config.error();
                return nullptr;
            }
            next.enabled = config->monitor_downloads;
            auto folder = downloads_folder(app);
            if (!folder) {
                next.problem = "The Downloads folder is not known: " + folder.error();
                return nullptr;
            }
            next.folder = folder->string();
            // Tested after the folder is recorded, so the status names it even when switched off,
            // and before the library checks, so a missing library is no problem then.
            if (!monitor->armed || !next.enabled) {
                return nullptr;
            }
            if (config->main_directory.empty()) {
                next.problem = "No library folder is set";
                return nullptr;
            }
            const fs::path library(config->main_directory);
            if (fs_utils::is_same_or_inside(*folder, library)) {
                next.problem = "The Downloads folder is inside the library folder; filing from it would go round "
                               "in a loop";
                return nullptr;
            }
            const fs::path intake = library / ".tmp";
            // An unrelated settings change must keep the same watch: opening a new one notes the
            // files already there as staying, so downloads still waiting out their quiet time
            // would not be filed.
            if (monitor->watch && monitor->watch->running() && monitor->watch->folder() == *folder &&
                monitor->watch->intake() == intake) {
                return monitor->watch;
            }
            auto watch = std::make_shared<Watch>(app, *folder, intake, monitor->sent);
            if (auto opened = watch->open(); !opened) {
                next.problem = opened.error();
                return nullptr;
            }
            return watch;
        };
        std::shared_ptr<Watch> watch = keep_or_start();
        // This only signals the old thread and does not wait for it. Waiting here could deadlock,
        // as a watch that ended on its own needs this mutex to report.
        if (monitor->watch && monitor->watch != watch) {
            monitor->watch->stop();
        }
        // A kept watch already has its thread; a second one would run the same loop twice.
        if (watch && watch != monitor->watch) {
            start_thread(app, monitor, watch);
            log::line("Monitoring the Downloads folder: " + watch->folder().string());
        } else if (!watch && monitor->watch) {
            log::line("Stopped monitoring the Downloads folder");
        }
        monitor->watch = watch;
        next.watching = watch != nullptr;
        if (next.problem && next.enabled && monitor->armed) {
            log::error_line("Downloads monitor: " + *next.problem);
        }
        // `next` is passed by value, so it is still whole for the event and the return value.
        changed = set_status(*monitor, next);
    }
    if (changed) {
        send(app, next);
    }
    return next;
}

MonitorStatus start(const AppHandle& app)
{
    {
        // The inner block releases the mutex before apply() locks it again; it is not recursive.
        auto monitor = monitor_of(app);
        std::lock_guard lock(monitor->mutex);
        monitor->armed = true;
    }
    return apply(app);
}

void stop(const AppHandle& app)
{
    auto monitor = monitor_of(app);
    MonitorStatus status;
    bool changed = false;
    {
        std::lock_guard lock(monitor->mutex);
        monitor->armed = false;
        if (monitor->watch) {
            // Dropped under the lock, so a thread ending on its own at this moment finds another
            // pointer and leaves the status alone.
            monitor->watch->stop();
            monitor->watch.reset();
            log::line("Stopped monitoring the Downloads folder");
        }
        // The enabled flag and folder stay as last recorded. A second stop() therefore changes
        // nothing and sends no event.
        status = monitor->status;
        status.watching = false;
        status.problem.reset();
        changed = set_status(*monitor, status);
    }
    if (changed) {
        send(app, status);
    }
}

MonitorStatus status(const AppHandle& app)
{
    auto monitor = monitor_of(app);
    std::lock_guard lock(monitor->mutex);
    // A copy of the last recorded status, made under the lock; the settings are not read again.
    return monitor->status;
}

} // namespace zenfold::downloads
