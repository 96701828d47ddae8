#include "journal/store.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "journal/journal.hpp"
#include "journal/name_edits.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"
#include "lib/unique_fd.hpp"
#include "lib/whole_file.hpp"

namespace zenfold::journal::store {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The journal keeps one key beyond the record: the file's modification time at filing (nanoseconds), which undo
// compares before it moves anything. It is the last key of a line and never leaves the back end.
constexpr const char* kMtimeKey = "mtime_ns";

Result<fs::path> journal_path(const AppHandle& app)
{
    return app_data_file(app, kJournalFileName);
}

std::optional<Entry> parse_entry(std::string_view line);

// The records of `dropped` (lines of the journal) that are gone from it once `kept` alone is left: each id's last
// line, for ids with no line in `kept`.
std::vector<nlohmann::ordered_json> records_only_in(std::string_view dropped, std::string_view kept)
{
    auto each_line = [](std::string_view text, auto&& take) {
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            take(text.substr(0, end));
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        }
    };
    std::unordered_map<std::string, nlohmann::ordered_json> last;
    std::vector<std::string> order;
    each_line(dropped, [&](std::string_view line) {
        if (auto entry = parse_entry(line)) {
            const std::string id = entry->record["id"].get<std::string>();
            if (last.insert_or_assign(id, std::move(entry->record)).second) {
                order.push_back(id);
            }
        }
    });
    each_line(kept, [&](std::string_view line) {
        if (auto entry = parse_entry(line)) {
            last.erase(entry->record["id"].get<std::string>());
        }
    });
    std::vector<nlohmann::ordered_json> gone;
    for (const std::string& id : order) {
        if (auto it = last.find(id); it != last.end()) {
            gone.push_back(std::move(it->second));
        }
    }
    return gone;
}

// Keeps the newest half of the journal: everything after the first line end past the middle. Written to a
// temporary file beside it and renamed over it, so a crash leaves either the old or the new journal. The content
// index is told first which records leave, so the files they name stay known.
Result<void> drop_oldest_half(const AppHandle& app, const fs::path& path)
{
    auto text = read_whole_file(path);
    if (!text) {
        return fail(text);
    }
    const std::size_t cut = text->find('\n', text->size() / 2);
    const std::string kept = cut == std::string::npos ? std::string() : text->substr(cut + 1);
    const std::string_view dropped = std::string_view(*text).substr(0, text->size() - kept.size());
    keep_trimmed_contents(app, records_only_in(dropped, kept));

    return replace_own_file(path, kept);
}

// Appends one line with one write. A torn last line (a crash mid-write) is closed first, inside the same write,
// so the new line never continues it.
Result<void> append_line(const AppHandle& app, const std::string& line)
{
    auto path = journal_path(app);
    if (!path) {
        return fail(path);
    }
    auto state = state_of(app);
    std::lock_guard lock(state->write_mutex);

    UniqueFd file(::open(path->c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kOwnFileMode));
    if (!file.valid()) {
        return fail(os_error(errno));
    }
    struct stat info
    {};
    if (::fstat(file.get(), &info) != 0) {
        return fail(os_error(errno));
    }
    if ((info.st_mode & 0777) != kOwnFileMode && ::fchmod(file.get(), kOwnFileMode) != 0) {
        return fail(os_error(errno));
    }
    std::string text = line + "\n";
    char last = '\n';
    if (info.st_size > 0 && ::pread(file.get(), &last, 1, info.st_size - 1) == 1 && last != '\n') {
        text.insert(text.begin(), '\n');
    }
    if (const int code = write_all(file.get(), text); code != 0) {
        return fail(os_error(code));
    }
    if (static_cast<std::uint64_t>(info.st_size) + text.size() > kMaxJournalBytes) {
        forget_corrections(*state);
        forget_name_edits(app);
        return drop_oldest_half(app, *path);
    }
    return {};
}

bool text_or_null(const nlohmann::json& value)
{
    return value.is_string() || value.is_null();
}

// One line as a record with its keys in the record's order, or none for a line that is not one.
std::optional<Entry> parse_entry(std::string_view line)
{
    const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto has = [&](const char* key, bool (*check)(const nlohmann::json&)) {
        auto it = value.find(key);
        return it != value.end() && check(*it);
    };
    const bool valid =
        has("id", [](const nlohmann::json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }) &&
        has("time", [](const nlohmann::json& v) { return v.is_number_integer(); }) && has("origin", text_or_null) &&
        has("path", [](const nlohmann::json& v) { return v.is_string(); }) &&
        has("category", [](const nlohmann::json& v) { return v.is_string(); }) &&
        has("decided_by", [](const nlohmann::json& v) { return v == "model" || v == "rules"; }) &&
        has("reason", text_or_null) && has("summary", text_or_null) &&
        has("size", [](const nlohmann::json& v) { return v.is_number_unsigned(); }) &&
        has("undone", [](const nlohmann::json& v) { return v.is_boolean(); });
    // Written since corrections exist; a line without it was never corrected. The names likewise: a line
    // without them was filed under its own name.
    auto corrected = value.find("corrected_from");
    auto original_name = value.find("original_name");
    auto named_by = value.find("named_by");
    if (!valid || (corrected != value.end() && !text_or_null(*corrected)) ||
        (original_name != value.end() && !text_or_null(*original_name)) ||
        (named_by != value.end() && !named_by->is_null() && *named_by != "model" && *named_by != "rules" &&
         *named_by != "user")) {
        return std::nullopt;
    }
    Entry entry;
    for (const char* key :
         {"id", "time", "origin", "path", "category", "decided_by", "reason", "summary", "size", "undone"}) {
        entry.record[key] = value.at(key);
    }
    entry.record["corrected_from"] = corrected != value.end() ? *corrected : nlohmann::json(nullptr);
    // Written since the content index exists: a line without them had no copy in the library and is not trashed.
    auto duplicate = value.find("duplicate_of");
    entry.record["duplicate_of"] =
        duplicate != value.end() && duplicate->is_string() ? *duplicate : nlohmann::json(nullptr);
    auto trashed = value.find("trashed");
    entry.record["trashed"] = trashed != value.end() && trashed->is_boolean() ? *trashed : nlohmann::json(false);
    entry.record["original_name"] = original_name != value.end() ? *original_name : nlohmann::json(nullptr);
    entry.record["named_by"] = named_by != value.end() ? *named_by : nlohmann::json(nullptr);
    if (auto it = value.find(kMtimeKey); it != value.end() && it->is_number_integer()) {
        entry.mtime_ns = it->get<std::int64_t>();
    }
    return entry;
}

std::string line_of(const Entry& entry)
{
    Json line = entry.record;
    if (entry.mtime_ns) {
        line[kMtimeKey] = *entry.mtime_ns;
    }
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The id of a line as this journal writes it (`{"id":"...",` first), found without parsing the rest; a line of
// another shape is parsed whole for it. None for a line that has no id.
std::optional<std::string> id_of(std::string_view line)
{
    constexpr std::string_view kStart = R"({"id":")";
    if (line.starts_with(kStart)) {
        const std::size_t end = line.find('"', kStart.size());
        const std::string_view id = line.substr(kStart.size(), end - kStart.size());
        if (end != std::string_view::npos && !id.empty() && id.find('\\') == std::string_view::npos) {
            return std::string(id);
        }
    }
    auto entry = parse_entry(line);
    if (!entry) {
        return std::nullopt;
    }
    return entry->record["id"].get<std::string>();
}

} // namespace

std::shared_ptr<JournalState> state_of(const AppHandle& app)
{
    return app.state_or_emplace<JournalState>();
}

void forget_corrections(JournalState& state)
{
    std::lock_guard lock(state.corrections_mutex);
    state.corrections.reset();
}

Result<void> append_entry(const AppHandle& app, const Entry& entry, std::optional<std::string> sha256)
{
    auto appended = append_line(app, line_of(entry));
    // The index follows the files, which have moved whether or not the line could be written.
    note_contents(app, entry.record, std::move(sha256));
    note_name_edits(app, entry.record);
    return appended;
}

Result<JournalIndex> JournalIndex::read(const AppHandle& app)
{
    auto path = journal_path(app);
    if (!path) {
        return fail("Failed to read the filing journal: ", path);
    }
    JournalIndex index;
    index.state_ = state_of(app);
    auto text = read_own_file(*path);
    if (!text) {
        return fail("Failed to read the filing journal: ", text);
    }
    if (!*text) {
        return index;
    }
    index.text_ = std::move(**text);
    const std::string& all = index.text_;
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        const std::string_view line(all.data() + start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            continue;
        }
        auto id = id_of(line);
        if (!id) {
            index.note_bad_lines(1);
            continue;
        }
        auto [it, inserted] = position.try_emplace(std::move(*id), index.records_.size());
        if (inserted) {
            index.records_.emplace_back();
        }
        index.records_[it->second].emplace_back(static_cast<std::size_t>(line.data() - all.data()), line.size());
    }
    index.ids_.resize(index.records_.size());
    for (auto& [id, at] : position) {
        index.ids_[at] = id;
    }
    return index;
}

std::optional<Entry> JournalIndex::entry(std::size_t at)
{
    const auto& lines = records_[at];
    std::size_t bad = 0;
    std::optional<Entry> found;
    for (auto it = lines.rbegin(); it != lines.rend() && !found; ++it) {
        found = parse_entry(std::string_view(text_).substr(it->first, it->second));
        if (!found) {
            ++bad;
        }
    }
    note_bad_lines(bad);
    return found;
}

std::optional<Entry> JournalIndex::find(const std::string& id)
{
    for (std::size_t at = 0; at < ids_.size(); ++at) {
        if (ids_[at] == id) {
            return entry(at);
        }
    }
    return std::nullopt;
}

std::vector<std::size_t> JournalIndex::newest_last_lines() const
{
    std::vector<std::size_t> order(records_.size());
    for (std::size_t at = 0; at < order.size(); ++at) {
        order[at] = at;
    }
    std::sort(order.begin(), order.end(),
              [this](std::size_t a, std::size_t b) { return records_[a].back().first > records_[b].back().first; });
    return order;
}

std::string_view JournalIndex::last_line(std::size_t at) const
{
    const auto& [offset, length] = records_[at].back();
    return std::string_view(text_).substr(offset, length);
}

// Unreadable lines are logged once per process, not at every read.
void JournalIndex::note_bad_lines(std::size_t count)
{
    if (count > 0 && !state_->bad_lines_logged.exchange(true)) {
        log::line("Skipped " + std::to_string(count) + " unreadable line(s) of the filing journal");
    }
}

} // namespace zenfold::journal::store
