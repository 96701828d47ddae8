#pragma once

// The journal file itself, shared by the files of this module only: its lines, their appends and rewrite, and the
// index that readers use. Not part of the module's interface (journal/journal.hpp).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/journal.hpp"
#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::journal::store {

struct JournalState
{
    // Guards the journal file against this process's own writers: an append must not land in the file that a trim
    // has read and is about to replace. Held across the write (and a trim) by design; nothing else waits on it.
    std::mutex write_mutex;
    // Held by a filing from its look for a filed file with the same bytes until its own record is in the content
    // index, so two copies of a pile filed at the same moment see each other: the second is recorded as the copy.
    std::mutex same_content_mutex;
    // Set once unreadable lines have been logged, so a damaged journal is reported once, not at every read.
    std::atomic<bool> bad_lines_logged{false};
    // Guards moving: the ids whose undo or correction is running. A second move of one of them is refused, so it
    // moves nothing.
    std::mutex undo_mutex;
    std::set<std::string> undoing;
    // The corrections last read (recent_corrections asks at every filing; they change only when this process
    // corrects a filing or trims the journal, which forget them).
    std::mutex corrections_mutex;
    std::optional<std::vector<Correction>> corrections;
    std::size_t corrections_limit = 0;
};

// Forgets the corrections kept in the state, so the next recent_corrections reads the journal.
void forget_corrections(JournalState& state);

std::shared_ptr<JournalState> state_of(const AppHandle& app);

// A record and the journal's own key beside it.
struct Entry
{
    nlohmann::ordered_json record;
    std::optional<std::int64_t> mtime_ns;
};

// Appends the entry as one line with one write, dropping the oldest half of the journal past kMaxJournalBytes, and
// tells the content index (`sha256`: the file's digest when known).
Result<void> append_entry(const AppHandle& app, const Entry& entry, std::optional<std::string> sha256 = std::nullopt);

// The journal's lines grouped by record, in the order of each record's first line. Only the lines of the records
// asked for are parsed, so listing the newest few of a large journal stays cheap. A missing journal is empty.
class JournalIndex
{
public:
    static Result<JournalIndex> read(const AppHandle& app);

    std::size_t size() const { return records_.size(); }

    // The record at `at` (in first-line order) in the state of its last readable line; none when no line of it
    // reads as a record.
    std::optional<Entry> entry(std::size_t at);

    std::optional<Entry> find(const std::string& id);

    // The records in the order of their last lines, the most recently written first.
    std::vector<std::size_t> newest_last_lines() const;
    // The text of the record's last line, unparsed.
    std::string_view last_line(std::size_t at) const;

private:
    void note_bad_lines(std::size_t count);

    std::shared_ptr<JournalState> state_;
    std::string text_;
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> records_; // offset and length in text_
    std::vector<std::string> ids_;
};

// The content index (contents.cpp): the journal's records as they stand, with the sizes and digests of their files.
// Each appended record updates it; `sha256` is the file's digest when the caller already knows it.
void note_contents(const AppHandle& app, const nlohmann::ordered_json& record, std::optional<std::string> sha256);

// Records that a trim drops from the journal (each id's last line): those that stand stay known to the content
// index, kept in its own file, as long as their files are where the records say. Called before the journal is
// replaced, under its write lock.
void keep_trimmed_contents(const AppHandle& app, const std::vector<nlohmann::ordered_json>& records);

// find_same_content, giving the file's own digest in `file_sha256` when it had to be computed.
Result<std::optional<SameContent>> find_same_content_hashing(const AppHandle& app, const std::filesystem::path& file,
                                                             std::string* file_sha256);

// The file's SHA-256 in lower-case hexadecimal, read in slices. Fails with an os_error text.
Result<std::string> sha256_of_file(const std::filesystem::path& path);

} // namespace zenfold::journal::store
