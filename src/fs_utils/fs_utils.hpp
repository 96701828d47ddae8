#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::fs_utils {

namespace detail {
struct MovesState;
}

// What the moves of one process share: the partial copies being written right now (a sweep of a crash's
// leftovers must never take one) and the folders whose renames are still to be flushed, by a thread of its own
// that flushes once more before it ends with the object. The app has one, reached with moves(app); a program
// without an app (a tool, a test) makes its own.
class Moves
{
public:
    Moves();
    ~Moves();
    Moves(const Moves&) = delete;
    Moves& operator=(const Moves&) = delete;

    detail::MovesState& state() const { return *state_; }

private:
    std::unique_ptr<detail::MovesState> state_;
};

// The app's moves, made on first use.
std::shared_ptr<Moves> moves(const AppHandle& app);

// Name prefix of a copy that is still being written. Such a file is never a user's document: it becomes one only
// when it is renamed onto its final name, and a leftover (of a crash) is removed wherever it is found, because its
// source still exists. Watchers skip these names.
inline constexpr std::string_view kPartialPrefix = ".zenfold-part-";

// True when `file_name` (a last path component) is an unpublished copy.
bool is_partial_name(std::string_view file_name);

// Where a move stopped. Copy: nothing new exists at the destination and the source is untouched. Remove: the copy is
// published at `MoveOutcome::path` and the source is still in place too.
enum class MoveStep
{
    Copy,
    Remove,
};

struct MoveError
{
    MoveStep step;
    std::string error; // the system's description, e.g. "Permission denied (os error 13)"
};

// The words for a move that stopped at `error`: `copy_failed` and the error when the copy failed; when the source
// could not be removed, "Failed to remove original file: {error}", or "Failed to remove original file {file}: {error}"
// with `file` given.
std::string move_error_text(const MoveError& error, std::string_view copy_failed, std::string_view file = {});

struct MoveOutcome
{
    // The file's final path: on success, and also when only the removal of the source failed.
    std::filesystem::path path;
    std::optional<MoveError> error;

    bool ok() const { return !error.has_value(); }
    // The file is at `path`: the move succeeded, or only the removal of the source failed. Every caller treats such
    // a move as done (it records the new path) and reports the source left behind with log_leftover.
    bool landed() const { return !error || error->step == MoveStep::Remove; }
};

// A move that landed is done even when its source could not be removed: the original left behind at `source` is
// reported in the log as move_error_text words it. Nothing for a move without an error.
void log_leftover(const MoveOutcome& moved, const std::filesystem::path& source);

// One file that a move put somewhere else, for the records that must follow it.
struct FileMove
{
    std::filesystem::path from;
    std::filesystem::path to;
};

// Moves `source` into `folder` under its own file name, or the first free `name (1).ext`, `name (2).ext`, ... when
// that name is taken; never overwrites. On one file system the file is renamed (no-replace) and the folder
// flushed. Across file systems a copy (content, permission bits and modification time) is written to a hidden
// partial file in `folder`, flushed, published with an atomic no-replace rename, the folder flushed, and only then
// is the source deleted. The folder must exist. A source that already lies in `folder` is left as it is and its
// path returned.
MoveOutcome move_into_folder(Moves& moves, const std::filesystem::path& source, const std::filesystem::path& folder);

// The same move under `name` (a plain file name) instead of the source's own name, e.g. to give a file back the
// name it had before.
MoveOutcome move_into_folder_as(Moves& moves, const std::filesystem::path& source, const std::filesystem::path& folder,
                                const std::string& name);

// Removes the partial files left in `folder` by an interrupted move (never one that a move of this process is
// writing right now); returns how many were removed.
Result<std::size_t> remove_partial_leftovers(Moves& moves, const std::filesystem::path& folder);

// The operations behind the commands of the same names. Paths are used as passed.

// True when `path` exists and is a folder (symbolic links followed); false on any failure.
bool directory_exists(const std::string& path);

// Creates the folder and its missing parents; an existing folder is fine, anything else at the path is an error.
Result<void> create_directory(const std::string& path);

// The application data directory, created if missing, as text.
Result<std::string> get_app_data_dir(const AppHandle& app);

// Moves one file to the full path `destination` (its folder is created first). A taken name gets the next free
// numbered name in the same folder; a destination that is the source itself leaves the file untouched.
Result<void> move_file(Moves& moves, const std::string& source, const std::string& destination);

// True when `path` is `folder` or lies somewhere below it, both resolved (symbolic links, "." and "..") as far as
// they exist.
bool is_same_or_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// What a move of dropped `sources` moves: a file as passed, and for a folder (or a link to one) every regular file
// below it, sorted by path. Inside a folder, entries whose name starts with "." (hidden files and folders, partial
// copies among them), symbolic links and special files are left out and stay where they are.
struct DropPlan
{
    std::vector<std::string> files;
    // The folders among the sources, to tidy (remove_empty_folders) once their files have moved.
    std::vector<std::filesystem::path> folders;
};

// Refuses, before anything moves, a folder that is `destination_dir` or holds it (its files would be moved into
// itself, round and round) and a folder with a sub-folder that cannot be read, naming it.
Result<DropPlan> plan_moves(const std::vector<std::string>& sources, const std::string& destination_dir);

// A dropped folder's name as the user knows it ("Scans" of "/home/ada/Scans/"), else the path as passed ("/").
std::string shown_folder_name(const std::string& source);

// Removes `folder` and the folders below it that are empty, deepest first. A folder with anything at all left in it
// (a hidden file, a link) stays; symbolic links are never followed.
void remove_empty_folders(const std::filesystem::path& folder);

// Moves the files into `destination_dir` (created first) and returns their new paths in order. A folder among the
// sources moves the files that plan_moves lists for it, and its emptied folders are removed once the whole batch
// has moved. Sources that do not exist are skipped; a source already in `destination_dir` stays and its path is
// returned unchanged; the first failure stops the batch, keeping what was moved before it.
Result<std::vector<std::string>> move_files(Moves& moves, const std::vector<std::string>& sources,
                                            const std::string& destination_dir);

} // namespace zenfold::fs_utils
