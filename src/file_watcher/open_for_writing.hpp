#pragma once

// Internal to the file watcher module.

#include <filesystem>

namespace zenfold::file_watcher::detail {

enum class Writers
{
    None,    // nobody has the file open for writing
    Some,    // some process has it open for writing: its writer is not done
    Unknown, // the file system cannot tell (no lease support, file gone, not our file)
};

// Whether any process has the file open for writing, told by the kernel's refusal of a read lease.
Writers open_for_writing(const std::filesystem::path& path);

} // namespace zenfold::file_watcher::detail
