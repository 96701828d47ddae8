#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/agents/agents.hpp"
#include "config/config.hpp"
#include "file_processor/file_processor.hpp"
#include "fs_utils/fs_utils.hpp"
#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::categorizer {

// Decides the category of one extracted file and moves the file from the intake folder into that category's
// folder inside the library folder. Reads the configuration afresh. With an empty category list the file is left
// where it is and the result is success. On success the file has left the intake folder.
boost::asio::awaitable<Result<void>> categorize_and_move_file(AppHandle app, file_processor::ProcessedFile file);

// A category and who chose it: the model, or the keyword rules with the reason the model's answer was not used
// (the text of the line logged for it). `summary` is the model's summary whenever it gave one.
struct Decision
{
    std::string category;
    bool by_model = false;
    std::optional<std::string> reason;
    std::optional<std::string> summary;
    // The category the categoriser chose, when the user files the file into another one (a proposal accepted into
    // another category): the filing is then a correction, as refile's.
    std::optional<std::string> corrected_from = std::nullopt;
    // The name the file is filed under when renaming is on and a safe name came of the decision (safe_file_name);
    // none keeps the file's own name. Given by whoever decided the category, unless the user typed it.
    std::optional<std::string> name = std::nullopt;
    bool named_by_user = false;
};

// The longest name before the extension, in bytes.
inline constexpr std::size_t kMaxNameBytes = 120;

// A proposed name (the model's, untrusted) made into a safe file name for the file now called `original`: "/" and
// the backslash become "-", control characters and the marks that turn the direction of text become spaces, runs of
// spaces and of dots shrink to one (never ".."), no leading dot, dash or space and no trailing dot or space, Unicode
// NFC, at most kMaxNameBytes bytes cut on a character boundary, and then the original's extension, whatever the
// proposal ends with (a proposal ending in that extension loses it first; without an extension no dot is left). A
// proposal with nothing usable (empty, only dots or spaces, only the extension) gives `original` unchanged. Names that
// other systems reserve (CON, NUL, COM1) are kept: this is Linux, where they are ordinary names.
std::string safe_file_name(std::string_view proposed, const std::string& original);

// A name the user typed for the file now called `original`, checked by the same rules and refused in words ("A name
// cannot contain '/'") rather than mended; the name to file under (NFC, with the original's extension).
Result<std::string> typed_file_name(std::string_view typed, const std::string& original);

// The first date in a text as YYYY-MM-DD: ISO (2026-03-02), DD.MM.YYYY, MM/DD/YYYY when `month_first` else
// DD/MM/YYYY, and written out in English or German ("2 March 2026", "March 2, 2026", "2. März 2026"). Impossible
// dates and years outside 1900-2099 are passed over.
std::optional<std::string> date_in_text(std::string_view text, bool month_first);

// Whether the user's locale (LC_ALL, LC_TIME, LANG) writes the month before the day (en_US, en_PH).
bool month_first_locale();

// The keyword rules' name: the file's own, with the first date of its text in front ("2026-03-02 scan0001.pdf")
// when there is one and the name does not start with it already.
std::string rules_file_name(const std::string& original, std::string_view text, bool month_first);

// A model server the user runs, as configured; its key is looked up where the host keeps it.
struct ModelServer
{
    std::string url;
    std::string model;
};

// The client of a model server of the user's: with `typed_key` when one is given (a key being tried on a page),
// else with the key the host keeps for the server's address. Asks the keyring over D-Bus: run it on the pool for
// blocking work.
Result<ai::LlamaServerClient> model_server_client(const AppHandle& app, const ModelServer& server,
                                                  std::string_view typed_key = {});

// Why the last file went to the keyword rules while a model server was set; none before the first such file.
std::optional<std::string> last_model_server_fault(const AppHandle& app);

// A word of file names that a correction of the user's tied to a category.
struct UserRule
{
    std::string word; // lower-cased, as distinctive_words gives it
    std::string category;

    bool operator==(const UserRule&) const = default;
};

// The keyword rules. First the user's rules, the most recently learnt first: the category of the first rule whose
// word is a word of the file name (words_of) and whose category is listed. Then the fixed lists: the first
// category (in list order) whose keyword row for the extension holds, or whose lower-cased text the lower-cased
// file name contains; else the first category, or "misc" for an empty list. `content_kind` is accepted and not
// used.
std::string categorize_with_heuristics(std::string_view file_name, std::string_view file_extension,
                                       std::string_view content_kind, const std::vector<std::string>& categories,
                                       const std::vector<UserRule>& user_rules = {});

// The words of a file name (without its extension) that can make a user rule, each once, in order: words of at
// least 4 letters that are no stop word (English, German, and words every kind of file name holds: "scan",
// "copy", month names, ...) and hold no keyword of the fixed lists.
std::vector<std::string> distinctive_words(std::string_view file_name);

// The user's rules live in `rules.json` of the application data folder (mode 0600), oldest first, at most
// kMaxUserRules (the oldest go first). Not in config.json: they are learnt, not set.
inline constexpr const char* kUserRulesFileName = "rules.json";
inline constexpr std::size_t kMaxUserRules = 500;

// The user's rules. A missing file holds none. A file that is not a rules file is renamed aside, as
// "rules.json.corrupt-{YYYY-MM-DD}" (numbered when taken), and logged; the rules are then none, so the fixed lists
// go on alone. Fails only when the application data folder cannot be found.
Result<std::vector<UserRule>> load_user_rules(const AppHandle& app);

// Adds a rule for each distinctive word of `file_name`, tied to `category` (a word already tied to another
// category moves to this one and becomes the newest). Returns the rules added or moved.
Result<std::vector<UserRule>> learn_user_rules(const AppHandle& app, std::string_view file_name,
                                               const std::string& category);

// Removes the rule of `word`; the rules left. Refused as "No rule has the word \"{word}\"".
Result<std::vector<UserRule>> remove_user_rule(const AppHandle& app, const std::string& word);

// "Move to...": journal::correct_filing, then, when the file now stands corrected, learn_user_rules from its name
// (a failure to learn is logged; the move stands). The record as it reads now.
Result<nlohmann::ordered_json> refile(const AppHandle& app, const std::string& id, const std::string& category);

// What the category question is told besides the category names: the configured descriptions that
// config::validate_category_hint accepts (others are left out and logged), the last ai::prompts::kMaxExamples
// corrections of the journal, and with renaming on the request for a name and the last
// ai::prompts::kMaxNameExamples names the user gave files.
ai::CategoryGuidance category_guidance(const AppHandle& app, const config::Config& config);

// Moves `source` to `destination` (a full file path whose folder exists) by a copy and the deletion of the
// source, never by a rename of the source and never over an existing file: a taken name is resolved to the first
// free "name (1).ext", "name (2).ext", ... The copy is published whole or not at all.
Result<void> move_file(fs_utils::Moves& moves, const std::filesystem::path& source,
                       const std::filesystem::path& destination);

// A file that arrives while the inference server is still loading its model waits this long at most for it to
// answer its health check (asking every kServerReadyPoll), unless the server exits or is stopped first. A file
// that arrives while no server runs goes to the keyword rules at once.
// A model server of the user's that answers 503 (still loading its model) is asked again every
// kModelServerLoadingPoll, for as long.
inline constexpr std::chrono::seconds kServerReadyWait{120};
inline constexpr std::chrono::milliseconds kServerReadyPoll{250};
inline constexpr std::chrono::seconds kModelServerLoadingPoll{1};

// What each file between the intake folder and its category folder is doing. Files are told apart by their identity
// on disk (a file dropped while another of its name is being filed is another row); the pages see their name in the
// intake folder. Every stage change goes to the pages as "file-stage" ({name, stage, position, since, progress,
// estimate_s}: stage "waiting", "reading", "summarising", "choosing category" or "filing"; position the place in
// the queue for the model while waiting, else null; since the stage's start in seconds since the epoch; progress 0
// to 1 while with the model, else null; estimate_s the seconds left, from this session's measured speeds, null
// until a file has been measured), model progress at most four times a second per file. A file that leaves the
// list sends "file-left" ({name, decided_by: "model", "rules" or null when not filed}); the last one of a batch
// sends "batch-done" ({filed, by_model, by_rules, seconds, text, notify}).

// What the intake watcher tells the list, and all it tells it: a file arrived in the intake folder and waits for
// a task; a file went away from it (the user removed it), so a file that no task has yet leaves the list, with a
// log line. Everything between, the categoriser reports itself while it has the file.
void note_queued(const AppHandle& app, const std::filesystem::path& intake_path);
void note_gone(const AppHandle& app, const std::filesystem::path& intake_path);

// The intake watcher's task for one file, handed over once: reads the file once its writer is done (a file that
// cannot be read is described by its name), decides its category and files it, reporting each stage to the list.
// A file gone from the intake folder, or filed by the rules at the user's request before its task came, is left
// alone. Errors are logged; a file not filed leaves the list.
boost::asio::awaitable<void> file_from_intake(AppHandle app, std::filesystem::path intake_path);

// The files in progress, in queue order, as "file-stage" carries them.
nlohmann::ordered_json list_in_progress(const AppHandle& app);
// The batch in progress: {filed, by_model, by_rules, since} (since null when no file is in progress).
nlohmann::ordered_json in_progress_batch(const AppHandle& app);

// The reason recorded for a file filed by file_by_rules_now.
inline constexpr const char* kRulesAtUserRequest = "Filed by the keyword rules at the user's request";

// Files the file of that name in the intake folder by the keyword rules now (the first of that name to arrive that is
// not yet being moved, should two be listed): a file waiting for the model leaves
// the queue, a model request under way is stopped, and a file not yet read is filed here. Errors in words for a
// name not in progress, for a file whose move has already begun, and while no category is configured (nothing is
// touched then). Completes once the file is filed or its task
// has been told to file it by the rules.
boost::asio::awaitable<Result<void>> file_by_rules_now(AppHandle app, std::string name);

// Review before filing (config.json's `reviewBeforeFiling`): a decided file waits in the review place as a proposal
// until the user files or returns it. A proposal lists as {id, name, category, decided_by ("model" or "rules"),
// reason, summary_available, duplicate_of (the path of a filed file with the same bytes, or null), proposed_name (the
// safe name it is to be filed under, or null when it keeps its own), since (seconds since the epoch)}. Every change
// sends "proposals-changed" {count}.
inline constexpr const char* kProposalsChangedEvent = "proposals-changed";

// The proposals, oldest first. One whose file is no longer in the review place is dropped, with a line. Blocking.
Result<nlohmann::ordered_json> list_proposals(const AppHandle& app);

// Files the named proposals, each into its proposed category or, when given, into `category`: the same filing as
// a decided file's (journal record, "file-filed", undo). Another category than the proposed one is a correction,
// as refile's: the record says `corrected_from` and the rules learn from the name. Answers {filed: [{id, name,
// category, path}], refused: [{id, name, reason}]}, a filed entry with an `error` when the journal could not record
// it: an unknown or handled id, a category that is not configured, a
// file changed or gone since, or one that another call is filing or returning, is refused in words naming the file
// while the others go through. A `name` the user typed (for one proposal only, else the call fails) is checked by
// typed_file_name and refused in its words, the proposal staying as it was; a good one files the file under it, and
// when it differs from the name the file would get anyway the record says `named_by: "user"`, which makes it one of
// the user's name examples.
boost::asio::awaitable<Result<nlohmann::ordered_json>> accept_proposals(AppHandle app, std::vector<std::string> ids,
                                                                        std::optional<std::string> category,
                                                                        std::optional<std::string> name = std::nullopt);

// accept_proposals of every proposal, each into its own category (one whose category is gone is refused).
boost::asio::awaitable<Result<nlohmann::ordered_json>> accept_all_proposals(AppHandle app);

// Puts the named proposals' files back where they were dropped from, as undo does (the origin's folder while it
// exists, else the library folder; never over another file). Answers {returned: [{id, name, path}], refused: [...]}.
// Blocking.
Result<nlohmann::ordered_json> return_proposals(const AppHandle& app, const std::vector<std::string>& ids);

} // namespace zenfold::categorizer
