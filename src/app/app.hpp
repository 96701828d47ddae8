#pragma once

namespace zenfold {

// Builds the desktop application, runs its event loop and, once it has ended and the exit handling has run, ends
// the process with the exit status. `--automation` lets WebKitWebDriver drive the windows.
int run(int argc, char** argv);

} // namespace zenfold
