#include "fs_utils/fs_utils.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs_utils/detail.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"
#include "lib/utf8.hpp"

namespace zenfold::fs_utils {

namespace fs = std::filesystem;

namespace detail {

bool stat_path(const fs::path& path, struct stat& info)
{
    return ::stat(path.c_str(), &info) == 0;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace detail

namespace {

using detail::same_file;
using detail::stat_path;

// A batch of copies across file systems is made durable and its sources deleted once it holds this many files or
// bytes: few flushes for many small files, and few files in two places should the process end half way.
constexpr std::size_t kCopiesPerBatch = 256;
constexpr std::uint64_t kBytesPerBatch = std::uint64_t{256} << 20;

enum class Renamed
{
    Done,       // the file is in `folder`, or a failure after it got there is in the outcome
    CopyNeeded, // the rename cannot move this file (another file system, a folder that refuses it)
};

// Renames `source` onto `folder/name`, or the next free numbered name, never replacing a file; the folder is then
// flushed in the background. File systems without the no-replace rename get a hard link and the removal of the source,
// which fail on a taken name just as atomically.
Renamed rename_into(Moves& moves, const fs::path& source, const fs::path& folder, const std::string& name,
                    MoveOutcome& outcome)
{
    for (unsigned number = 0; number < detail::kMaxNumberedNames; ++number) {
        const fs::path candidate = folder / detail::numbered_name(name, number);
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            outcome.path = candidate;
            moves.state().syncer.request(folder);
            return Renamed::Done;
        }
        int code = errno;
        if (code == EINVAL || code == ENOSYS) {
            if (::link(source.c_str(), candidate.c_str()) == 0) {
                outcome.path = candidate;
                if (const int synced = detail::sync_folder(folder); synced != 0) {
                    outcome.error = MoveError{MoveStep::Remove, os_error(synced)};
                    return Renamed::Done;
                }
                if (::unlink(source.c_str()) != 0) {
                    outcome.error = MoveError{MoveStep::Remove, os_error(errno)};
                }
                return Renamed::Done;
            }
            code = errno;
        }
        if (code != EEXIST) {
            // EXDEV above all; a folder that refuses the rename (permissions, an append-only folder) gets the
            // copy too, whose own steps then say what failed, as they always did.
            return Renamed::CopyNeeded;
        }
    }
    return Renamed::CopyNeeded;
}

// The move under one rule for every caller: a rename where source and folder share a file system (instant, the
// same file), a durable copy where they do not. Symbolic links and other non-regular sources take the copy,
// which files the content a link points to and refuses the rest.
MoveOutcome move_as(Moves& moves, const fs::path& source, const fs::path& folder, const std::string& name)
{
    struct stat info
    {};
    if (::lstat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        MoveOutcome outcome;
        if (rename_into(moves, source, folder, name, outcome) == Renamed::Done) {
            return outcome;
        }
    }
    return detail::copy_into(moves, source, folder, name);
}

// True when `source` lies directly in the folder described by `folder_info` (the same folder, however it is spelt).
bool lies_in(const fs::path& source, const struct stat& folder_info)
{
    const fs::path parent = source.has_parent_path() ? source.parent_path() : fs::path(".");
    struct stat parent_info
    {};
    return stat_path(parent, parent_info) && same_file(parent_info, folder_info);
}

} // namespace

Moves::Moves() : state_(std::make_unique<detail::MovesState>()) {}

Moves::~Moves() = default;

std::shared_ptr<Moves> moves(const AppHandle& app)
{
    return app.state_or_emplace<Moves>();
}

std::string move_error_text(const MoveError& error, std::string_view copy_failed, std::string_view file)
{
    if (error.step == MoveStep::Copy) {
        return std::string(copy_failed) + error.error;
    }
    std::string text = "Failed to remove original file";
    if (!file.empty()) {
        text += " ";
        text += file;
    }
    return text + ": " + error.error;
}

void log_leftover(const MoveOutcome& moved, const fs::path& source)
{
    if (moved.error && moved.error->step == MoveStep::Remove) {
        log::error_line(move_error_text(*moved.error, "", source.string()));
    }
}

MoveOutcome move_into_folder(Moves& moves, const fs::path& source, const fs::path& folder)
{
    const fs::path name = source.filename();
    if (name.empty() || name == "." || name == "..") {
        return MoveOutcome{{}, MoveError{MoveStep::Copy, "the path names no file: " + source.string()}};
    }
    struct stat folder_info
    {};
    if (stat_path(folder, folder_info) && lies_in(source, folder_info)) {
        return MoveOutcome{source, std::nullopt};
    }
    return move_as(moves, source, folder, name.string());
}

MoveOutcome move_into_folder_as(Moves& moves, const fs::path& source, const fs::path& folder, const std::string& name)
{
    const fs::path as(name);
    if (name.empty() || as != as.filename() || name == "." || name == "..") {
        return MoveOutcome{{}, MoveError{MoveStep::Copy, "not a file name: " + name}};
    }
    struct stat folder_info
    {};
    if (stat_path(folder, folder_info) && lies_in(source, folder_info) && source.filename() == as) {
        return MoveOutcome{source, std::nullopt};
    }
    return move_as(moves, source, folder, name);
}

bool directory_exists(const std::string& path)
{
    struct stat info
    {};
    return stat_path(path, info) && S_ISDIR(info.st_mode);
}

Result<void> create_directory(const std::string& path)
{
    struct stat info
    {};
    if (!stat_path(path, info)) {
        std::error_code error;
        fs::create_directories(path, error);
        if (error) {
            return fail("Failed to create directory: " + os_error(error));
        }
        return {};
    }
    if (S_ISDIR(info.st_mode)) {
        return {};
    }
    return fail("Path exists but is not a directory: " + path);
}

Result<std::string> get_app_data_dir(const AppHandle& app)
{
    auto dir = app.app_data_dir();
    if (!dir) {
        return fail("Failed to get app data directory: ", dir);
    }
    std::error_code error;
    fs::create_directories(*dir, error);
    if (error) {
        return fail("Failed to create app data directory: " + os_error(error));
    }
    std::string text = dir->string();
    if (!utf8::valid_utf8(text)) {
        return fail("Failed to convert path to string");
    }
    return text;
}

Result<void> move_file(Moves& moves, const std::string& source, const std::string& destination)
{
    struct stat source_info
    {};
    if (!stat_path(source, source_info)) {
        return fail("Source file does not exist: " + source);
    }
    const fs::path target(destination);
    if (target.has_parent_path()) {
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        if (error) {
            return fail("Failed to create destination directory: " + os_error(error));
        }
    }

    // The source itself (or a link to it) at the destination: the file is where it should be.
    struct stat target_info
    {};
    const bool target_exists = stat_path(target, target_info);
    if (target_exists && same_file(source_info, target_info)) {
        return {};
    }
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == ".." || (target_exists && S_ISDIR(target_info.st_mode))) {
        return fail("Failed to copy file: " + os_error(EISDIR));
    }

    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const MoveOutcome outcome = move_as(moves, source, folder, name.string());
    if (outcome.ok()) {
        return {};
    }
    return fail(move_error_text(*outcome.error, "Failed to copy file: "));
}

bool is_same_or_inside(const fs::path& path, const fs::path& folder)
{
    std::error_code error;
    const fs::path resolved_path = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error) {
        return false;
    }
    const fs::path resolved_folder = fs::weakly_canonical(fs::absolute(folder, error), error);
    if (error) {
        return false;
    }
    const auto folder_end =
        std::mismatch(resolved_folder.begin(), resolved_folder.end(), resolved_path.begin(), resolved_path.end()).first;
    // A trailing separator leaves an empty last component on the folder's side.
    return folder_end == resolved_folder.end() ||
           (std::next(folder_end) == resolved_folder.end() && folder_end->empty());
}

std::string shown_folder_name(const std::string& source)
{
    const fs::path folder(source);
    std::string shown = (folder.filename().empty() ? folder.parent_path().filename() : folder.filename()).string();
    if (shown.empty() || shown == "." || shown == "..") {
        return source;
    }
    return shown;
}

Result<DropPlan> plan_moves(const std::vector<std::string>& sources, const std::string& destination_dir)
{
    DropPlan plan;
    plan.files.reserve(sources.size());
    for (const std::string& source : sources) {
        struct stat info
        {};
        if (!stat_path(source, info) || !S_ISDIR(info.st_mode)) {
            plan.files.push_back(source);
            continue;
        }
        const fs::path folder(source);
        const std::string shown = shown_folder_name(source);
        if (is_same_or_inside(destination_dir, folder)) {
            std::string refusal = "Cannot file the folder '" + shown + "': the files are filed into ";
            refusal += destination_dir;
            refusal += ", which is inside it, so they would go round in a loop";
            return fail(std::move(refusal));
        }
        std::vector<std::string> found;
        std::error_code error;
        // The entry looked at last: when descending into it fails, it is the folder that cannot be read.
        fs::path where = folder;
        for (fs::recursive_directory_iterator walk(folder, error), end; !error && walk != end; walk.increment(error)) {
            const fs::directory_entry& entry = *walk;
            where = entry.path();
            if (entry.path().filename().native().starts_with('.')) {
                walk.disable_recursion_pending();
                continue;
            }
            // Links are neither followed nor filed: what they point to is somewhere else.
            std::error_code status_error;
            if (fs::is_regular_file(entry.symlink_status(status_error))) {
                found.push_back(entry.path().string());
            }
        }
        if (error) {
            return fail("Cannot file the folder '" + shown + "': " + where.string() +
                        " cannot be read: " + os_error(error));
        }
        std::sort(found.begin(), found.end());
        plan.files.insert(plan.files.end(), std::make_move_iterator(found.begin()),
                          std::make_move_iterator(found.end()));
        plan.folders.push_back(folder);
    }
    return plan;
}

void remove_empty_folders(const fs::path& folder)
{
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::recursive_directory_iterator walk(folder, error), end; !error && walk != end; walk.increment(error)) {
        if (walk->is_directory(error) && !walk->is_symlink(error)) {
            folders.push_back(walk->path());
        }
        error.clear();
    }
    // Deeper folders have longer paths than the folders that hold them.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
    folders.push_back(folder);
    for (const fs::path& path : folders) {
        // rmdir removes only an empty folder, so whatever is left in one keeps it.
        ::rmdir(path.c_str());
    }
}

Result<std::vector<std::string>> move_files(Moves& moves, const std::vector<std::string>& dropped,
                                            const std::string& destination_dir)
{
    auto plan = plan_moves(dropped, destination_dir);
    if (!plan) {
        return fail(plan);
    }
    const std::vector<std::string>& sources = plan->files;

    std::error_code error;
    fs::create_directories(destination_dir, error);
    if (error) {
        return fail("Failed to create destination directory: " + os_error(error));
    }

    struct stat folder_info
    {};
    if (!stat_path(destination_dir, folder_info)) {
        return fail("Failed to create destination directory: " + os_error(errno));
    }

    // Copies across file systems are settled in batches, as cp + sync + rm would: copied and published, flushed
    // together (one journal commit instead of one per file), and only then are their sources deleted.
    struct Pending
    {
        const std::string* source;
        fs::path copy;
    };
    std::vector<Pending> pending;
    std::uint64_t pending_bytes = 0;
    auto settle = [&]() -> Result<void> {
        if (pending.empty()) {
            return {};
        }
        std::vector<fs::path> copies;
        for (const auto& file : pending) {
            copies.push_back(file.copy);
        }
        if (const int synced = detail::make_durable(copies, destination_dir); synced != 0) {
            return fail("Failed to remove original file " + *pending.front().source + ": " + os_error(synced));
        }
        detail::crash_point("before-unlink");
        for (const auto& file : pending) {
            if (::unlink(file.source->c_str()) != 0) {
                return fail("Failed to remove original file " + *file.source + ": " + os_error(errno));
            }
        }
        pending.clear();
        pending_bytes = 0;
        return {};
    };

    std::vector<std::string> moved;
    moved.reserve(sources.size());
    // A drop comes from one folder or a few: whether a source's folder is the destination is asked once per folder.
    std::string last_parent;
    bool last_parent_is_destination = false;
    for (const std::string& source : sources) {
        struct stat info
        {};
        if (::lstat(source.c_str(), &info) != 0) {
            continue;
        }
        // A regular file is renamed where it can be; a symbolic link is followed (its target's content is filed).
        const bool plain_file = S_ISREG(info.st_mode);
        if (S_ISLNK(info.st_mode) && !stat_path(source, info)) {
            continue;
        }
        const fs::path source_path(source);
        const fs::path name = source_path.filename();
        if (name.empty() || name == "." || name == "..") {
            return fail("Invalid source path: " + source);
        }
        if (!utf8::valid_utf8(destination_dir) || !utf8::valid_utf8(name.native())) {
            return fail("Failed to convert destination path to string");
        }
        const std::string parent = source_path.has_parent_path() ? source_path.parent_path().native() : ".";
        if (parent != last_parent) {
            last_parent = parent;
            struct stat parent_info
            {};
            last_parent_is_destination = stat_path(parent, parent_info) && same_file(parent_info, folder_info);
        }
        if (last_parent_is_destination) {
            moved.push_back(source);
            continue;
        }
        MoveOutcome outcome;
        bool renamed = false;
        if (plain_file) {
            renamed = rename_into(moves, source, destination_dir, name.string(), outcome) == Renamed::Done;
        }
        if (!renamed) {
            outcome = detail::copy_and_publish(moves, source, destination_dir, name.string());
        }
        if (!outcome.ok()) {
            // What was copied before the failure is settled first, so its sources go as they would have.
            if (auto settled = settle(); !settled) {
                return fail(settled);
            }
            return fail(move_error_text(*outcome.error, "Failed to copy file " + source + ": ", source));
        }
        moved.push_back(outcome.path.string());
        if (!renamed) {
            pending.push_back(Pending{&source, outcome.path});
            pending_bytes += static_cast<std::uint64_t>(info.st_size);
            if (pending.size() >= kCopiesPerBatch || pending_bytes >= kBytesPerBatch) {
                if (auto settled = settle(); !settled) {
                    return fail(settled);
                }
            }
        }
    }
    if (auto settled = settle(); !settled) {
        return fail(settled);
    }
    for (const fs::path& folder : plan->folders) {
        remove_empty_folders(folder);
    }
    return moved;
}

} // namespace zenfold::fs_utils
