#include "lib/command_modules.hpp"

namespace zenfold {

void register_fs_utils_commands(Dispatcher& /*table*/) {}

} // namespace zenfold
