#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fs_utils/fs_utils.hpp"
#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::journal {

// The filing journal: one line of JSON per filing in `journal.jsonl` of the application data folder, readable by
// its owner only. A line is appended with a single write to a file opened for appending, so a crash leaves at most
// a torn last line, which readers skip. An undo appends the record again with `undone` true and the file's new
// path; the last line of an id is the record's state. Past `kMaxJournalBytes` the oldest half of the lines is
// dropped (rewritten through a temporary file and a rename).
//
// A record, as list_filings answers and as the "file-filed" event carries it, has exactly these keys in this order:
// id (text), time (seconds since the epoch), origin (the path the file was dropped from, or null), path (where the
// file is now), category, decided_by ("model" or "rules"), reason (why the rules decided, or null), summary (the
// model's, or null), size (bytes), undone (boolean), corrected_from (the category the categoriser chose, when the
// user has since moved the file to another one with correct_filing; else null), original_name (the name the file
// came with: its origin's name, else its name in the intake folder; null in lines written before names were kept),
// named_by ("model", "rules" or "user" when the filing gave the file a new name; null when it kept its own).

inline constexpr const char* kJournalFileName = "journal.jsonl";
inline constexpr const char* kFileFiledEvent = "file-filed";
inline constexpr std::uint64_t kMaxJournalBytes = 10ULL * 1024 * 1024;

enum class DecidedBy
{
    Model,
    Rules,
};

// Who gave a filed file its new name.
enum class NamedBy
{
    Model,
    Rules,
    User,
};

// What the categoriser knows once a file has reached its category folder.
// A regular file's size and modification time, to tell whether it changed since it was last looked at.
struct FileStamp
{
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file; none for anything else or a file that cannot be reached.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

struct Filing
{
    std::optional<std::string> origin;
    std::filesystem::path path;
    std::string category;
    DecidedBy decided_by = DecidedBy::Rules;
    std::optional<std::string> reason;
    std::optional<std::string> summary;
    // The category the categoriser chose, when the user chose another before the file was filed.
    std::optional<std::string> corrected_from = std::nullopt;
    std::optional<std::string> original_name = std::nullopt;
    // None when the file kept its own name.
    std::optional<NamedBy> named_by = std::nullopt;
};

// Appends the record of a filing and sends it to the pages as "file-filed". The file's size and modification time
// are read from `filing.path`. A journal that cannot be written does not undo the filing, but it is not reported as
// done either: the failure is logged, "file-filed" carries the record with `id` null and an `error` (there is no
// record to undo or move), and the error names where the file was filed.
Result<nlohmann::ordered_json> record_filing(const AppHandle& app, const Filing& filing);

// The records, newest filing first, skipping `offset` and returning at most `limit`. A missing journal is an empty
// list; unreadable lines are skipped (and logged once per process).
Result<nlohmann::ordered_json> list_filings(const AppHandle& app, std::size_t limit, std::size_t offset);

// Moves a filed file back to the folder it was dropped from (the library folder when that folder is gone or the
// record has no origin), under its original name, never over another file: a taken name gets " (1)", " (2)", ...
// Refuses, moving nothing, an unknown id, a record already undone or being undone, and a file no longer at its path or
// changed since (size or modification time). Returns the record as it reads now (undone, with the new path).
Result<nlohmann::ordered_json> undo_filing(const AppHandle& app, const std::string& id);

// Moves a filed file into the folder of `category` (one of the configured categories), never over another file,
// and appends the record with the new path and category. `corrected_from` becomes the category the categoriser
// chose, and null again when the file is moved back to it; `decided_by` stays as it was. Refuses, moving
// nothing, like undo_filing: an unknown id, a record undone or being moved or undone, a file no longer at its
// path or changed since, a category that is not configured, and the category the file is already in. Returns the
// record as it reads now.
Result<nlohmann::ordered_json> correct_filing(const AppHandle& app, const std::string& id, const std::string& category);

// Moves a filed file to the desktop's trash (GIO's, the freedesktop.org trash: nothing is deleted outright) and
// appends the record with `trashed` true. Refuses, moving nothing, as undo_filing does: an unknown id, a record
// undone, trashed or being moved, and a file no longer at its path or changed since; "Cannot move to the Trash:
// {error}" when the trash takes no file there. Returns the record as it reads now.
Result<nlohmann::ordered_json> trash_filing(const AppHandle& app, const std::string& id);

// Makes the records follow files that something else moved inside the library (a category merge): each record that
// stands (neither undone nor trashed) whose path is one of the moves' `from` is appended with the move's `to` and
// `category`, so undo, "Move to...", Trash and the duplicate check find its file. Returns how many records changed.
// Fails when the journal cannot be read or written; the error says which file moved where.
Result<std::size_t> follow_moved_files(const AppHandle& app, const std::vector<fs_utils::FileMove>& moved,
                                       const std::string& category);

// A filing the user corrected, as the categoriser learns from it.
struct Correction
{
    std::string file_name;
    std::string summary; // the model's, or empty
    std::string category;
    std::string corrected_from;
};

// The filings that stand corrected, the most recently corrected first, at most `limit`. A missing journal has
// none.
Result<std::vector<Correction>> recent_corrections(const AppHandle& app, std::size_t limit);

// A name the user gave a file instead of the one proposed: the name it came with, the user's, and the model's
// summary of it (may be empty).
struct NameEdit
{
    std::string original_name;
    std::string name;
    std::string summary;
};

// The filings the user named, the most recent first, at most `limit`; undone ones are left out. A missing journal
// has none.
Result<std::vector<NameEdit>> recent_name_edits(const AppHandle& app, std::size_t limit);

// move_files (the command's operation) that also remembers, for each file it puts in `destination_dir`, the path
// it came from, so that the filing of a dropped file can name its origin (for a file of a dropped folder, its own
// path in that folder). Same results and errors as fs_utils::move_files.
Result<std::vector<std::string>> move_files_remembering_origins(const AppHandle& app,
                                                                const std::vector<std::string>& sources,
                                                                const std::string& destination_dir);

// Where a file in the intake folder was dropped from, as found by find_origin.
struct Origin
{
    // The path it was moved from by move_files_remembering_origins; none for a file that arrived by other means.
    std::optional<std::string> path;
    // The file's identity on disk when it was looked up (both 0 when it had none), which outlives its intake path.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The origin of the file now at `intake_path`. It stays remembered until forget_origin, so a filing whose move
// fails leaves it for the next attempt. Waits (blocking, up to 30 s) while such a move is still being recorded, so a
// file picked up the instant it appears still finds its origin: call it off the task runtime, while the file is
// still at `intake_path`.
Origin find_origin(const AppHandle& app, const std::filesystem::path& intake_path);

// Forgets an origin found by find_origin, once its file has been filed.
void forget_origin(const AppHandle& app, const Origin& origin);

// The content index: the size and SHA-256 of each filed file whose record stands, built from the journal on first
// use and kept up to date by every filing, undo and correction, so a check reads no other file of the library. The
// digests are kept in `contents.json` of the application data folder; a missing or unreadable one is rebuilt from
// the journal and the library (files whose size or modification time changed are hashed again).
inline constexpr const char* kContentIndexFileName = "contents.json";

// A filed file with the same bytes as another.
struct SameContent
{
    std::string id; // its record
    std::filesystem::path path;
    std::string category;
};

// A filed file (other than `file` itself) with the same bytes as `file`, or none. Compares sizes first and hashes
// only when a filed file has the same size. Fails only when `file` cannot be read. Reads files: call it off the
// task runtime. When it had to hash `file`, its digest (as content_digest gives it) goes to `file_sha256`, so a
// caller that needs it too does not read the file again.
Result<std::optional<SameContent>> find_same_content(const AppHandle& app, const std::filesystem::path& file,
                                                     std::string* file_sha256 = nullptr);

// The SHA-256 of the file's bytes in lower-case hexadecimal, as the content index compares them, so files that are
// not filed yet (waiting for review) are compared the same way. Reads the whole file: call it off the task runtime.
Result<std::string> content_digest(const std::filesystem::path& file);

} // namespace zenfold::journal
