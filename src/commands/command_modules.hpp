#pragma once

// Each module's rows of the command table, registered by build_command_table. One function per module, each in
// its own commands_<module>.cpp beside this header.

#include <type_traits>
#include <utility>

#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"

namespace zenfold {

// A command's answer for what an operation returned: its error as it is (text, kind and status), else its value as
// JSON, or null for an operation without one.
template <typename T> CommandResult answer(Result<T> result)
{
    if (!result) {
        return fail(result);
    }
    if constexpr (std::is_void_v<T>) {
        return nlohmann::ordered_json(nullptr);
    } else {
        return nlohmann::ordered_json(std::move(*result));
    }
}

// The same with the value turned into JSON by `to_json`.
template <typename T, typename ToJson> CommandResult answer(Result<T> result, ToJson&& to_json)
{
    if (!result) {
        return fail(result);
    }
    return std::forward<ToJson>(to_json)(*result);
}

void register_config_commands(Dispatcher& table);
void register_fs_utils_commands(Dispatcher& table);
void register_file_processor_commands(Dispatcher& table);
void register_file_watcher_commands(Dispatcher& table);
void register_ai_model_commands(Dispatcher& table);
void register_ai_server_commands(Dispatcher& table);
void register_journal_commands(Dispatcher& table);
void register_downloads_commands(Dispatcher& table);
void register_model_server_commands(Dispatcher& table);
void register_categorizer_commands(Dispatcher& table);

// Gives the app's document readers the text recognition languages of the saved configuration (when the intake
// watcher starts and on every save); readers that loaded others are ended when idle.
void apply_ocr_languages(const AppHandle& app);

} // namespace zenfold
