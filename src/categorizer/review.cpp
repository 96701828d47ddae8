#include "categorizer/review.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "categorizer/detail.hpp"
#include "categorizer/filing.hpp"
#include "categorizer/in_progress.hpp"
#include "categorizer/review_index.hpp"
#include "fs_utils/fs_utils.hpp"
#include "journal/journal.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"
#include "lib/whole_file.hpp"

namespace zenfold::categorizer {
namespace review {
namespace {

namespace fs = std::filesystem;

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void announce(const AppHandle& app, std::size_t count)
{
    app.emit(kProposalsChangedEvent, Json{{"count", count}});
}

// A file dropped under the review place's own name, into an intake folder that has no review place yet, stands
// where the place goes: it is renamed aside first, to a numbered name beside it. The path to keep.
Result<fs::path> out_of_the_places_way(const AppHandle& app, const fs::path& intake_path, const fs::path& place)
{
    std::error_code error;
    if (intake_path != place || fs::is_directory(fs::symlink_status(place, error))) {
        return intake_path;
    }
    // Under its own name the move would leave it where it is.
    const fs_utils::MoveOutcome aside = fs_utils::move_into_folder_as(
        *fs_utils::moves(app), intake_path, intake_path.parent_path(), std::string(kReviewFolderName) + " (1)");
    if (!aside.ok()) {
        return fail(aside.error->error);
    }
    return aside.path;
}

Result<void> keep_for_review(const AppHandle& app, const config::Config& config, const fs::path& intake_path,
                             const Decision& decision)
{
    auto store = loaded(app);
    if (!store) {
        return fail("Failed to keep the file for review: ", store);
    }
    const fs::path place = review_place(config.main_directory);
    // Looked up by the path it arrived at, before anything moves it.
    journal::Origin origin = journal::find_origin(app, intake_path);
    auto path = out_of_the_places_way(app, intake_path, place);
    if (!path) {
        return fail("Failed to keep the file for review: ", path);
    }
    const auto stamp = stamp_of(*path);
    if (!stamp) {
        return fail("Failed to keep the file for review: it is no longer at " + intake_path.string());
    }
    Proposal proposal;
    proposal.id = new_id();
    proposal.name = path->filename().string();
    proposal.category = decision.category;
    proposal.by_model = decision.by_model;
    proposal.reason = decision.reason;
    proposal.summary = decision.summary;
    proposal.proposed_name = decision.name;
    proposal.since = now_seconds();
    proposal.stamp = *stamp;
    proposal.folder = place / proposal.id;
    proposal.stored_as = proposal.name;
    proposal.origin = origin.path;
    // The same bytes already filed: said on the row. The check never stops the proposal.
    std::string sha256; // the file's digest, when the look in the library had to hash it
    if (auto same = journal::find_same_content(app, *path, &sha256); same && *same) {
        proposal.duplicate_of = (*same)->path.string();
    } else if (!same) {
        log::error_line("Failed to look for the same file in the library: " + same.error());
    }

    // A copy of a waiting proposal is told by its bytes; hashed now, when another has its size, it is hashed once.
    if (has_size(**store, stamp->size)) {
        if (!sha256.empty()) {
            proposal.sha256 = std::move(sha256);
        } else if (auto digest = journal::content_digest(*path)) {
            proposal.sha256 = std::move(*digest);
        }
    }

    std::error_code error;
    fs::create_directories(proposal.folder / kDocumentFolderName, error);
    if (error) {
        remove_folder(proposal.folder);
        return fail("Failed to keep the file for review: " + error.message());
    }
    // The decision first, then the file: whichever a crash interrupts, the file is in one place with at most one
    // decision (see propose's declaration).
    const fs::path decision_file = proposal.folder / kProposalFileName;
    if (auto written = replace_whole_file(decision_file, decision_text(proposal), kOwnFileMode); !written) {
        remove_folder(proposal.folder);
        return fail("Failed to keep the file for review: ", written);
    }
    const fs_utils::MoveOutcome moved =
        fs_utils::move_into_folder(*fs_utils::moves(app), *path, proposal.folder / kDocumentFolderName);
    if (!moved.ok() && moved.error->step == fs_utils::MoveStep::Copy) {
        remove_folder(proposal.folder);
        return fail("Failed to keep the file for review: " + moved.error->error);
    }
    if (moved.path.filename() != *proposal.stored_as) {
        // The document folder was new and empty, so only a writer of its own could have taken the name; the
        // decision names the file the move gave.
        proposal.stored_as = moved.path.filename().string();
        if (auto written = replace_whole_file(decision_file, decision_text(proposal), kOwnFileMode); !written) {
            log::error_line("Failed to name the kept file in its decision: " + written.error());
        }
    }
    journal::forget_origin(app, origin);
    const std::size_t count = add(**store, proposal);
    save_index(**store);
    log::line("Kept for review: " + proposal.category);
    announce(app, count);
    if (!moved.ok()) {
        // Kept for review; the copy left in the intake folder would be decided again.
        return fail("Failed to remove original file: " + moved.error->error);
    }
    return {};
}

// The proposals one accept or return call named, taken in hand, with what the call needs to handle them. Opened
// and closed the same way for both.
struct Batch
{
    std::shared_ptr<Proposals> store;
    config::Config config;
    Outcomes outcomes;
    std::vector<Proposal> taken;
    std::size_t left = 0;

    void refuse(const Proposal& proposal, const std::string& reason, bool handled)
    {
        outcomes.refuse(proposal.id, proposal.name, reason);
        left = settle(*store, proposal.id, handled);
    }
    void handled(const Proposal& proposal, Json done)
    {
        outcomes.done.push_back(std::move(done));
        left = settle(*store, proposal.id, true);
    }
};

// Loads the store and the configuration and takes the named proposals in hand. An origin that is not a folder
// outside the intake folder was not written by us: it is dropped, so neither a return nor the journal follows it.
// Blocking.
Result<Batch> open_batch(const AppHandle& app, const std::vector<std::string>& ids)
{
    auto store = loaded(app);
    if (!store) {
        return fail(store);
    }
    auto config = config::load_config_record(app);
    if (!config) {
        return fail(config);
    }
    Batch batch{*store, std::move(*config), {}, {}, 0};
    batch.taken = take(*batch.store, ids, batch.outcomes);
    const fs::path intake = review_place(batch.config.main_directory).parent_path();
    for (Proposal& proposal : batch.taken) {
        if (proposal.origin && !is_sound_origin(*proposal.origin, intake)) {
            log::line("A file to review names an origin that is not a folder outside the intake folder; it is "
                      "treated as unknown: " +
                      proposal.folder.string());
            proposal.origin.reset();
        }
    }
    return batch;
}

// The file of a taken proposal as it is now; none, with the proposal dropped and refused, when it has left the
// review place. Blocking.
std::optional<Stamp> still_kept(Batch& batch, const Proposal& proposal, const std::string& refused_as)
{
    auto now = stamp_of(proposal.file());
    if (!now) {
        log::line("A file to review is no longer in the review place: " + proposal.file().string());
        remove_folder(proposal.folder);
        batch.refuse(proposal, refused_as + "it is no longer in the review place", true);
    }
    return now;
}

// Once for the whole call: after a crash in between, the folders tell which proposals are left. Blocking.
Json close_batch(const AppHandle& app, Batch& batch, const char* done_key)
{
    if (!batch.taken.empty()) {
        save_index(*batch.store);
        announce(app, batch.left);
    }
    return batch.outcomes.result(done_key);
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
    // Copies among the proposals, a pile's two photos alike, are told by their bytes.
    review::learn_digests_of_copies(**store);
    std::vector<Proposal> all = review::all_of(**store);
    std::sort(all.begin(), all.end(), [](const Proposal& a, const Proposal& b) {
        return a.since != b.since ? a.since < b.since : a.id < b.id;
    });
    review::Json list = review::Json::array();
    std::size_t dropped = 0;
    std::map<std::string, std::string> first_with; // the name of the first listed proposal of each digest
    for (const Proposal& proposal : all) {
        if (review::stamp_of(proposal.file())) {
            std::optional<std::string> same_as;
            if (proposal.sha256) {
                auto [first, added] = first_with.emplace(*proposal.sha256, proposal.name);
                if (!added) {
                    same_as = first->second;
                }
            }
            list.push_back(review::listed(proposal, same_as));
            continue;
        }
        // Gone from the review place by other means than a call of ours: dropped, with one line.
        if (!review::drop_gone(**store, proposal.id)) {
            continue;
        }
        log::line("A file to review is no longer in the review place: " + proposal.file().string());
        review::remove_folder(proposal.folder);
        ++dropped;
    }
    // Digests learnt, or proposals dropped: the index keeps up.
    review::save_index(**store);
    if (dropped > 0) {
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

// The decision a proposal is filed with into `target`, or why not. A category other than the proposal's is the
// user's correction.
Result<Decision> filing_decision(const review::Batch& batch, const Proposal& proposal, const std::string& target,
                                 const std::optional<std::string>& name)
{
    const auto& categories = batch.config.categories;
    if (std::find(categories.begin(), categories.end(), target) == categories.end()) {
        return fail("\"" + target + "\" is not one of your categories");
    }
    Decision decision{target, proposal.by_model, proposal.reason, proposal.summary};
    decision.name = proposal.proposed_name;
    if (name) {
        if (auto named = name_typed(proposal, *name, decision); !named) {
            return fail(named);
        }
    }
    if (target != proposal.category) {
        decision.corrected_from = proposal.category;
    }
    return decision;
}

// Files the proposals named, each into `category` or its own, and under `name` when given (one proposal only); one
// refusal in words per file that cannot go. Every file it touches is touched on the pool for file work.
boost::asio::awaitable<Result<nlohmann::ordered_json>> accept(AppHandle app, std::vector<std::string> ids,
                                                              std::optional<std::string> category,
                                                              std::optional<std::string> name)
{
    if (name && ids.size() != 1) {
        co_return fail("A name can be given for one file at a time");
    }
    auto open = [&app, &ids] { return review::open_batch(app, ids); };
    auto batch = co_await on_file_pool(app, open);
    if (!batch) {
        co_return fail(batch);
    }
    for (Proposal& proposal : batch->taken) {
        const std::string target = category.value_or(proposal.category);
        const std::string refused_as = "Cannot file \"" + proposal.name + "\": ";
        auto decision = filing_decision(*batch, proposal, target, name);
        if (!decision) {
            batch->refuse(proposal, refused_as + decision.error(), false);
            continue;
        }
        auto look = [&batch, &proposal, &refused_as] { return review::still_kept(*batch, proposal, refused_as); };
        const auto now = co_await on_file_pool(app, look);
        if (!now) {
            continue;
        }
        if (*now != proposal.stamp) {
            batch->refuse(proposal, refused_as + "the file was changed since it was proposed", false);
            continue;
        }
        journal::Origin origin;
        origin.path = proposal.origin;
        // Named: GCC 12 destroys non-trivial temporaries of a co_await expression twice.
        detail::FilingRequest request{proposal.file(), *decision, origin, std::nullopt};
        auto filed = co_await detail::file_decided(app, batch->config, std::move(request));
        if (!filed) {
            batch->refuse(proposal, refused_as + filed.error(), false);
            continue;
        }
        // Learning writes rules.json, synced: file work too.
        auto tidy = [&app, &proposal, &decision, &target] {
            review::remove_folder(proposal.folder);
            if (decision->corrected_from) {
                if (auto learnt = learn_user_rules(app, proposal.name, target); !learnt) {
                    log::error_line("Failed to learn from the correction: " + learnt.error());
                }
            }
            return true;
        };
        co_await on_file_pool(app, tidy);
        review::note_filed(*batch->store, proposal, filed->path.string());
        review::Json done{
            {"id", proposal.id}, {"name", proposal.name}, {"category", target}, {"path", filed->path.string()}};
        if (filed->unrecorded) {
            done["error"] = *filed->unrecorded;
        }
        batch->handled(proposal, std::move(done));
    }
    auto close = [&app, &batch] { return review::close_batch(app, *batch, "filed"); };
    co_return co_await on_file_pool(app, close);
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
    auto list = [&app] { return list_proposals(app); };
    auto listed = co_await on_file_pool(app, list);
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
    auto batch = review::open_batch(app, ids);
    if (!batch) {
        return fail(batch);
    }
    for (const Proposal& proposal : batch->taken) {
        const std::string refused_as = "Cannot return \"" + proposal.name + "\": ";
        if (!review::still_kept(*batch, proposal, refused_as)) {
            continue;
        }
        // As undo does: the origin's folder while it exists, else the library folder, under the name it was
        // dropped with or the next free numbered one.
        std::filesystem::path folder = batch->config.main_directory;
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
            batch->refuse(proposal, refused_as + moved.error->error, false);
            continue;
        }
        review::remove_folder(proposal.folder);
        log::line("Returned a file to review to " + folder.string());
        batch->handled(proposal,
                       review::Json{{"id", proposal.id}, {"name", proposal.name}, {"path", moved.path.string()}});
    }
    return review::close_batch(app, *batch, "returned");
}

} // namespace zenfold::categorizer
