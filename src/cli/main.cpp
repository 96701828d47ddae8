#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/host.hpp"

namespace {

constexpr const char* kUsage = "usage: zenfold-cli invoke <command> ['<json object>']\n"
                               "       zenfold-cli serve\n";

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string mode = args.front();
    args.erase(args.begin());
    int status = 2;
    if (mode == "invoke") {
        status = zenfold::cli::run_invoke(args, std::cout, std::cerr);
    } else if (mode == "serve" && args.empty()) {
        status = zenfold::cli::run_serve(std::cin, std::cout, std::cerr);
    } else {
        std::cerr << kUsage;
    }
    std::cout.flush();
    std::cerr.flush();
    // Background work (watcher threads, downloads, the runtime's workers) is not joined: the exit handling has
    // already stopped what must be stopped, and every file operation is safe to cut short.
    _exit(status);
}
