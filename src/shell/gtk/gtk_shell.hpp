#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "lib/result.hpp"
#include "shell/shell.hpp"

namespace zenfold::shell::gtk {

struct Options
{
    // Lets WebKitWebDriver drive the real windows, and opens the pages to WebKit's inspector; off unless asked
    // for (--automation).
    bool automation = false;
    // The packed pages served under app://zenfold/ and the packed icons (the window icon is "/128x128.png").
    const std::vector<PackedFile>* pages = nullptr;
    const std::vector<PackedFile>* icons = nullptr;
    // Called on the loop thread each time a window's page has finished loading (the start-up benchmark uses it).
    std::function<void(const std::string& label)> on_page_loaded;
    // The program's setup, run once the main window exists and before the first page call is served (a failure
    // ends the process with status 1), and its exit handling, run for every exit request and once more when the
    // loop has ended; it ends by asking the handle to exit. The application gives the command layer's; without
    // one, an exit request ends the loop at once.
    std::function<Result<void>(const AppHandle&)> setup;
    std::function<void(const AppHandle&)> exit_handling;
};

// Whether the pages may be inspected (WebKit's developer extras). The inspector can read and drive a page from
// outside, so a release build started normally never allows it; a debug build, or --automation, does.
inline bool developer_extras_enabled(const Options& options)
{
#ifdef NDEBUG
    return options.automation;
#else
    (void)options;
    return true;
#endif
}

// Runs the desktop application on GTK 3 + WebKitGTK: creates the main window, runs the setup, serves page
// calls through the bridge, and runs the exit handling on Quit, on closing the last window, on SIGINT/SIGTERM and
// when the program asks. Returns the exit status once the loop has ended and the exit handling has run.
int run_application(const AppHandle& app, const Dispatcher& table, const Options& options);

} // namespace zenfold::shell::gtk
