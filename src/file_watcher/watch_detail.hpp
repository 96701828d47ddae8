#pragma once

// Internal to the file watcher module.

#include <filesystem>
#include <memory>
#include <utility>

#include "lib/result.hpp"
#include "lib/unique_fd.hpp"

namespace zenfold::file_watcher {
class WatcherState;
}

namespace zenfold::file_watcher::detail {

using zenfold::UniqueFd;

// A file-system watcher on the direct entries of `folder`, or the error text of `watch_directory`. Opened before
// the start-up scan, so that no file can arrive unseen between the scan and the watch.
Result<UniqueFd> open_watch(const std::filesystem::path& folder);

// The watcher thread's loop over a watch from `open_watch`, until the state stops.
Result<void> run_watch(const std::filesystem::path& folder, UniqueFd watch, const std::shared_ptr<WatcherState>& state);

} // namespace zenfold::file_watcher::detail
