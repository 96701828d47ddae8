#pragma once

// Small files kept whole in the application data folder (the filing journal, the learnt rules): read at once,
// replaced at once.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold {

// The application data folder, created when missing, joined with `name`. Fails with the handle's error, or with
// the os_error text of the creation.
Result<std::filesystem::path> app_data_file(const AppHandle& app, std::string_view name);

// The file's bytes, read into a string of its size; a file that grows meanwhile is read to its end all the same.
// Fails with an os_error text; `missing`, when given, tells a file that does not exist from one that cannot be
// read.
Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing = nullptr);

// Replaces the file as a whole: `text` is written to a new file beside it (permission bits `mode`), synced, and
// renamed over it, so a crash leaves the old file or the new one, never a part. Fails with an os_error text and
// leaves nothing behind.
Result<void> replace_whole_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

} // namespace zenfold
