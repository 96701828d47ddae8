/*
 * Passes one local Dispatcher by reference through the register functions in turn and returns it;
 * a new module's rows appear only once its function is called here.
 */
#include "commands/commands.hpp"

#include "commands/command_modules.hpp"

namespace zenfold {

Dispatcher build_command_table()
{
    Dispatcher table;
    register_config_commands(table);
    register_fs_utils_commands(table);
    register_file_processor_commands(table);
    register_file_watcher_commands(table);
    register_ai_model_commands(table);
    register_ai_server_commands(table);
    register_journal_commands(table);
    register_downloads_commands(table);
    register_model_server_commands(table);
    register_categorizer_commands(table);
    return table;
}

} // namespace zenfold
