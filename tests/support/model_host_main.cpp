// zenfold-model-host: the loopback stand-in for the public model host, for end-to-end tests and benchmarks.
// Never installed beside a build of the application.
//
//   zenfold-model-host --file PATH [--port N] [--fault MODE] [--content-range VALUE] [--drop-after BYTES]
//                      [--slow-chunk BYTES] [--slow-pause-ms MS]
//
// Serves PATH as http://127.0.0.1:{port}/model.gguf (and a 302 to it at /redirect/model.gguf). --port 0 (the
// default) picks a free port. Once it listens it prints the port on one line of standard output, then serves
// until SIGINT or SIGTERM. MODE is none, ignore-range, no-content-range, bad-content-range, no-content-length,
// not-found, server-error, drop-mid-body, slow or stall.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <pthread.h>

#include "model_host.hpp"

namespace {

int usage(std::string_view problem)
{
    std::cerr << "zenfold-model-host: " << problem << "\n"
              << "usage: zenfold-model-host --file PATH [--port N] [--fault MODE] [--content-range VALUE]"
                 " [--drop-after BYTES] [--slow-chunk BYTES] [--slow-pause-ms MS]\n";
    return 2;
}

bool to_number(const std::string& text, unsigned long long& value)
{
    try {
        std::size_t used = 0;
        value = std::stoull(text, &used);
        return used == text.size();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

int main(int argc, char** argv)
{
    using zenfold::test::ModelHostOptions;
    ModelHostOptions options;
    unsigned long long port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            return usage("missing value for " + flag);
        }
        const std::string value = argv[++i];
        unsigned long long number = 0;
        if (flag == "--file") {
            options.file = value;
        } else if (flag == "--fault") {
            auto fault = zenfold::test::parse_fault(value);
            if (!fault) {
                return usage("unknown fault mode " + value);
            }
            options.fault = *fault;
        } else if (flag == "--content-range") {
            options.content_range = value;
        } else if (!to_number(value, number)) {
            return usage("not a number: " + value);
        } else if (flag == "--port") {
            port = number;
        } else if (flag == "--drop-after") {
            options.drop_after = number;
        } else if (flag == "--slow-chunk") {
            options.slow_chunk = number;
        } else if (flag == "--slow-pause-ms") {
            options.slow_pause = std::chrono::milliseconds(number);
        } else {
            return usage("unknown option " + flag);
        }
    }
    if (options.file.empty()) {
        return usage("--file is required");
    }
    if (port > 65535) {
        return usage("port out of range");
    }

    // Signals are taken by sigwait below, not by the server's threads.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    zenfold::test::ModelHost host(options);
    if (!host.start(static_cast<int>(port))) {
        std::cerr << "zenfold-model-host: cannot listen on 127.0.0.1:" << port << std::endl;
        return 1;
    }
    std::cout << host.port() << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);
    host.stop();
    return 0;
}
