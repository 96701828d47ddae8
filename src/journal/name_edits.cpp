#include "journal/name_edits.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "journal/journal.hpp"
#include "journal/store.hpp"

namespace zenfold::journal {
namespace {

using Json = nlohmann::ordered_json;

// A record the user named, as the name question shows it.
struct NamedFiling
{
    std::string id;
    NameEdit edit;
};

// The name the user gave the record's file, when it stands: named by the user, not undone.
std::optional<NameEdit> name_edit_of(const Json& record)
{
    static const Json kNone;
    auto field = [&record](const char* key) -> const Json& {
        auto found = record.find(key);
        return found != record.end() ? *found : kNone;
    };
    if (field("named_by") != "user" || field("undone") != false || !field("original_name").is_string() ||
        !field("path").is_string() || !field("id").is_string()) {
        return std::nullopt;
    }
    return NameEdit{field("original_name").get<std::string>(),
                    std::filesystem::path(field("path").get<std::string>()).filename().string(),
                    field("summary").is_string() ? field("summary").get<std::string>() : ""};
}

// Every filing the user named, in the order of their records' last lines, the most recent first. Read from the
// journal once, on first use (and again after the journal was rewritten), then kept up to date by each appended
// record, so a filing with renaming on reads no part of the journal.
struct NameEditsState
{
    // Guards everything below. Held while the journal is read, so a record appended meanwhile is applied after it.
    std::mutex mutex;
    bool known = false;
    std::vector<NamedFiling> filings;

    // The record's last line is now the newest: it goes first, or out when it no longer stands.
    void apply(const Json& record)
    {
        auto found = record.find("id");
        if (found == record.end() || !found->is_string()) {
            return;
        }
        const std::string id = found->get<std::string>();
        std::erase_if(filings, [&id](const NamedFiling& filing) { return filing.id == id; });
        if (auto edit = name_edit_of(record)) {
            filings.insert(filings.begin(), NamedFiling{id, std::move(*edit)});
        }
    }
};

std::shared_ptr<NameEditsState> name_edits_state(const AppHandle& app)
{
    return app.state_or_emplace<NameEditsState>();
}

Result<std::vector<NamedFiling>> read_named_filings(const AppHandle& app)
{
    auto index = store::JournalIndex::read(app);
    if (!index) {
        return fail(index);
    }
    std::vector<NamedFiling> filings;
    for (std::size_t at : index->newest_last_lines()) {
        // Most records were not named by the user: only theirs are parsed.
        if (index->last_line(at).find("\"named_by\":\"user\"") == std::string_view::npos) {
            continue;
        }
        auto entry = index->entry(at);
        if (!entry) {
            continue;
        }
        if (auto edit = name_edit_of(entry->record)) {
            filings.push_back(NamedFiling{entry->record["id"].get<std::string>(), std::move(*edit)});
        }
    }
    return filings;
}

} // namespace

Result<std::vector<NameEdit>> recent_name_edits(const AppHandle& app, std::size_t limit)
{
    auto state = name_edits_state(app);
    std::lock_guard lock(state->mutex);
    if (!state->known) {
        auto filings = read_named_filings(app);
        if (!filings) {
            return fail(filings);
        }
        state->filings = std::move(*filings);
        state->known = true;
    }
    std::vector<NameEdit> edits;
    for (const NamedFiling& filing : state->filings) {
        if (edits.size() >= limit) {
            break;
        }
        edits.push_back(filing.edit);
    }
    return edits;
}

void store::note_name_edits(const AppHandle& app, const nlohmann::ordered_json& record)
{
    auto state = name_edits_state(app);
    std::lock_guard lock(state->mutex);
    if (state->known) {
        state->apply(record);
    }
}

void store::forget_name_edits(const AppHandle& app)
{
    auto state = name_edits_state(app);
    std::lock_guard lock(state->mutex);
    state->known = false;
    state->filings.clear();
}

} // namespace zenfold::journal
