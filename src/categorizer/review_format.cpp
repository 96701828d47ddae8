/*
 * Turns a proposal into the JSON kept in its folder and in the index, and turns such JSON back
 * into a proposal after checking it. Writing goes through recorded, which decision_text dumps for
 * the decision file; reading goes through proposal_from, which read_decision calls for one folder
 * and the index loader for each entry, so a field added on one side needs its counterpart on the
 * other. The remaining functions work on the folder itself: its paths, its removal and the stamp
 * of a file. No state is held here, so locking is left to the callers that share proposals.
 */
#include "categorizer/review_format.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "categorizer/categorizer.hpp"
#include "lib/random_name.hpp"
#include "lib/whole_file.hpp"

namespace zenfold::categorizer::review {
namespace {

namespace fs = std::filesystem;

Json optional_text(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

// A null, missing or wrongly typed field reads as none, so a bad optional field does not cost the
// whole proposal.
std::optional<std::string> text_or_none(const nlohmann::json& value, const char* key)
{
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

// A name that stays inside the folder it is joined to.
bool is_plain_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool is_digest(const std::string& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// `inner` is `outer` or lies below it, by their components.
bool is_within(const fs::path& inner, const fs::path& outer)
{
    // The comparison is by whole components: for outer "/lib", "/lib/a" is within but "/library"
    // is not. With outer "/lib/" the walk stops at its empty last component, which the next test
    // accepts.
    auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    // A trailing separator of `outer` shows as one empty component.
    return outer_end == outer.end() || (std::next(outer_end) == outer.end() && outer_end->empty());
}

} // namespace

fs::path review_place(const fs::path& library)
{
    // The parent of this path must stay the intake folder: read_folder gives undecided files back
    // to place.parent_path().
    return library / ".tmp" / kReviewFolderName;
}

fs::path Proposal::file() const
{
    return stored_as ? folder / kDocumentFolderName / *stored_as : folder / name;
}

namespace {

// The fields of the decision itself, first in both forms of a proposal.
Json decided(const Proposal& proposal)
{
    return Json{{"id", proposal.id},
                {"name", proposal.name},
                {"category", proposal.category},
                {"decided_by", proposal.by_model ? "model" : "rules"},
                {"reason", optional_text(proposal.reason)}};
}

} // namespace

Json recorded(const Proposal& proposal)
{
    Json value = decided(proposal);
    value["summary"] = optional_text(proposal.summary);
    value["origin"] = optional_text(proposal.origin);
    value["duplicate_of"] = optional_text(proposal.duplicate_of);
    value["proposed_name"] = optional_text(proposal.proposed_name);
    value["since"] = proposal.since;
    value["size"] = proposal.stamp.size;
    value["mtime_ns"] = proposal.stamp.mtime_ns;
    // Left out rather than written as null, because proposal_from refuses a stored_as that is not
    // a string.
    if (proposal.stored_as) {
        value["stored_as"] = *proposal.stored_as;
    }
    if (proposal.sha256) {
        value["sha256"] = *proposal.sha256;
    }
    return value;
}

Json listed(const Proposal& proposal, const std::optional<std::string>& same_as_waiting)
{
    Json value = decided(proposal);
    // The page is told only that a summary exists, not its text.
    value["summary_available"] = proposal.summary.has_value();
    value["duplicate_of"] = optional_text(proposal.duplicate_of);
    value["same_as_waiting"] = optional_text(same_as_waiting);
    value["proposed_name"] = optional_text(proposal.proposed_name);
    value["since"] = proposal.since;
    return value;
}

std::string decision_text(const Proposal& proposal)
{
    // File names may hold bytes that are not UTF-8; the replace handler substitutes them, where
    // the default one would throw.
    return recorded(proposal).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_id(const std::string& id)
{
    // The cast matters: isalnum is undefined for a negative char.
    return !id.empty() && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string new_id()
{
    return random_suffix() + random_suffix();
}

std::optional<Proposal> proposal_from(const nlohmann::json& value, const fs::path& folder)
{
    // The object test comes first because value() throws on anything else, including the discarded
    // result of a failed parse. The null default makes a missing field fail like one of the wrong
    // type. A size of -1 is refused, while a negative mtime_ns is allowed.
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
    // Tying the id to the folder name refuses a decision copied into another folder, and an index
    // id such as "a/b", whose last component is only "b".
    if (!is_id(proposal.id) || proposal.id != folder.filename().string() || !is_plain_name(proposal.name)) {
        return std::nullopt;
    }
    if (auto stored = value.find("stored_as"); stored != value.end()) {
        if (!stored->is_string() || !is_plain_name(stored->get<std::string>())) {
            return std::nullopt;
        }
        proposal.stored_as = stored->get<std::string>();
    } else if (proposal.name == kProposalFileName || proposal.name == kDocumentFolderName ||
               is_decision_leftover(proposal.name)) {
        // Beside its decision, a file of one of these names would be one of ours.
        return std::nullopt;
    }
    proposal.category = value["category"].get<std::string>();
    proposal.by_model = value.value("decided_by", "") == "model";
    proposal.reason = text_or_none(value, "reason");
    proposal.summary = text_or_none(value, "summary");
    proposal.origin = text_or_none(value, "origin");
    proposal.duplicate_of = text_or_none(value, "duplicate_of");
    proposal.sha256 = text_or_none(value, "sha256");
    // A malformed digest is dropped without refusing the proposal, since learn_digests_of_copies
    // computes missing ones for files of equal size.
    if (proposal.sha256 && !is_digest(*proposal.sha256)) {
        proposal.sha256.reset(); // learnt again when needed
    }
    // Written by hand or by a newer version: only a name the same rules allow is kept.
    if (auto proposed = text_or_none(value, "proposed_name")) {
        if (safe_file_name(*proposed, proposal.name) == *proposed) {
            proposal.proposed_name = std::move(proposed);
        }
    }
    proposal.since = value["since"].get<double>();
    // This is the stamp recorded at proposal time, not a fresh one, so comparing it with stamp_of
    // shows whether the file has changed since.
    proposal.stamp = Stamp{value["size"].get<std::uint64_t>(), value["mtime_ns"].get<std::int64_t>()};
    proposal.folder = folder;
    return proposal;
}

Result<Proposal> read_decision(const fs::path& folder)
{
    auto text = read_bounded_regular_file(folder / kProposalFileName, kMaxDecisionBytes);
    if (!text) {
        return fail(text);
    }
    // With exceptions off, torn text parses to a discarded value, which proposal_from turns into
    // none.
    auto proposal = proposal_from(nlohmann::json::parse(*text, nullptr, false), folder);
    if (!proposal) {
        return fail("not a decision of ours (torn, or written by hand)");
    }
    return std::move(*proposal);
}

bool is_decision_leftover(const std::string& name)
{
    // replace_whole_file's ".proposal.json.{random}.tmp".
    const std::string start = std::string(".") + kProposalFileName + ".";
    // ".proposal.json.ab12.tmp" matches; "proposal.json" itself does not, lacking the leading dot.
    return name.starts_with(start) && name.ends_with(".tmp");
}

void remove_folder(const fs::path& folder)
{
    std::error_code error;
    // The decision goes first: if the removal is cut short, the next load finds a folder without a
    // decision and gives back whatever file it still holds.
    fs::remove(folder / kProposalFileName, error);
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (is_decision_leftover(it->path().filename().string())) {
            // A separate error code, so that one leftover that cannot be removed does not end the
            // loop.
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
    // Each only when empty (and the document folder only when it is a folder): a file left there is never deleted.
    if (fs::is_directory(fs::symlink_status(folder / kDocumentFolderName, error))) {
        fs::remove(folder / kDocumentFolderName, error);
    }
    fs::remove(folder, error);
}

std::optional<Stamp> stamp_of(const fs::path& path)
{
    struct stat info
    {};
    // lstat looks at the link itself, so a link fails the regular-file test even when its target
    // is a regular file.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    // Widened before multiplying, so the product is 64-bit: 5 s and 20 ns give 5000000020.
    return Stamp{static_cast<std::uint64_t>(info.st_size),
                 static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

bool is_sound_origin(const std::string& origin, const fs::path& intake)
{
    const fs::path path(origin);
    // Refuses relative paths, "/a/../b" (not in normal form) and "/a/b/" (empty file name).
    if (!path.is_absolute() || path.lexically_normal() != path || !is_plain_name(path.filename().string())) {
        return false;
    }
    // Through links too: a folder that leads into the intake folder is the intake folder.
    std::error_code error;
    // The weak form accepts a folder that no longer exists, resolving links in the part that does.
    const fs::path folder = fs::weakly_canonical(path.parent_path(), error);
    if (error) {
        return false;
    }
    const fs::path inbox = fs::weakly_canonical(intake, error);
    // Both views must lie outside. With intake "/lib/.tmp" and "/lib/.tmp/x" a link to "/home",
    // the resolved folder is outside, but the path as written is not, so it is refused.
    return !error && !is_within(folder, inbox) && !is_within(path.parent_path(), intake.lexically_normal());
}

} // namespace zenfold::categorizer::review
