#pragma once

// Each module's rows of the command table, registered by build_command_table. One function per module, each in
// its own commands_<module>.cpp beside this header.

#include "lib/dispatcher.hpp"

namespace zenfold {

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

} // namespace zenfold
