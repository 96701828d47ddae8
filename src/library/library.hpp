#pragma once

// The library folder of the configuration as a whole: its category folders, merged, and the folders that may not be
// filed into it.

#include <cstdint>
#include <string>
#include <vector>

#include "fs_utils/fs_utils.hpp"
#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::library {

// Refuses a folder among `sources` that is the library folder of the configuration or lies inside it (a category's
// folder, the intake folder): its files would be filed back into the library they came from, round and round.
// Files, and any source while no library folder is set, pass.
Result<void> refuse_folders_in_library(const AppHandle& app, const std::vector<std::string>& sources);

// Moves the files (not sub-folders) of category folder `source_category` into `target_category`'s folder, both
// inside the library folder of the configuration, and removes the source folder when it ends up empty. Returns the
// number of files moved. A merge of a category into itself is refused. The source's description goes to the target
// when that has none. Each file that reached the target folder is added to `moved`, also when the merge stops at a
// later file, so the caller can make the records of those files follow them; a file whose copy landed but whose
// original could not be removed counts as moved, and the original left behind is logged.
Result<std::uint32_t> merge_category(const AppHandle& app, const std::string& source_category,
                                     const std::string& target_category, std::vector<fs_utils::FileMove>& moved);

} // namespace zenfold::library
