#pragma once

// Small files kept whole (the configuration, the filing journal, the learnt rules): read at once, replaced at once.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold {

// The application data folder, created when missing, joined with `name`. Fails with the handle's error, or with
// the os_error text of the creation.
Result<std::filesystem::path> app_data_file(const AppHandle& app, std::string_view name);

// Where reading or writing a whole file failed: opening (or creating the new file), or what came after.
enum class FileStep
{
    Open,
    Read,
    Write,
};

// The file's bytes, read into a string of its size; a file that grows meanwhile is read to its end all the same.
// Fails with an os_error text; `missing`, when given, tells a file that does not exist from one that cannot be
// read, and `failed_at` tells a file that could not be opened from one that could not be read.
Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing = nullptr,
                                    FileStep* failed_at = nullptr);

// A file of a folder anyone may write into (or that a hand may have changed), read only when it is a small regular
// file: opened without following a link at its last component and without blocking (a named pipe or a device is
// refused, never waited on), checked with fstat, and refused when it holds more than `max_bytes`, before or while it
// is read. Fails with words that say which of those it was ("not a regular file", "larger than N bytes") or an
// os_error text; `missing`, when given, tells a file that does not exist.
Result<std::string> read_bounded_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                              bool* missing = nullptr);

// What to do when the file exists already.
enum class Existing
{
    Replace,
    Keep,
};

// Writes the file as a whole: `text` goes to a new file beside it (permission bits `mode`, masked), synced, and
// renamed over it, so a reader sees the old file or the new one and a crash leaves no part. With Existing::Keep an
// existing file is left as it is and the result is false. Fails with an os_error text and leaves nothing behind;
// `failed_at`, when given, tells a new file that could not be created (Open) from one that could not be written
// or renamed (Write).
Result<bool> write_whole_file(const std::filesystem::path& path, std::string_view text, mode_t mode,
                              Existing existing = Existing::Replace, FileStep* failed_at = nullptr);

// write_whole_file that always replaces.
Result<void> replace_whole_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

// The application's own files in its data folder (the filing journal, the learnt rules) are the user's alone.
inline constexpr mode_t kOwnFileMode = 0600;

// The text of one of the application's own files, or none when it does not exist yet.
Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path);

// Replaces one of the application's own files as a whole (kOwnFileMode).
Result<void> replace_own_file(const std::filesystem::path& path, std::string_view text);

// Renames one of the application's own files whose content cannot be used out of the way, kept for whoever wants to
// look at it: "{name}.corrupt-{YYYY-MM-DD}" (the local date), or with " (1)", " (2)", ... when that name is taken.
// The new path, or an os_error text.
Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& path);

} // namespace zenfold
