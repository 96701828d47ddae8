#include "categorizer/review_index.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "fs_utils/fs_utils.hpp"
#include "journal/journal.hpp"
#include "lib/log.hpp"
#include "lib/whole_file.hpp"

namespace zenfold::categorizer::review {
namespace {

namespace fs = std::filesystem;

fs::path index_path(const fs::path& place)
{
    return place / kIndexFileName;
}

bool is_real_folder(const fs::directory_entry& entry)
{
    std::error_code error;
    return fs::is_directory(entry.symlink_status(error));
}

// Gives the regular files of `folder` back to the intake folder, never over another file.
void give_back_files(const AppHandle& app, const fs::path& folder, const fs::path& intake)
{
    std::error_code error;
    for (fs::directory_iterator file(folder, error), none; !error && file != none; file.increment(error)) {
        const std::string name = file->path().filename().string();
        if (name == kProposalFileName || is_decision_leftover(name) || !stamp_of(file->path())) {
            continue;
        }
        auto moved = fs_utils::move_into_folder(*fs_utils::moves(app), file->path(), intake);
        log::line(moved.ok()
                      ? "A file to review had no readable decision; back in the intake folder: " + moved.path.string()
                      : "A file to review had no readable decision and could not be moved back: " + moved.error->error);
    }
}

// The proposal kept in one folder of the review place: its decision and its file. A decision without its file
// (moved away by hand, or a crash before the file got there) is dropped with a line; a file without a readable
// decision goes back to the intake folder, to be decided again.
std::optional<Proposal> read_folder(const AppHandle& app, const fs::path& place, const fs::path& folder)
{
    auto proposal = read_decision(folder);
    if (proposal && stamp_of(proposal->file())) {
        return std::move(*proposal);
    }
    if (proposal) {
        log::line("A file to review is no longer in the review place: " + proposal->file().string());
        remove_folder(folder);
        return std::nullopt;
    }
    log::line("The decision of a file to review cannot be used (" + proposal.error() + "): " + folder.string());
    // Whatever file is there goes back to be decided again, in either layout.
    give_back_files(app, folder, place.parent_path());
    if (fs::is_directory(fs::symlink_status(folder / kDocumentFolderName))) {
        give_back_files(app, folder / kDocumentFolderName, place.parent_path());
    }
    remove_folder(folder);
    return std::nullopt;
}

// The index's proposals by id, or none when there is no usable index. An entry that is not a proposal makes the
// whole index unusable: it was not written by us.
std::optional<std::map<std::string, Proposal>> read_index(const fs::path& place)
{
    bool missing = false;
    auto text = read_bounded_regular_file(index_path(place), kMaxIndexBytes, &missing);
    if (missing) {
        return std::nullopt;
    }
    if (!text) {
        log::line("The index of the files to review cannot be read (" + text.error() +
                  "); made again from the review place");
        return std::nullopt;
    }
    const nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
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
        const std::string name = it->path().filename().string();
        if (name.starts_with(std::string(".") + kIndexFileName + ".") && name.ends_with(".tmp")) {
            // The temporary file of an index write a crash interrupted.
            std::error_code ignored;
            fs::remove(it->path(), ignored);
            continue;
        }
        // A link is never followed out of the review place.
        if (!is_real_folder(*it)) {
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

} // namespace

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

Result<std::shared_ptr<Proposals>> loaded(const AppHandle& app)
{
    auto store = app.state_or_emplace<Proposals>();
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
    const bool had_index = fs::exists(fs::symlink_status(index_path(place), error));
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

std::size_t add(Proposals& store, Proposal proposal)
{
    std::lock_guard lock(store.mutex);
    const std::string id = proposal.id;
    store.by_id.emplace(id, std::move(proposal));
    ++store.changes;
    return store.by_id.size();
}

std::vector<Proposal> all_of(Proposals& store)
{
    std::vector<Proposal> all;
    std::lock_guard lock(store.mutex);
    all.reserve(store.by_id.size());
    for (const auto& [id, proposal] : store.by_id) {
        all.push_back(proposal);
    }
    return all;
}

bool has_size(Proposals& store, std::uint64_t size)
{
    std::lock_guard lock(store.mutex);
    return std::any_of(store.by_id.begin(), store.by_id.end(),
                       [size](const auto& entry) { return entry.second.stamp.size == size; });
}

void learn_digests_of_copies(Proposals& store)
{
    std::vector<Proposal> unknown;
    {
        std::lock_guard lock(store.mutex);
        std::map<std::uint64_t, std::vector<const Proposal*>> by_size;
        for (const auto& [id, proposal] : store.by_id) {
            by_size[proposal.stamp.size].push_back(&proposal);
        }
        for (const auto& [size, alike] : by_size) {
            for (const Proposal* proposal : alike) {
                if (alike.size() > 1 && !proposal->sha256) {
                    unknown.push_back(*proposal);
                }
            }
        }
    }
    if (unknown.empty()) {
        return;
    }
    std::map<std::string, std::string> learnt;
    for (const Proposal& proposal : unknown) {
        // Never opened unless still the regular file it was (a pipe put there would hold the call).
        if (stamp_of(proposal.file()) != proposal.stamp) {
            continue;
        }
        auto digest = journal::content_digest(proposal.file());
        // Only a file still as it was proposed: the digest is of the bytes that would be filed.
        if (digest && stamp_of(proposal.file()) == proposal.stamp) {
            learnt.emplace(proposal.id, std::move(*digest));
        }
    }
    std::lock_guard lock(store.mutex);
    for (auto& [id, digest] : learnt) {
        if (auto it = store.by_id.find(id); it != store.by_id.end()) {
            it->second.sha256 = std::move(digest);
            ++store.changes;
        }
    }
}

void note_filed(Proposals& store, const Proposal& filed, const std::string& path)
{
    if (!filed.sha256) {
        return;
    }
    std::lock_guard lock(store.mutex);
    for (auto& [id, proposal] : store.by_id) {
        if (id != filed.id && proposal.sha256 == filed.sha256 && proposal.duplicate_of != path) {
            proposal.duplicate_of = path;
            ++store.changes;
        }
    }
}

bool drop_gone(Proposals& store, const std::string& id)
{
    std::lock_guard lock(store.mutex);
    if (store.in_hand.contains(id) || store.by_id.erase(id) == 0) {
        return false;
    }
    ++store.changes;
    return true;
}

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

std::size_t settle(Proposals& store, const std::string& id, bool handled)
{
    std::lock_guard lock(store.mutex);
    store.in_hand.erase(id);
    if (handled && store.by_id.erase(id) > 0) {
        ++store.changes;
    }
    return store.by_id.size();
}

} // namespace zenfold::categorizer::review
