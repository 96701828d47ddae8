#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::downloads {

// The Downloads monitor: with "monitorDownloads" on, each file that arrives in the user's Downloads folder and is
// finished (see below) is moved into the intake folder, where the intake watcher files it like a dropped file; its
// journal origin is its path in Downloads, so an undo puts it back there.
//
// Finished means: a visible name that no browser or download tool uses while writing (is_in_progress_name), a
// regular file (not a folder, not a symbolic link), unchanged in size and modification time for kQuietTime, open
// for writing by none of the processes this user can see, and no download in progress beside it under its name
// with such an ending (Firefox keeps an empty placeholder under the final name meanwhile). Size and modification time
// are checked once more right before the move. Files that were in the folder when the monitor started stay there, and
// so does a file that an undo (or the user) put back after the monitor filed it.
//
// The monitor runs while the filing pipeline runs (start ... stop) and the saved configuration asks for it; every
// save of the configuration calls apply, so switching it on or off takes effect at once.

inline constexpr std::chrono::seconds kQuietTime{5};
// Sent to every page whenever the monitor's status changes; the payload is to_json(MonitorStatus).
inline constexpr const char* kStatusEvent = "downloads-monitor";

struct MonitorStatus
{
    bool enabled = false;  // the configuration's "monitorDownloads"
    bool watching = false; // a watch on the folder is running
    std::string folder;    // the Downloads folder, as resolved when last applied ("" before that)
    // Why the folder is not watched although the switch is on, in one line for the pages; none otherwise.
    std::optional<std::string> problem;

    bool operator==(const MonitorStatus&) const = default;
};

// {"enabled":..,"watching":..,"folder":"..","problem":".." or null}, keys in this order.
nlohmann::ordered_json to_json(const MonitorStatus& status);

// The user's Downloads folder as `xdg-user-dir DOWNLOAD` names it: XDG_DOWNLOAD_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else ~/Downloads. A value that is the home folder itself
// (the way to switch the entry off) also falls back to ~/Downloads. Read afresh on every call.
Result<std::filesystem::path> downloads_folder(const AppHandle& app);

// True for names that browsers and download tools give files they are still writing: ending in ".part",
// ".crdownload", ".download", ".tmp", ".partial" or ".!qB" (any letter case).
bool is_in_progress_name(std::string_view name);

// Arms the monitor for the running pipeline and applies the configuration.
MonitorStatus start(const AppHandle& app);

// Re-reads the configuration and the Downloads folder, and starts, restarts (another folder) or stops the watch to
// match; does nothing but report while the pipeline is not running. Emits kStatusEvent when the status changes.
MonitorStatus apply(const AppHandle& app);

// Stops the watch at once and disarms the monitor: no move starts after this returns (a move already under way,
// one file, completes). Harmless when nothing runs.
void stop(const AppHandle& app);

MonitorStatus status(const AppHandle& app);

} // namespace zenfold::downloads
