#pragma once

// The module's shared services and small helpers, inside the module.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "categorizer/in_progress.hpp"
#include "categorizer/model_queue.hpp"
#include "lib/app_handle.hpp"

namespace zenfold::categorizer::detail {

// The queue for the model, as wide as the built-in server has slots, so every file with the model has a slot and
// a context of its own.
std::shared_ptr<ModelQueue> queue_of(const AppHandle& app);

// The files-in-progress list.
std::shared_ptr<InProgress> tracker_of(const AppHandle& app);

// A file's key in the list: its identity on disk (device, inode and, where the file system keeps it, the time the
// inode was made, so a number used again for a newer file is another key). None when the file cannot be reached.
std::optional<std::string> file_key(const std::filesystem::path& intake_path);

} // namespace zenfold::categorizer::detail
