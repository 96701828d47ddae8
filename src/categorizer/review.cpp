#include "categorizer/review.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "categorizer/detail.hpp"
#include "categorizer/filing.hpp"
#include "categorizer/in_progress.hpp"
#include "fs_utils/fs_utils.hpp"
#include "journal/journal.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"
#include "lib/random_name.hpp"
#include "lib/whole_file.hpp"

namespace zenfold::categorizer {
namespace review {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using Stamp = journal::FileStamp;
using journal::stamp_of;

struct Proposal
{
    std::string id;
    std::string name; // the file's name, as it came into the intake folder
    std::string category;
    bool by_model = false;
    std::optional<std::string> reason;
    std::optional<std::string> summary;
    std::optional<std::string> origin; // where it was dropped from
    std::optional<std::string> duplicate_of;
    // The safe name it is to be filed under (renameFiles); none keeps its own.
    std::optional<std::string> proposed_name;
    double since = 0; // seconds since the epoch
    Stamp stamp;      // of the file when it was proposed
    fs::path folder;  // its folder in the review place

    fs::path file() const { return folder / name; }
};

Json optional_text(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

Json recorded(const Proposal& proposal)
{
    return Json{{"id", proposal.id},
                {"name", proposal.name},
                {"category", proposal.category},
                {"decided_by", proposal.by_model ? "model" : "rules"},
                {"reason", optional_text(proposal.reason)},
                {"summary", optional_text(proposal.summary)},
                {"origin", optional_text(proposal.origin)},
                {"duplicate_of", optional_text(proposal.duplicate_of)},
                {"proposed_name", optional_text(proposal.proposed_name)},
                {"since", proposal.since},
                {"size", proposal.stamp.size},
                {"mtime_ns", proposal.stamp.mtime_ns}};
}

std::string file_text(const Proposal& proposal)
{
    return recorded(proposal).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> text_or_none(const nlohmann::json& value, const char* key)
{
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

// Ids are made by new_id: letters and digits only, so an id is always a plain folder name of the review place.
bool is_id(const std::string& id)
{
    return !id.empty() && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// A proposal as recorded (in its folder or in the index), or none for one that is not (torn or foreign).
std::optional<Proposal> proposal_from(const nlohmann::json& value, const fs::path& folder)
{
    if (!value.is_object() || !value.value("id", nlohmann::json()).is_string() ||
        !value.value("name", nlohmann::json()).is_string() || !value.value("category", nlohmann::json()).is_string() ||
        !value.value("since", nlohmann::json()).is_number() ||
        !value.value("size", nlohmann::json()).is_number_unsigned() ||
        !value.value("mtime_ns", nlohmann::json()).is_number_integer()) {
        return std::nullopt;
    }
    Proposal proposal;
    proposal.id = value["id"].get<std::string>();
    proposal.name = value["name"].get<std::string>();
    // The name must be a plain file name of the proposal's own folder.
    if (!is_id(proposal.id) || proposal.id != folder.filename().string() || proposal.name.empty() ||
        proposal.name == "." || proposal.name == ".." || proposal.name == kProposalFileName ||
        proposal.name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    proposal.category = value["category"].get<std::string>();
    proposal.by_model = value.value("decided_by", "") == "model";
    proposal.reason = text_or_none(value, "reason");
    proposal.summary = text_or_none(value, "summary");
    proposal.origin = text_or_none(value, "origin");
    proposal.duplicate_of = text_or_none(value, "duplicate_of");
    // Written by hand or by a newer version: only a name the same rules allow is kept.
    if (auto proposed = text_or_none(value, "proposed_name")) {
        if (safe_file_name(*proposed, proposal.name) == *proposed) {
            proposal.proposed_name = std::move(proposed);
        }
    }
    proposal.since = value["since"].get<double>();
    proposal.stamp = Stamp{value["size"].get<std::uint64_t>(), value["mtime_ns"].get<std::int64_t>()};
    proposal.folder = folder;
    return proposal;
}

// A proposal's own file, or none for one that is not a proposal.
std::optional<Proposal> parse_proposal(const std::string& text, const fs::path& folder)
{
    return proposal_from(nlohmann::json::parse(text, nullptr, false), folder);
}

// The proposals of this process. `mutex` guards every field; no file is touched under it.
struct Proposals
{
    std::mutex mutex;
    std::optional<fs::path> loaded_from; // the review place read at the first use
    std::map<std::string, Proposal> by_id;
    // Ids being filed or returned: a second call naming one of them is refused, so nothing moves twice.
    std::set<std::string> in_hand;
    // Held across the first reading of the review place, once per process: every caller waits for it, so no
    // proposal of this process is half written while the place is read (which would look like a leftover).
    std::mutex load_mutex;
    // Counts the changes of `by_id`, so the index is written once for changes that come together.
    std::uint64_t changes = 0;
    // Held while the index is written; guards `indexed`, the count of changes the index file has.
    std::mutex index_mutex;
    std::uint64_t indexed = 0;
};

std::shared_ptr<Proposals> proposals_of(const AppHandle& app)
{
    return app.state_or_emplace<Proposals>();
}

// The temporary file of a decision being written (replace_whole_file's ".proposal.json.{random}.tmp"), which a
// crash can leave behind: ours, never a user's file.
bool is_decision_leftover(const std::string& name)
{
    const std::string start = std::string(".") + kProposalFileName + ".";
    return name.starts_with(start) && name.ends_with(".tmp");
}

void remove_folder(const fs::path& folder)
{
    std::error_code error;
    fs::remove(folder / kProposalFileName, error);
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (is_decision_leftover(it->path().filename().string())) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
    fs::remove(folder, error); // only when empty: a file left there is never deleted
}

void announce(const AppHandle& app, std::size_t count)
{
    app.emit(kProposalsChangedEvent, Json{{"count", count}});
}

// The proposal kept in one folder of the review place: its decision and its file. A decision without its file
// (moved away by hand, or a crash before the file got there) is dropped with a line; a file without a readable
// decision goes back to the intake folder, to be decided again.
std::optional<Proposal> read_folder(const AppHandle& app, const fs::path& place, const fs::path& folder)
{
    auto text = read_whole_file(folder / kProposalFileName);
    std::optional<Proposal> proposal = text ? parse_proposal(*text, folder) : std::nullopt;
    if (proposal && stamp_of(proposal->file())) {
        return proposal;
    }
    if (proposal) {
        log::line("A file to review is no longer in the review place: " + proposal->file().string());
        remove_folder(folder);
        return std::nullopt;
    }
    // No decision: whatever file is there goes back to be decided again, never over another file.
    std::error_code error;
    for (fs::directory_iterator file(folder, error), none; !error && file != none; file.increment(error)) {
        const std::string name = file->path().filename().string();
        std::error_code kind_error;
        if (name == kProposalFileName || is_decision_leftover(name) || !file->is_regular_file(kind_error)) {
            continue;
        }
        auto moved = fs_utils::move_into_folder(*fs_utils::moves(app), file->path(), place.parent_path());
        log::line(moved.ok()
                      ? "A file to review had no readable decision; back in the intake folder: " + moved.path.string()
                      : "A file to review had no readable decision and could not be moved back: " + moved.error->error);
    }
    remove_folder(folder);
    return std::nullopt;
}

// The index: every proposal of the review place in one file, so a process lists them without opening each
// folder. The folders stay the truth; the index only saves reading them, and is made again from them whenever it
// is missing, unreadable or behind.
inline constexpr const char* kIndexFileName = "index.json";

fs::path index_path(const fs::path& place)
{
    return place / kIndexFileName;
}

// The index's proposals by id, or none when there is no usable index. An entry that is not a proposal makes the
// whole index unusable: it was not written by us.
std::optional<std::map<std::string, Proposal>> read_index(const fs::path& place)
{
    auto text = read_own_file(index_path(place));
    if (!text) {
        log::line("Failed to read the index of the files to review; reading the review place: " + text.error());
        return std::nullopt;
    }
    if (!*text) {
        return std::nullopt;
    }
    const nlohmann::json value = nlohmann::json::parse(**text, nullptr, false);
    const auto entries = value.is_object() ? value.find("proposals") : value.end();
    if (entries == value.end() || !entries->is_array()) {
        log::line("The index of the files to review is unreadable; made again from the review place");
        return std::nullopt;
    }
    std::map<std::string, Proposal> indexed;
    for (const auto& entry : *entries) {
        const auto id = entry.is_object() ? entry.find("id") : entry.end();
        std::optional<Proposal> proposal;
        if (id != entry.end() && id->is_string()) {
            proposal = proposal_from(entry, place / id->get<std::string>());
        }
        if (!proposal) {
            log::line("The index of the files to review is unreadable; made again from the review place");
            return std::nullopt;
        }
        indexed.emplace(proposal->id, std::move(*proposal));
    }
    return indexed;
}

// Writes the index of the proposals as they are now, unless it has them already: changes made together while
// another call writes it are written once, by the next call. A failure is a line only, as the index can always be
// made again from the folders.
void save_index(Proposals& store)
{
    std::lock_guard writing(store.index_mutex);
    std::uint64_t changes = 0;
    std::vector<Proposal> all;
    fs::path place;
    {
        std::lock_guard lock(store.mutex);
        if (store.changes == store.indexed || !store.loaded_from) {
            return;
        }
        changes = store.changes;
        place = *store.loaded_from;
        all.reserve(store.by_id.size());
        for (const auto& [id, proposal] : store.by_id) {
            all.push_back(proposal);
        }
    }
    if (all.empty()) {
        // Nothing to review: no index either, so an empty review place is left empty.
        std::error_code error;
        fs::remove(index_path(place), error);
        if (error) {
            log::error_line("Failed to remove the index of the files to review: " + error.message());
            return;
        }
        store.indexed = changes;
        return;
    }
    Json entries = Json::array();
    for (const Proposal& proposal : all) {
        entries.push_back(recorded(proposal));
    }
    const std::string text =
        Json{{"proposals", std::move(entries)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto written = replace_own_file(index_path(place), text); !written) {
        log::error_line("Failed to write the index of the files to review: " + written.error());
        return;
    }
    store.indexed = changes;
}

// The proposals kept in the review place. The index gives them without reading each folder; only folders it does
// not name (made after it was written, by a process that ended before writing it again) are read. Entries whose
// folder is gone are dropped. `changed` tells whether the index is to be written again.
std::vector<Proposal> read_place(const AppHandle& app, const fs::path& place, bool& changed)
{
    std::optional<std::map<std::string, Proposal>> indexed = read_index(place);
    changed = !indexed;
    std::vector<Proposal> found;
    std::error_code error;
    for (fs::directory_iterator it(place, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        const std::string name = it->path().filename().string();
        if (name.starts_with(std::string(".") + kIndexFileName + ".") && name.ends_with(".tmp")) {
            // The temporary file of an index write a crash interrupted.
            std::error_code ignored;
            fs::remove(it->path(), ignored);
            continue;
        }
        if (!it->is_directory(kind_error)) {
            continue;
        }
        if (indexed) {
            if (auto entry = indexed->find(name); entry != indexed->end()) {
                // Whether its file is still there is seen when it is listed.
                found.push_back(std::move(entry->second));
                indexed->erase(entry);
                continue;
            }
        }
        changed = true;
        if (auto proposal = read_folder(app, place, it->path())) {
            found.push_back(std::move(*proposal));
        }
    }
    if (indexed && !indexed->empty()) {
        // Filed or returned by a process that ended before writing the index again, or moved away by hand.
        changed = true;
        for (const auto& [id, proposal] : *indexed) {
            log::line("A file to review is no longer in the review place: " + proposal.file().string());
        }
    }
    return found;
}

// The store, loaded from the review place of the configured library at the first use. Blocking.
Result<std::shared_ptr<Proposals>> loaded(const AppHandle& app)
{
    auto store = proposals_of(app);
    {
        std::lock_guard lock(store->mutex);
        if (store->loaded_from) {
            return store;
        }
    }
    std::lock_guard loading(store->load_mutex);
    {
        std::lock_guard lock(store->mutex);
        if (store->loaded_from) {
            return store;
        }
    }
    auto config = config::load_config_record(app);
    if (!config) {
        return fail(config);
    }
    if (config->main_directory.empty()) {
        return fail("no library folder is configured");
    }
    const fs::path place = review_place(config->main_directory);
    bool changed = false;
    std::vector<Proposal> found = read_place(app, place, changed);
    std::error_code error;
    const bool had_index = fs::exists(index_path(place), error);
    {
        std::lock_guard lock(store->mutex);
        if (store->loaded_from) {
            return store;
        }
        store->loaded_from = place;
        for (Proposal& proposal : found) {
            store->by_id.emplace(proposal.id, std::move(proposal));
        }
        // An index that matched the folders is up to date; any other is written again (when there is something to
        // write, or something stale to clear).
        if (changed && (!store->by_id.empty() || had_index)) {
            ++store->changes;
        }
    }
    save_index(*store);
    return store;
}

std::string new_id()
{
    return random_suffix() + random_suffix();
}

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json listed(const Proposal& proposal)
{
    return Json{{"id", proposal.id},
                {"name", proposal.name},
                {"category", proposal.category},
                {"decided_by", proposal.by_model ? "model" : "rules"},
                {"reason", optional_text(proposal.reason)},
                {"summary_available", proposal.summary.has_value()},
                {"duplicate_of", optional_text(proposal.duplicate_of)},
                {"proposed_name", optional_text(proposal.proposed_name)},
                {"since", proposal.since}};
}

// What a call did with each id it named.
struct Outcomes
{
    Json done = Json::array();
    Json refused = Json::array();

    void refuse(const std::string& id, const std::string& name, std::string reason)
    {
        refused.push_back(Json{{"id", id}, {"name", name}, {"reason", std::move(reason)}});
    }
    Json result(const char* done_key) const { return Json{{done_key, done}, {"refused", refused}}; }
};

// Takes the named proposals in hand, refusing in words those that are unknown, handled or in another call's hand.
std::vector<Proposal> take(Proposals& store, const std::vector<std::string>& ids, Outcomes& outcomes)
{
    std::vector<Proposal> taken;
    std::lock_guard lock(store.mutex);
    for (const std::string& id : ids) {
        auto it = store.by_id.find(id);
        if (it == store.by_id.end()) {
            outcomes.refuse(id, "", "No file to review has the id " + id + " (already filed, returned or gone)");
            continue;
        }
        if (!store.in_hand.insert(id).second) {
            outcomes.refuse(id, it->second.name, "\"" + it->second.name + "\" is already being filed or returned");
            continue;
        }
        taken.push_back(it->second);
    }
    return taken;
}

// The proposal is handled (filed, returned or gone): out of the store and out of hand. The number left.
std::size_t settle(Proposals& store, const std::string& id, bool handled)
{
    std::lock_guard lock(store.mutex);
    store.in_hand.erase(id);
    if (handled && store.by_id.erase(id) > 0) {
        ++store.changes;
    }
    return store.by_id.size();
}

} // namespace

fs::path review_place(const fs::path& library)
{
    return library / ".tmp" / kReviewFolderName;
}

namespace {

Result<void> keep_for_review(const AppHandle& app, const config::Config& config, const fs::path& intake_path,
                             const Decision& decision)
{
    auto store = loaded(app);
    if (!store) {
        return fail("Failed to keep the file for review: ", store);
    }
    const auto stamp = stamp_of(intake_path);
    if (!stamp) {
        return fail("Failed to keep the file for review: it is no longer at " + intake_path.string());
    }
    Proposal proposal;
    proposal.id = new_id();
    proposal.name = intake_path.filename().string();
    proposal.category = decision.category;
    proposal.by_model = decision.by_model;
    proposal.reason = decision.reason;
    proposal.summary = decision.summary;
    proposal.proposed_name = decision.name;
    proposal.since = now_seconds();
    proposal.stamp = *stamp;
    proposal.folder = review_place(config.main_directory) / proposal.id;
    // The same bytes already filed: said on the row. The check never stops the proposal.
    if (auto same = journal::find_same_content(app, intake_path); same && *same) {
        proposal.duplicate_of = (*same)->path.string();
    } else if (!same) {
        log::error_line("Failed to look for the same file in the library: " + same.error());
    }

    std::error_code error;
    fs::create_directories(proposal.folder, error);
    if (error) {
        return fail("Failed to keep the file for review: " + error.message());
    }
    journal::Origin origin = journal::find_origin(app, intake_path);
    proposal.origin = origin.path;
    // The decision first, then the file: whichever a crash interrupts, the file is in one place with at most one
    // decision (see propose's declaration).
    if (auto written = replace_whole_file(proposal.folder / kProposalFileName, file_text(proposal), 0600); !written) {
        remove_folder(proposal.folder);
        return fail("Failed to keep the file for review: ", written);
    }
    const fs_utils::MoveOutcome moved = fs_utils::move_into_folder(*fs_utils::moves(app), intake_path, proposal.folder);
    if (!moved.ok() && moved.error->step == fs_utils::MoveStep::Copy) {
        remove_folder(proposal.folder);
        return fail("Failed to keep the file for review: " + moved.error->error);
    }
    journal::forget_origin(app, origin);
    std::size_t count = 0;
    {
        std::lock_guard lock((*store)->mutex);
        (*store)->by_id.emplace(proposal.id, proposal);
        ++(*store)->changes;
        count = (*store)->by_id.size();
    }
    review::save_index(**store);
    log::line("Kept for review: " + proposal.category);
    announce(app, count);
    if (!moved.ok()) {
        // Kept for review; the copy left in the intake folder would be decided again.
        return fail("Failed to remove original file: " + moved.error->error);
    }
    return {};
}

} // namespace

Result<void> propose(const AppHandle& app, const config::Config& config, const fs::path& intake_path,
                     const Decision& decision)
{
    auto kept = keep_for_review(app, config, intake_path, decision);
    if (!kept) {
        // The file stays in the intake folder; the window says why.
        app.emit(kReviewFaultEvent, Json{{"name", intake_path.filename().string()}, {"reason", kept.error()}});
    }
    return kept;
}

boost::asio::awaitable<Result<void>> propose_decided(AppHandle app, const config::Config& config, fs::path source,
                                                     Decision decision, std::optional<std::string> tracker_key)
{
    std::shared_ptr<InProgress> tracker = tracker_key ? detail::tracker_of(app) : nullptr;
    if (tracker) {
        tracker->stage(*tracker_key, Stage::Review);
    }
    auto keep = [&app, &config, &source, &decision] { return propose(app, config, source, decision); };
    auto kept = co_await on_file_pool(app, keep);
    if (tracker) {
        tracker->left(*tracker_key, kept ? Outcome::Proposed : Outcome::NotFiled);
    }
    co_return kept;
}

} // namespace review

using review::Proposal;

Result<nlohmann::ordered_json> list_proposals(const AppHandle& app)
{
    auto store = review::loaded(app);
    if (!store) {
        return fail(store);
    }
    std::vector<Proposal> all;
    {
        std::lock_guard lock((*store)->mutex);
        for (const auto& [id, proposal] : (*store)->by_id) {
            all.push_back(proposal);
        }
    }
    std::sort(all.begin(), all.end(), [](const Proposal& a, const Proposal& b) {
        return a.since != b.since ? a.since < b.since : a.id < b.id;
    });
    review::Json list = review::Json::array();
    std::size_t dropped = 0;
    for (const Proposal& proposal : all) {
        if (review::stamp_of(proposal.file())) {
            list.push_back(review::listed(proposal));
            continue;
        }
        // Gone from the review place by other means than a call of ours: dropped, with one line.
        std::lock_guard lock((*store)->mutex);
        if ((*store)->in_hand.contains(proposal.id) || (*store)->by_id.erase(proposal.id) == 0) {
            continue;
        }
        ++(*store)->changes;
        log::line("A file to review is no longer in the review place: " + proposal.file().string());
        review::remove_folder(proposal.folder);
        ++dropped;
    }
    if (dropped > 0) {
        review::save_index(**store);
        review::announce(app, list.size());
    }
    return list;
}

namespace {

// The name a proposal is filed under when the user typed `typed` for it: refused in words when the naming rules
// refuse it. A user's name is theirs (named_by "user") only when it differs from the one it would get anyway.
Result<void> name_typed(const Proposal& proposal, const std::string& typed, Decision& decision)
{
    auto checked = typed_file_name(typed, proposal.name);
    if (!checked) {
        return fail(checked);
    }
    if (*checked != proposal.proposed_name.value_or(proposal.name)) {
        decision.name = std::move(*checked);
        decision.named_by_user = true;
    }
    return {};
}

// Files the proposals named, each into `category` or its own, and under `name` when given (one proposal only); one
// refusal in words per file that cannot go.
boost::asio::awaitable<Result<nlohmann::ordered_json>> accept(AppHandle app, std::vector<std::string> ids,
                                                              std::optional<std::string> category,
                                                              std::optional<std::string> name)
{
    if (name && ids.size() != 1) {
        co_return fail("A name can be given for one file at a time");
    }
    auto store = co_await on_file_pool(app, [&app] { return review::loaded(app); });
    if (!store) {
        co_return fail(store);
    }
    auto config = config::load_config_record(app);
    if (!config) {
        co_return fail(config);
    }
    review::Outcomes outcomes;
    std::vector<Proposal> taken = review::take(**store, ids, outcomes);
    std::size_t left = 0;
    for (Proposal& proposal : taken) {
        const std::string target = category.value_or(proposal.category);
        const std::string refused_as = "Cannot file \"" + proposal.name + "\": ";
        auto refuse = [&](const std::string& reason, bool handled) {
            outcomes.refuse(proposal.id, proposal.name, refused_as + reason);
            left = review::settle(**store, proposal.id, handled);
        };
        if (std::find(config->categories.begin(), config->categories.end(), target) == config->categories.end()) {
            refuse("\"" + target + "\" is not one of your categories", false);
            continue;
        }
        const auto now = review::stamp_of(proposal.file());
        if (!now) {
            log::line("A file to review is no longer in the review place: " + proposal.file().string());
            review::remove_folder(proposal.folder);
            refuse("it is no longer in the review place", true);
            continue;
        }
        if (*now != proposal.stamp) {
            refuse("the file was changed since it was proposed", false);
            continue;
        }
        // Filed as a decided file is filed; a category other than the proposal's is the user's correction.
        Decision decision{target, proposal.by_model, proposal.reason, proposal.summary};
        decision.name = proposal.proposed_name;
        if (name) {
            if (auto named = name_typed(proposal, *name, decision); !named) {
                refuse(named.error(), false);
                continue;
            }
        }
        if (target != proposal.category) {
            decision.corrected_from = proposal.category;
        }
        journal::Origin origin;
        origin.path = proposal.origin;
        // Named: GCC 12 destroys non-trivial temporaries of a co_await expression twice.
        detail::FilingRequest request{proposal.file(), decision, origin, std::nullopt};
        auto filed = co_await detail::file_decided(app, *config, std::move(request));
        if (!filed) {
            refuse(filed.error(), false);
            continue;
        }
        co_await on_file_pool(app, [&proposal] {
            review::remove_folder(proposal.folder);
            return true;
        });
        if (decision.corrected_from) {
            if (auto learnt = learn_user_rules(app, proposal.name, target); !learnt) {
                log::error_line("Failed to learn from the correction: " + learnt.error());
            }
        }
        outcomes.done.push_back(review::Json{
            {"id", proposal.id}, {"name", proposal.name}, {"category", target}, {"path", filed->path.string()}});
        if (filed->unrecorded) {
            outcomes.done.back()["error"] = *filed->unrecorded;
        }
        left = review::settle(**store, proposal.id, true);
    }
    if (!taken.empty()) {
        // Once for the whole call: after a crash in between, the folders tell which proposals are left.
        co_await on_file_pool(app, [&store] {
            review::save_index(**store);
            return true;
        });
        review::announce(app, left);
    }
    co_return outcomes.result("filed");
}

} // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> accept_proposals(AppHandle app, std::vector<std::string> ids,
                                                                        std::optional<std::string> category,
                                                                        std::optional<std::string> name)
{
    co_return co_await accept(std::move(app), std::move(ids), std::move(category), std::move(name));
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> accept_all_proposals(AppHandle app)
{
    auto listed = co_await on_file_pool(app, [&app] { return list_proposals(app); });
    if (!listed) {
        co_return fail(listed);
    }
    std::vector<std::string> ids;
    for (const auto& proposal : *listed) {
        ids.push_back(proposal["id"].get<std::string>());
    }
    co_return co_await accept(std::move(app), std::move(ids), std::nullopt, std::nullopt);
}

Result<nlohmann::ordered_json> return_proposals(const AppHandle& app, const std::vector<std::string>& ids)
{
    auto store = review::loaded(app);
    if (!store) {
        return fail(store);
    }
    auto config = config::load_config_record(app);
    if (!config) {
        return fail(config);
    }
    review::Outcomes outcomes;
    std::vector<Proposal> taken = review::take(**store, ids, outcomes);
    std::size_t left = 0;
    for (const Proposal& proposal : taken) {
        const std::string refused_as = "Cannot return \"" + proposal.name + "\": ";
        if (!review::stamp_of(proposal.file())) {
            log::line("A file to review is no longer in the review place: " + proposal.file().string());
            review::remove_folder(proposal.folder);
            outcomes.refuse(proposal.id, proposal.name, refused_as + "it is no longer in the review place");
            left = review::settle(**store, proposal.id, true);
            continue;
        }
        // As undo does: the origin's folder while it exists, else the library folder, under the name it was
        // dropped with or the next free numbered one.
        std::filesystem::path folder = config->main_directory;
        std::string name = proposal.name;
        if (proposal.origin) {
            const std::filesystem::path origin(*proposal.origin);
            if (fs_utils::directory_exists(origin.parent_path().string())) {
                folder = origin.parent_path();
            }
            name = origin.filename().string();
        }
        const fs_utils::MoveOutcome moved =
            fs_utils::move_into_folder_as(*fs_utils::moves(app), proposal.file(), folder, name);
        if (!moved.ok() && moved.error->step == fs_utils::MoveStep::Copy) {
            outcomes.refuse(proposal.id, proposal.name, refused_as + moved.error->error);
            left = review::settle(**store, proposal.id, false);
            continue;
        }
        review::remove_folder(proposal.folder);
        log::line("Returned a file to review to " + folder.string());
        outcomes.done.push_back(
            review::Json{{"id", proposal.id}, {"name", proposal.name}, {"path", moved.path.string()}});
        left = review::settle(**store, proposal.id, true);
    }
    if (!taken.empty()) {
        review::save_index(**store);
        review::announce(app, left);
    }
    return outcomes.result("returned");
}

} // namespace zenfold::categorizer
