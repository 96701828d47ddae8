#pragma once

// Internal to the Downloads monitor.

#include <array>
#include <set>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace zenfold::downloads::detail {

// What browsers and download tools append to a file's name while they write it, as they write it (is_in_progress_name
// compares in any letter case).
inline constexpr std::array<std::string_view, 6> kInProgressSuffixes = {".part", ".crdownload", ".download",
                                                                        ".tmp",  ".partial",    ".!qB"};

// A file by its identity on disk.
using FileKey = std::pair<dev_t, ino_t>;

// Those of `files` that some process has open for writing (write-only or read-write), found through /proc/*/fd and
// /proc/*/fdinfo of every process whose descriptors this process may read: the user's own processes (all of them
// for root). Not seen: processes of other users, and writers on other machines of a network file system.
std::set<FileKey> open_for_writing(const std::set<FileKey>& files);

} // namespace zenfold::downloads::detail
