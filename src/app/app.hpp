#pragma once

#include <functional>

#include "lib/app_handle.hpp"

namespace zenfold {

// Builds the desktop application, runs its event loop and, once it has ended and the exit handling has run, ends
// the process with the exit status. `--automation` lets WebKitWebDriver drive the windows.
int run(int argc, char** argv);

// The same, with `prepare` run on the new application handle before the shell starts (test builds register
// their settings there).
int run(int argc, char** argv, const std::function<void(const AppHandle&)>& prepare);

} // namespace zenfold
