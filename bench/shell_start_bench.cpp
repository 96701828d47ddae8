// zenfold as built, with one addition: it writes "loaded" on standard output when the main page has finished
// loading. run_shell_bench.sh times process start to that line and samples the memory of the process tree.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "commands/commands.hpp"
#include "lib/app_handle.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/shell.hpp"

namespace zenfold::shell {
const std::vector<PackedFile>& packed_icons();
}

int main()
{
    using namespace zenfold;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    shell::gtk::Options options;
    options.pages = &shell::packed_pages();
    options.icons = &shell::packed_icons();
    options.on_page_loaded = [](const std::string& label) {
        if (label == "main") {
            std::cout << "loaded" << std::endl;
        }
    };
    const Dispatcher table = build_command_table();
    const AppHandle app = AppHandle::create({self.parent_path()});
    return shell::gtk::run_application(app, table, options);
}
