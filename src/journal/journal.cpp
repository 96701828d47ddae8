#include "journal/journal.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <gio/gio.h>

#include "config/config.hpp"
#include "fs_utils/fs_utils.hpp"
#include "journal/store.hpp"
#include "lib/hex.hpp"
#include "lib/log.hpp"

namespace zenfold::journal {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using store::Entry;
using store::JournalIndex;
using store::JournalState;

std::string new_id()
{
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    std::array<unsigned char, 16> bytes{};
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        std::uint64_t bits = generator();
        for (std::size_t i = 0; i < 8; ++i, bits >>= 8) {
            bytes[at + i] = static_cast<unsigned char>(bits & 0xff);
        }
    }
    return hex_encode(bytes.data(), bytes.size());
}

const char* named_by_text(NamedBy named_by)
{
    switch (named_by) {
    case NamedBy::Model:
        return "model";
    case NamedBy::Rules:
        return "rules";
    case NamedBy::User:
        return "user";
    }
    return "model";
}

std::int64_t mtime_ns_of(const struct stat& info)
{
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Holds an id in JournalState::undoing (an undo or a correction is moving its file) for the life of the object.
class UndoClaim
{
public:
    UndoClaim(std::shared_ptr<JournalState> state, std::string id) : state_(std::move(state)), id_(std::move(id))
    {
        std::lock_guard lock(state_->undo_mutex);
        claimed_ = state_->undoing.insert(id_).second;
    }
    UndoClaim(const UndoClaim&) = delete;
    UndoClaim& operator=(const UndoClaim&) = delete;
    ~UndoClaim()
    {
        if (claimed_) {
            std::lock_guard lock(state_->undo_mutex);
            state_->undoing.erase(id_);
        }
    }
    bool claimed() const { return claimed_; }

private:
    std::shared_ptr<JournalState> state_;
    std::string id_;
    bool claimed_ = false;
};

// The folder an undone file goes back to: its origin's folder while that exists, else the library folder.
Result<fs::path> return_folder(const AppHandle& app, const Json& origin)
{
    if (origin.is_string()) {
        const fs::path folder = fs::path(origin.get<std::string>()).parent_path();
        if (!folder.empty() && fs_utils::directory_exists(folder.string())) {
            return folder;
        }
    }
    auto config = config::load_config_record(app);
    if (!config) {
        return fail(config);
    }
    if (config->main_directory.empty()) {
        return fail("no library folder is configured");
    }
    if (auto created = fs_utils::create_directory(config->main_directory); !created) {
        return fail(created);
    }
    return fs::path(config->main_directory);
}

// The desktop's trash, through GIO: the file goes to the trash folder of its file system with the information to
// restore it, or the call fails and the file stays.
Result<void> move_to_trash(const fs::path& path)
{
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const bool trashed = g_file_trash(file, nullptr, &error) != 0;
    g_object_unref(file);
    if (!trashed) {
        std::string text = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) {
            g_error_free(error);
        }
        return fail(text);
    }
    return {};
}

// The filed file is still where the record says and as it was filed; else the refusal's reason, which the caller
// puts after its own "Cannot ...: ".
Result<void> check_filed_file(const Entry& entry)
{
    const fs::path path = entry.record["path"].get<std::string>();
    struct stat info
    {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail("the file is no longer at " + path.string());
    }
    if (static_cast<std::uint64_t>(info.st_size) != entry.record["size"].get<std::uint64_t>() ||
        (entry.mtime_ns && *entry.mtime_ns != mtime_ns_of(info))) {
        return fail("the file was changed since it was filed: " + path.string());
    }
    return {};
}

// How an action on a filed file words its refusals: "{refusal}: {reason}".
struct Action
{
    std::string_view refusal;
    std::string_view when_undone;
    std::string_view when_trashed;
};

constexpr Action kUndo{"Cannot undo", "this filing was already undone", "the file was moved to the Trash"};
constexpr Action kMove{"Cannot move", "this filing was undone", "the file was moved to the Trash"};
constexpr Action kTrash{"Cannot move to the Trash", "this filing was undone", "the file is already in the Trash"};

std::string refusal(const Action& action, std::string_view reason)
{
    return std::string(action.refusal) + ": " + std::string(reason);
}

// What undo, "Move to..." and Trash check before they touch a file: `claim` holds the id against a second action,
// the record exists and stands (neither undone nor trashed), and its file is where it was filed, unchanged. Every
// refusal moves nothing.
Result<Entry> standing_filing(const AppHandle& app, const UndoClaim& claim, const std::string& id, const Action& action)
{
    if (!claim.claimed()) {
        return fail(refusal(action, "this filing is already being undone or moved"));
    }
    auto index = JournalIndex::read(app);
    if (!index) {
        return fail(index);
    }
    auto entry = index->find(id);
    if (!entry) {
        return fail(refusal(action, "no filing has the id " + id));
    }
    if (entry->record["undone"].get<bool>()) {
        return fail(refusal(action, action.when_undone));
    }
    if (entry->record["trashed"].get<bool>()) {
        return fail(refusal(action, action.when_trashed));
    }
    if (auto unchanged = check_filed_file(*entry); !unchanged) {
        return fail(refusal(action, unchanged.error()));
    }
    return std::move(*entry);
}

// Appends the record as it reads once its file has moved. The move is not undone when the journal cannot be
// written, and it is not reported as done either: the error says where the file is (`done`) and that the journal
// does not know it.
Result<void> append_or_explain(const AppHandle& app, const Entry& entry, const std::string& done,
                               std::optional<std::string> sha256 = std::nullopt)
{
    auto appended = store::append_entry(app, entry, std::move(sha256));
    if (!appended) {
        log::error_line("Failed to write the filing journal: " + appended.error());
        return fail(done + ", but the filing journal could not be written: " + appended.error());
    }
    return {};
}

} // namespace

Result<nlohmann::ordered_json> record_filing(const AppHandle& app, const Filing& filing)
{
    Entry entry;
    struct stat info
    {};
    const bool found = ::stat(filing.path.c_str(), &info) == 0;
    if (found) {
        entry.mtime_ns = mtime_ns_of(info);
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    Json& record = entry.record;
    record["id"] = new_id();
    record["time"] = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    record["origin"] = filing.origin ? Json(*filing.origin) : Json(nullptr);
    record["path"] = filing.path.string();
    record["category"] = filing.category;
    record["decided_by"] = filing.decided_by == DecidedBy::Model ? "model" : "rules";
    record["reason"] = filing.reason ? Json(*filing.reason) : Json(nullptr);
    record["summary"] = filing.summary ? Json(*filing.summary) : Json(nullptr);
    record["size"] = found ? static_cast<std::uint64_t>(info.st_size) : 0U;
    record["undone"] = false;
    record["corrected_from"] = filing.corrected_from ? Json(*filing.corrected_from) : Json(nullptr);
    // The same bytes already in the library: said on the record, the file is filed all the same. The check never
    // stops a filing.
    std::string sha256;
    std::unique_lock looking(store::state_of(app)->same_content_mutex);
    auto same = found ? store::find_same_content_hashing(app, filing.path, &sha256)
                      : Result<std::optional<SameContent>>(std::optional<SameContent>{});
    if (!same) {
        log::error_line("Failed to look for the same file in the library: " + same.error());
    }
    record["duplicate_of"] = same && *same ? Json((*same)->path.string()) : Json(nullptr);
    record["trashed"] = false;
    record["original_name"] = filing.original_name ? Json(*filing.original_name) : Json(nullptr);
    record["named_by"] = filing.named_by ? Json(named_by_text(*filing.named_by)) : Json(nullptr);

    auto recorded = append_or_explain(app, entry, "Filed into " + filing.path.string(),
                                      sha256.empty() ? std::nullopt : std::optional(sha256));
    looking.unlock();
    if (filing.corrected_from) {
        store::forget_corrections(*store::state_of(app));
    }
    if (!recorded) {
        // The pages must not offer to undo or move a filing the journal does not have.
        Json unrecorded = record;
        unrecorded["id"] = nullptr;
        unrecorded["error"] = recorded.error();
        app.emit(kFileFiledEvent, unrecorded);
        return fail(recorded);
    }
    app.emit(kFileFiledEvent, record);
    return record;
}

Result<nlohmann::ordered_json> list_filings(const AppHandle& app, std::size_t limit, std::size_t offset)
{
    auto index = JournalIndex::read(app);
    if (!index) {
        return fail(index);
    }
    Json list = Json::array();
    std::size_t skipped = 0;
    for (std::size_t at = index->size(); at > 0 && list.size() < limit; --at) {
        auto entry = index->entry(at - 1);
        if (!entry) {
            continue;
        }
        if (skipped < offset) {
            ++skipped;
            continue;
        }
        list.push_back(std::move(entry->record));
    }
    return list;
}

Result<nlohmann::ordered_json> undo_filing(const AppHandle& app, const std::string& id)
{
    UndoClaim claim(store::state_of(app), id);
    auto entry = standing_filing(app, claim, id, kUndo);
    if (!entry) {
        return fail(entry);
    }
    Json& record = entry->record;
    auto folder = return_folder(app, record["origin"]);
    if (!folder) {
        return fail("Cannot undo: ", folder);
    }
    // Back under the name it came with (the filing may have renamed or numbered it), or the next free numbered one.
    std::string name;
    if (record["original_name"].is_string()) {
        name = record["original_name"].get<std::string>();
    } else if (record["origin"].is_string()) {
        name = fs::path(record["origin"].get<std::string>()).filename().string();
    }
    const fs::path path = record["path"].get<std::string>();
    const auto moves = fs_utils::moves(app);
    const fs_utils::MoveOutcome moved = name.empty() ? fs_utils::move_into_folder(*moves, path, *folder)
                                                     : fs_utils::move_into_folder_as(*moves, path, *folder, name);
    if (!moved.landed()) {
        return fail(fs_utils::move_error_text(*moved.error, "Failed to move the file back: "));
    }
    fs_utils::log_leftover(moved, path);
    record["path"] = moved.path.string();
    record["undone"] = true;
    if (auto recorded = append_or_explain(app, *entry, "The file was moved back to " + moved.path.string());
        !recorded) {
        return fail(recorded);
    }
    log::line("Undid filing " + id);
    return record;
}

Result<nlohmann::ordered_json> correct_filing(const AppHandle& app, const std::string& id, const std::string& category)
{
    UndoClaim claim(store::state_of(app), id);
    auto config = config::load_config_record(app);
    if (!config) {
        return fail("Cannot move: ", config);
    }
    if (std::find(config->categories.begin(), config->categories.end(), category) == config->categories.end()) {
        return fail("Cannot move: \"" + category + "\" is not one of your categories");
    }
    if (config->main_directory.empty()) {
        return fail("Cannot move: no library folder is configured");
    }
    auto entry = standing_filing(app, claim, id, kMove);
    if (!entry) {
        return fail(entry);
    }
    Json& record = entry->record;
    const std::string current = record["category"].get<std::string>();
    if (current == category) {
        return fail("Cannot move: the file is already in " + category);
    }

    // Filed like the categoriser files: into the category's folder (the library folder for a name that cannot be
    // a folder), keeping the file's name or taking the next free numbered one.
    const fs::path folder = config::category_folder(config->main_directory, category);
    if (auto created = fs_utils::create_directory(folder.string()); !created) {
        return fail("Cannot move: ", created);
    }
    const fs::path path = record["path"].get<std::string>();
    const fs_utils::MoveOutcome moved = fs_utils::move_into_folder(*fs_utils::moves(app), path, folder);
    if (!moved.landed()) {
        return fail(fs_utils::move_error_text(*moved.error, "Failed to move the file: "));
    }
    fs_utils::log_leftover(moved, path);

    // The categoriser's own choice stays the one corrected, however often the user moves the file afterwards.
    const Json chosen = record["corrected_from"].is_string() ? record["corrected_from"] : Json(current);
    record["path"] = moved.path.string();
    record["category"] = category;
    record["corrected_from"] = chosen == category ? Json(nullptr) : chosen;
    // The copy is a new file: undo compares against it from now on.
    struct stat info
    {};
    if (::stat(moved.path.c_str(), &info) == 0) {
        record["size"] = static_cast<std::uint64_t>(info.st_size);
        entry->mtime_ns = mtime_ns_of(info);
    }
    auto recorded = append_or_explain(app, *entry, "The file was moved to " + moved.path.string());
    store::forget_corrections(*store::state_of(app));
    if (!recorded) {
        return fail(recorded);
    }
    log::line("Moved filing " + id + " to another category");
    return record;
}

Result<nlohmann::ordered_json> trash_filing(const AppHandle& app, const std::string& id)
{
    UndoClaim claim(store::state_of(app), id);
    auto entry = standing_filing(app, claim, id, kTrash);
    if (!entry) {
        return fail(entry);
    }
    Json& record = entry->record;
    if (auto trashed = move_to_trash(record["path"].get<std::string>()); !trashed) {
        return fail("Cannot move to the Trash: ", trashed);
    }
    record["trashed"] = true;
    if (auto recorded = append_or_explain(app, *entry, "The file was moved to the Trash"); !recorded) {
        return fail(recorded);
    }
    log::line("Moved filing " + id + " to the Trash");
    return record;
}

Result<std::size_t> follow_moved_files(const AppHandle& app, const std::vector<fs_utils::FileMove>& moved,
                                       const std::string& category)
{
    if (moved.empty()) {
        return std::size_t{0};
    }
    std::map<fs::path, fs::path> moved_to;
    for (const fs_utils::FileMove& move : moved) {
        moved_to[move.from.lexically_normal()] = move.to;
    }
    auto index = JournalIndex::read(app);
    if (!index) {
        return fail(index);
    }
    std::size_t changed = 0;
    for (std::size_t at = 0; at < index->size(); ++at) {
        auto entry = index->entry(at);
        if (!entry || entry->record["undone"].get<bool>() || entry->record["trashed"].get<bool>()) {
            continue;
        }
        Json& record = entry->record;
        const fs::path from = record["path"].get<std::string>();
        auto to = moved_to.find(from.lexically_normal());
        if (to == moved_to.end()) {
            continue;
        }
        // The file itself is unchanged (a rename, or a copy that keeps its modification time): size and time stay.
        record["path"] = to->second.string();
        record["category"] = category;
        if (record["corrected_from"] == category) {
            record["corrected_from"] = nullptr;
        }
        if (auto recorded = append_or_explain(app, *entry, "Moved " + from.string() + " to " + to->second.string());
            !recorded) {
            store::forget_corrections(*store::state_of(app));
            return fail(recorded);
        }
        ++changed;
    }
    if (changed > 0) {
        store::forget_corrections(*store::state_of(app));
    }
    return changed;
}

Result<std::vector<Correction>> recent_corrections(const AppHandle& app, std::size_t limit)
{
    auto state = store::state_of(app);
    std::lock_guard lock(state->corrections_mutex);
    if (state->corrections && state->corrections_limit >= limit) {
        auto kept = *state->corrections;
        kept.resize(std::min(kept.size(), limit));
        return kept;
    }
    auto index = JournalIndex::read(app);
    if (!index) {
        return fail(index);
    }
    std::vector<Correction> corrections;
    for (std::size_t at : index->newest_last_lines()) {
        if (corrections.size() >= limit) {
            break;
        }
        // Most records were never corrected: only theirs are parsed.
        if (index->last_line(at).find("\"corrected_from\":\"") == std::string_view::npos) {
            continue;
        }
        auto entry = index->entry(at);
        if (!entry || !entry->record["corrected_from"].is_string()) {
            continue;
        }
        const Json& record = entry->record;
        corrections.push_back(Correction{fs::path(record["path"].get<std::string>()).filename().string(),
                                         record["summary"].is_string() ? record["summary"].get<std::string>() : "",
                                         record["category"].get<std::string>(),
                                         record["corrected_from"].get<std::string>()});
    }
    state->corrections = corrections;
    state->corrections_limit = limit;
    return corrections;
}

} // namespace zenfold::journal
