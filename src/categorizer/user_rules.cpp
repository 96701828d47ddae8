/*
 * Keeps a list of word-to-category rules in one JSON file of the app's data folder, and gathers
 * what a prompt should know about the user's choices. Loading, learning and removing rules each
 * take the same mutex before the file is touched; learning and removing share one read, change and
 * write path. A corrected filing is recorded in the journal first, and the words of its file name
 * then become rules. The prompt guidance is built separately, from the configured category
 * descriptions and the journal's recent name edits and corrections, and does not read the rules
 * file.
 */
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "categorizer/categorizer.hpp"
#include "journal/journal.hpp"
#include "lib/log.hpp"
#include "lib/strict_json.hpp"
#include "lib/whole_file.hpp"

namespace zenfold::categorizer {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Orders this process's changes of the rules file: each reads the file, changes it and renames the new one over
// it, so two at once would lose one of them.
struct UserRulesState
{
    // Held from before the read until after the write, and by plain loads too, since a read may
    // move an unreadable file aside.
    std::mutex mutex;
};

// Callers must lock the mutex of this shared state, not one of their own, or their changes would
// not be ordered. They keep the pointer in a local declared before the lock, so the mutex outlives
// the lock on it.
std::shared_ptr<UserRulesState> state_of(const AppHandle& app)
{
    return app.state_or_emplace<UserRulesState>();
}

Result<fs::path> rules_path(const AppHandle& app)
{
    return app_data_file(app, kUserRulesFileName);
}

// {"rules":[{"word":..., "category":...}, ...]}, or the reason the text is not that.
Result<std::vector<UserRule>> parse_rules(const std::string& text)
{
    auto json = parse_strict_json(text);
    if (!json) {
        return fail(json);
    }
    // The key is checked before it is indexed, because indexing a non-const JSON object with a
    // missing key would insert it.
    if (!json->is_object() || !json->contains("rules") || !(*json)["rules"].is_array()) {
        return fail("expected an object with a list \"rules\"");
    }
    std::vector<UserRule> rules;
    for (const auto& rule : (*json)["rules"]) {
        // One malformed entry rejects the whole list instead of being skipped. An empty word is
        // refused, while an empty category passes.
        if (!rule.is_object() || !rule.contains("word") || !rule["word"].is_string() || !rule.contains("category") ||
            !rule["category"].is_string() || rule["word"].get_ref<const std::string&>().empty()) {
            return fail("a rule is not a word and a category");
        }
        rules.push_back(UserRule{rule["word"].get<std::string>(), rule["category"].get<std::string>()});
    }
    return rules;
}

// The rules as stored; the caller holds the state's mutex.
Result<std::vector<UserRule>> read_rules(const fs::path& path)
{
    auto text = read_own_file(path);
    if (!text) {
        return fail("Failed to read the user rules: cannot open " + path.string());
    }
    // A successful read that holds no text means no rules yet: an empty list, not an error.
    if (!*text) {
        return std::vector<UserRule>{};
    }
    // Text that does not parse is no failure for the caller: it gets an empty list, and the reason
    // goes to the log.
    auto rules = parse_rules(**text);
    if (rules) {
        return rules;
    }
    // The fixed lists go on without them; the file is kept for whoever wants to look at it.
    auto aside = set_aside_corrupt(path);
    if (aside) {
        log::line("The user rules file could not be read (" + rules.error() + "); set it aside as " +
                  aside->filename().string());
    } else {
        log::line("The user rules file could not be read (" + rules.error() + ") nor set aside: " + aside.error());
    }
    return std::vector<UserRule>{};
}

// Replaces the file as a whole: written beside it and renamed over it.
Result<void> write_rules(const fs::path& path, const std::vector<UserRule>& rules)
{
    Json json;
    json["rules"] = Json::array();
    for (const auto& rule : rules) {
        json["rules"].push_back({{"word", rule.word}, {"category", rule.category}});
    }
    // Words can come from file names, which need not be valid UTF-8. With the default handler dump
    // would throw on such bytes; this one writes a replacement character instead.
    const std::string text = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (auto written = replace_own_file(path, text); !written) {
        return fail("Failed to write the user rules: ", written);
    }
    return {};
}

// Reads the rules, lets `change` change them and writes them back, under the state's mutex so that no other
// change of this process comes in between. A change that fails writes nothing; its error is returned.
Result<std::vector<UserRule>> change_rules(const AppHandle& app,
                                           const std::function<Result<void>(std::vector<UserRule>&)>& change)
{
    auto path = rules_path(app);
    if (!path) {
        return fail("Failed to write the user rules: ", path);
    }
    auto state = state_of(app);
    std::lock_guard lock(state->mutex);
    auto rules = read_rules(*path);
    if (!rules) {
        return fail(rules);
    }
    // The change works on the list in memory, so returning here leaves the stored rules as they
    // were.
    if (auto changed = change(*rules); !changed) {
        return fail(changed);
    }
    if (auto written = write_rules(*path, *rules); !written) {
        return fail(written);
    }
    // The list as changed, which callers may hand on as the new state without reading again.
    return rules;
}

} // namespace

Result<std::vector<UserRule>> load_user_rules(const AppHandle& app)
{
    auto path = rules_path(app);
    if (!path) {
        return fail("Failed to read the user rules: ", path);
    }
    auto state = state_of(app);
    std::lock_guard lock(state->mutex);
    return read_rules(*path);
}

Result<std::vector<UserRule>> learn_user_rules(const AppHandle& app, std::string_view file_name,
                                               const std::string& category)
{
    // A name without distinctive words ends here with an empty list, before the file is read or
    // written.
    const std::vector<std::string> words = distinctive_words(file_name);
    if (words.empty()) {
        return std::vector<UserRule>{};
    }
    std::vector<UserRule> learnt;
    auto changed = change_rules(app, [&](std::vector<UserRule>& rules) -> Result<void> {
        for (const std::string& word : words) {
            // Dropping the old rule first keeps one rule per word and moves a relearnt word to the
            // end, so the list runs from the least to the most recently learnt. With a→X, b→Y
            // stored, learning a→Z leaves b→Y, a→Z.
            std::erase_if(rules, [&](const UserRule& rule) { return rule.word == word; });
            rules.push_back(UserRule{word, category});
            learnt.push_back(rules.back());
        }
        // The surplus is cut from the front, where the longest unrefreshed rules are. Two rules
        // over the limit means the first two go.
        if (rules.size() > kMaxUserRules) {
            rules.erase(rules.begin(), rules.begin() + static_cast<std::ptrdiff_t>(rules.size() - kMaxUserRules));
        }
        return {};
    });
    if (!changed) {
        return fail(changed);
    }
    // Just the rules made from this name, not the whole list, and handed out once the write has
    // succeeded.
    return learnt;
}

Result<std::vector<UserRule>> remove_user_rule(const AppHandle& app, const std::string& word)
{
    return change_rules(app, [&](std::vector<UserRule>& rules) -> Result<void> {
        // The word must match exactly, including case. Failing when nothing was erased also spares
        // a pointless rewrite of the file.
        if (std::erase_if(rules, [&](const UserRule& rule) { return rule.word == word; }) == 0) {
            return fail("No rule has the word \"" + word + "\"");
        }
        return {};
    });
}

Result<nlohmann::ordered_json> refile(const AppHandle& app, const std::string& id, const std::string& category)
{
    auto record = journal::correct_filing(app, id, category);
    // Rules are learnt only when the record names the category it was corrected from. Otherwise
    // the journal's result, error or record, is returned as it is.
    if (!record || !(*record)["corrected_from"].is_string()) {
        return record;
    }
    // Only the last part of the path is used, so folder names never turn into rules.
    const std::string name = fs::path((*record)["path"].get<std::string>()).filename().string();
    auto learnt = learn_user_rules(app, name, category);
    // The journal already holds the correction at this point, so a failure to learn is logged and
    // the call still succeeds.
    if (!learnt) {
        log::error_line(learnt.error());
    } else if (!learnt->empty()) {
        // The words come from a file name: only in debug mode.
        std::string words;
        for (const auto& rule : *learnt) {
            words += (words.empty() ? "" : ", ") + rule.word;
        }
        log::line_or_debug("Learnt " + std::to_string(learnt->size()) + " rule(s) from a correction",
                           "Learnt " + std::to_string(learnt->size()) + " rule(s) from a correction: " + words);
    }
    return record;
}

// Each source is optional: an invalid description or a failed journal query is logged and leaves
// out its own part, so the caller always gets usable guidance, possibly empty.
ai::CategoryGuidance category_guidance(const AppHandle& app, const config::Config& config)
{
    ai::CategoryGuidance guidance;
    for (const auto& [category, hint] : config.category_hints) {
        if (auto valid = config::validate_category_hint(category, hint); !valid) {
            // Written by hand past the settings' checks: left out rather than sent.
            log::line("A category description is left out of the prompt: it is not one line of at most " +
                      std::to_string(config::kMaxCategoryHintChars) + " characters");
            continue;
        }
        guidance.hints.emplace(category, hint);
    }
    // Past names are looked up only when renaming is on; otherwise no name is asked for and no
    // name examples are added.
    if (config.rename_files) {
        guidance.ask_name = true;
        auto edits = journal::recent_name_edits(app, ai::prompts::kMaxNameExamples);
        if (!edits) {
            log::line("The user's names are left out of the prompt: " + edits.error());
        } else {
            for (auto& edit : *edits) {
                guidance.name_examples.push_back(
                    ai::NameExample{std::move(edit.original_name), std::move(edit.name), std::move(edit.summary)});
            }
        }
    }
    auto corrections = journal::recent_corrections(app, ai::prompts::kMaxExamples);
    if (!corrections) {
        log::line("Corrections are left out of the prompt: " + corrections.error());
        return guidance;
    }
    for (auto& correction : *corrections) {
        guidance.examples.push_back(ai::CategoryExample{std::move(correction.file_name), std::move(correction.summary),
                                                        std::move(correction.category),
                                                        std::move(correction.corrected_from)});
    }
    return guidance;
}

} // namespace zenfold::categorizer
