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

enum class Writers
{
    None,    // nobody has the file open for writing
    Some,    // some process has it open for writing: its writer is not done
    Unknown, // the file system cannot tell (no lease support, file gone, not our file)
};

// Whether any process has the file open for writing, told by the kernel's refusal of a read lease.
Writers open_for_writing(const std::filesystem::path& path);

} // namespace zenfold::file_watcher::detail
