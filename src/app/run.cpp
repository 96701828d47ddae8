#include "app/app.hpp"

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "lib/app_handle.hpp"
#include "secrets/secrets.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/shell.hpp"

namespace zenfold {
namespace shell {
const std::vector<PackedFile>& packed_icons();
} // namespace shell

namespace {

constexpr const char* kUsage = "usage: zenfold [--automation]\n";

} // namespace

int run(int argc, char** argv)
{
    return run(argc, argv, {});
}

int run(int argc, char** argv, const std::function<void(const AppHandle&)>& prepare)
{
    shell::gtk::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--automation") {
            options.automation = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--version") {
            std::cout << kProductName << ' ' << kAppVersion << '\n';
            return 0;
        } else {
            std::cerr << "zenfold: unknown option " << arg << '\n' << kUsage;
            return 2;
        }
    }
    options.pages = &shell::packed_pages();
    options.icons = &shell::packed_icons();
    options.setup = run_setup_hook;
    options.exit_handling = handle_exit_event;

    const Dispatcher table = build_command_table();
    const AppHandle app = AppHandle::create({own_executable_dir()});
    // The desktop keeps a model server's API key in the Secret Service; `prepare` may choose otherwise.
    secrets::use_key_store(app, secrets::KeyStore::Keyring);
    if (prepare) {
        prepare(app);
    }
    const int status = shell::gtk::run_application(app, table, options);

    // Background work (watcher threads, the runtime's workers) is not joined: the exit handling has stopped what
    // must be stopped, and every file operation is safe to cut short.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

} // namespace zenfold
