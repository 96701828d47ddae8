#pragma once

// The files of the review place on disk: where a proposal's decision and document are kept, the decision's JSON,
// and the checks that what is read back there is ours. Shared by the files of this module only.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "journal/journal.hpp"
#include "lib/result.hpp"

namespace zenfold::categorizer::review {

// The review place: a folder inside the intake folder, which the watcher does not look into (it watches one
// folder and files only regular files), so a file kept there is never read or decided again. One folder per
// proposal, named by its id, holds the decision `proposal.json` and the sub-folder `document` with the file alone,
// so no name a file can have meets the decision or its temporary file. Proposals kept before that sub-folder
// existed hold the file beside the decision, and still load.
inline constexpr const char* kReviewFolderName = ".review";
inline constexpr const char* kProposalFileName = "proposal.json";
inline constexpr const char* kDocumentFolderName = "document";

// Caps on what is read back from the review place: a decision holds a summary and a few names; the index one entry
// per proposal.
inline constexpr std::size_t kMaxDecisionBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxIndexBytes = std::size_t{64} << 20;

std::filesystem::path review_place(const std::filesystem::path& library);

using Json = nlohmann::ordered_json;
using Stamp = journal::FileStamp;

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
    double since = 0;             // seconds since the epoch
    Stamp stamp;                  // of the file when it was proposed
    std::filesystem::path folder; // its folder in the review place
    // The file's name in the document folder, as the move gave it; none for a proposal whose file lies beside its
    // decision under `name`.
    std::optional<std::string> stored_as;
    // The SHA-256 of its bytes, learnt once another proposal has the same size; none until then.
    std::optional<std::string> sha256;

    std::filesystem::path file() const;
};

// The proposal as recorded in its decision and in the index.
Json recorded(const Proposal& proposal);

// The proposal as the pages list it; `same_as_waiting` names another proposal, listed before it, with the same bytes.
Json listed(const Proposal& proposal, const std::optional<std::string>& same_as_waiting);

// The text of its decision file.
std::string decision_text(const Proposal& proposal);

// Ids are made by new_id: letters and digits only, so an id is always a plain folder name of the review place.
bool is_id(const std::string& id);
std::string new_id();

// A proposal as recorded (in its folder or in the index), or none for one that is not (torn or foreign): its id is
// its folder's name, and its file is a plain name of that folder or of its document folder.
std::optional<Proposal> proposal_from(const nlohmann::json& value, const std::filesystem::path& folder);

// The decision of the proposal folder `folder`, read only when it is a small regular file. Fails with words.
Result<Proposal> read_decision(const std::filesystem::path& folder);

// The temporary file of a decision being written, which a crash can leave behind: ours, never a user's file.
bool is_decision_leftover(const std::string& name);

// Removes what the review keeps in a proposal's folder (its decision, a decision's leftover, the empty document
// folder) and the folder when it is then empty: a file left there is never deleted.
void remove_folder(const std::filesystem::path& folder);

// The stamp of a regular file that is not a link; none for anything else.
std::optional<Stamp> stamp_of(const std::filesystem::path& path);

// Whether `origin`, as read back from the review place, is a place a file may be returned to or recorded as come
// from: an absolute path whose folder is outside the intake folder `intake`. Anything else was not written by us.
bool is_sound_origin(const std::string& origin, const std::filesystem::path& intake);

} // namespace zenfold::categorizer::review
