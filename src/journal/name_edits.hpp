#pragma once

// The names the user gave filed files, kept in memory for the name question, inside the module.

#include <nlohmann/json.hpp>

#include "lib/app_handle.hpp"

namespace zenfold::journal::store {

// An appended record: the names kept follow it (its filing now the newest, a name given, undone or moved).
void note_name_edits(const AppHandle& app, const nlohmann::ordered_json& record);

// The journal was rewritten (its oldest half dropped): the names kept are read from it again when next asked for.
void forget_name_edits(const AppHandle& app);

} // namespace zenfold::journal::store
