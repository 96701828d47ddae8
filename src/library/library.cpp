#include "library/library.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "fs_utils/fs_utils.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"

namespace zenfold::library {
namespace {

namespace fs = std::filesystem;

bool stat_path(const fs::path& path, struct stat& info)
{
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

Result<void> refuse_folders_in_library(const AppHandle& app, const std::vector<std::string>& sources)
{
    std::optional<fs::path> library;
    for (const std::string& source : sources) {
        if (!fs_utils::directory_exists(source)) {
            continue;
        }
        if (!library) {
            auto config = config::load_config_record(app);
            if (!config || config->main_directory.empty()) {
                return {};
            }
            library = config->main_directory;
        }
        if (fs_utils::is_same_or_inside(source, *library)) {
            return fail("Cannot file the folder '" + fs_utils::shown_folder_name(source) +
                        "': it is inside the library folder " + library->string() +
                        ", where filed files go, so its files would be filed again and again in a loop");
        }
    }
    return {};
}

Result<std::uint32_t> merge_category(const AppHandle& app, const std::string& source_category,
                                     const std::string& target_category, std::vector<fs_utils::FileMove>& moved)
{
    log::line("Merging category: " + source_category + " " + target_category);
    // Both names must name a folder inside the library: ".." or "a/b" would reach outside it, ".tmp" is the intake.
    for (const std::string* name : {&source_category, &target_category}) {
        if (auto valid = config::validate_category_name(*name); !valid) {
            return fail(valid);
        }
    }

    auto config = config::load_config_record(app);
    if (!config) {
        return fail(config);
    }
    const fs::path library(config->main_directory);
    const fs::path source_dir = library / source_category;
    const fs::path target_dir = library / target_category;

    struct stat source_info
    {};
    struct stat target_info
    {};
    if (!stat_path(source_dir, source_info)) {
        return fail("Source directory does not exist: " + source_dir.string());
    }
    if (!stat_path(target_dir, target_info)) {
        return fail("Target directory does not exist: " + target_dir.string());
    }
    // Moving a folder's files onto themselves would only renumber them; refuse before touching anything.
    if (source_info.st_dev == target_info.st_dev && source_info.st_ino == target_info.st_ino) {
        return fail("Cannot merge a category into itself: " + source_category);
    }
    std::error_code error;
    fs::create_directories(target_dir, error);
    if (error) {
        return fail("Failed to create target category directory: " + os_error(error));
    }

    // Leftovers of interrupted copies go first; a copy that a move is writing right now stays.
    const auto moves = fs_utils::moves(app);
    (void)fs_utils::remove_partial_leftovers(*moves, source_dir);

    fs::directory_iterator listing(source_dir, error);
    if (error) {
        return fail("Failed to read source directory: " + os_error(error));
    }
    log::line("Entries: " + source_dir.string());
    // The listing is read whole before anything moves, so removing entries cannot disturb the reading.
    std::vector<fs::path> entries;
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        entries.push_back(listing->path());
    }
    if (error) {
        return fail("Failed to read directory entry: " + os_error(error));
    }

    std::uint32_t count = 0;
    for (const fs::path& entry : entries) {
        const fs::path name = entry.filename();
        if (name.empty()) {
            return fail("Invalid file path: " + entry.string());
        }
        if (fs_utils::is_partial_name(name.string())) {
            // An interrupted copy (its source was never deleted), swept above unless a move is writing it now.
            continue;
        }
        struct stat info
        {};
        if (!stat_path(entry, info) || !S_ISREG(info.st_mode)) {
            continue;
        }
        const fs_utils::MoveOutcome outcome = fs_utils::move_into_folder(*moves, entry, target_dir);
        if (!outcome.landed()) {
            return fail(fs_utils::move_error_text(*outcome.error, "Failed to copy file " + entry.string() + ": "));
        }
        fs_utils::log_leftover(outcome, entry);
        moved.push_back(fs_utils::FileMove{entry, outcome.path});
        ++count;
    }

    fs::directory_iterator rest(source_dir, error);
    if (error) {
        return fail("Failed to read source directory: " + os_error(error));
    }
    if (rest == fs::directory_iterator()) {
        if (::rmdir(source_dir.c_str()) != 0) {
            return fail("Failed to remove empty source directory: " + os_error(errno));
        }
    }
    // The merged category's description goes to the target when that has none; else it is dropped. The files
    // have moved either way: a configuration that cannot be written is logged, not reported as a failed merge.
    if (auto current = config::load_config_record(app);
        current && config::merge_category_hint(*current, source_category, target_category)) {
        auto path = config::get_config_path(app);
        auto saved = path ? config::save_config_to_file(*current, *path) : Result<void>(fail(path));
        if (!saved) {
            log::error_line("Failed to move the description of the merged category: " + saved.error());
        }
    }
    return count;
}

} // namespace zenfold::library
