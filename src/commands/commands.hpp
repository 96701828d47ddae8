#pragma once

#include "lib/dispatcher.hpp"

namespace zenfold {

// Every command the pages can call, with its keyed arguments and mode. Fixed when the application is built.
Dispatcher build_command_table();

} // namespace zenfold
