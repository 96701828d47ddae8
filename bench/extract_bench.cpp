// Benchmarks of content extraction, measured as ratios in the same run (the machine is shared and noisy; ratios
// are not):
//   - the PDF reader on a 2,000-page document against a 1-page document (target: at most 2 times);
//   - the spreadsheet readers on a 500,000-cell first sheet against a 30 by 20 one, from the same producer
//     (target: at most 3 times), with the peak memory of each read in a child process of its own;
//   - process_file_unsandboxed (the extraction itself, in this process) on 1,000 small text files: files per
//     second, beside a bare open-read-close of the same files (reader_bench measures the reader process).
//
//   extract_bench WORKBOOKS [--rounds N]
// WORKBOOKS holds the workbooks of `node tests/support/fixtures/make_workbooks.js --large WORKBOOKS`.
// Prints one line per figure; exits 1 when a ratio misses its target.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_processor/file_processor.hpp"
#include "lib/log.hpp"
#include "pdf_maker.hpp"
#include "processors/processors.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The median of `rounds` timed calls, in milliseconds, after one untimed warm-up call.
double median_ms(int rounds, const std::function<void()>& call)
{
    call();
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        call();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Peak resident memory, in MiB, of a child process that makes one call.
double peak_mib(const std::function<void()>& call)
{
    pid_t pid = fork();
    if (pid == 0) {
        call();
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool report_ratio(const std::string& what, double small_ms, double large_ms, double target)
{
    double ratio = large_ms / small_ms;
    bool ok = ratio <= target;
    std::printf("%-44s small %8.2f ms  large %8.2f ms  ratio %5.2f  (target <= %.0f) %s\n", what.c_str(), small_ms,
                large_ms, ratio, target, ok ? "ok" : "MISSED");
    return ok;
}

std::vector<std::string> page_of_words(int page)
{
    std::vector<std::string> lines;
    for (int line = 0; line < 40; ++line) {
        std::string text;
        for (int word = 0; word < 8; ++word) {
            text += "page" + std::to_string(page) + "word" + std::to_string(line * 8 + word) + " ";
        }
        lines.push_back(text);
    }
    return lines;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: extract_bench WORKBOOKS [--rounds N]\n";
        return 2;
    }
    fs::path workbooks = argv[1];
    int rounds = 7;
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    std::ostringstream sink;
    zenfold::log::set_line_stream(sink);
    zenfold::log::set_error_stream(sink);

    const fs::path work = zenfold::test::make_temp_folder("zenfold-extract-bench");
    bool ok = true;

    // PDF: the same page layout, 1 page against 2,000.
    {
        fs::path one = work / "one.pdf", many = work / "many.pdf";
        zenfold::test::make_pdf(one, {page_of_words(0)});
        std::vector<std::vector<std::string>> pages;
        for (int page = 0; page < 2000; ++page) {
            pages.push_back(page_of_words(page));
        }
        zenfold::test::make_pdf(many, pages);
        auto read = [](const fs::path& path) {
            return [path] {
                if (!zenfold::processors::pdf::process_pdf(path)) {
                    std::abort();
                }
            };
        };
        std::printf("PDF sizes: %ju and %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(one)),
                    static_cast<std::uintmax_t>(fs::file_size(many)));
        double one_ms = median_ms(rounds, read(one));
        ok &= report_ratio("PDF 2,000 pages vs 1 page", one_ms, median_ms(rounds, read(many)), 2);
        // The same document as a second producer packs it: object streams and a compressed cross-reference stream.
        fs::path packed = work / "packed.pdf";
        std::string command = "qpdf --object-streams=generate '" + many.string() + "' '" + packed.string() + "'";
        if (std::system(command.c_str()) == 0) {
            ok &=
                report_ratio("PDF 2,000 pages, object streams, vs 1 page", one_ms, median_ms(rounds, read(packed)), 2);
        } else {
            std::printf("qpdf is missing: no figure for object streams\n");
        }
    }

    // Spreadsheets: the first sheet of 25,000 x 20 cells against 30 x 20, per producer and format.
    // ExcelJS's streaming writer states no used range (<dimension>), so the whole sheet must be read to size it:
    // that figure is shown without a target.
    struct Workbook
    {
        const char* stem;
        bool bounded;
    };
    for (const Workbook& workbook :
         {Workbook{"sheetjs_%s.xlsx", true}, Workbook{"sheetjs_%s.xls", true}, Workbook{"exceljs_%s.xlsx", false}}) {
        const char* stem = workbook.stem;
        char small_name[64], large_name[64];
        std::snprintf(small_name, sizeof small_name, stem, "small");
        std::snprintf(large_name, sizeof large_name, stem, "large");
        fs::path small = workbooks / small_name, large = workbooks / large_name;
        if (!fs::exists(small) || !fs::exists(large)) {
            std::printf("%s: missing (make them with make_workbooks.js --large)\n", large_name);
            ok = false;
            continue;
        }
        auto read = [](const fs::path& path) {
            return [path] {
                if (!zenfold::processors::spreadsheet::process_excel(path)) {
                    std::abort();
                }
            };
        };
        std::string what = std::string(large_name) + " (" + std::to_string(fs::file_size(large) / 1024) + " KiB)";
        double small_ms = median_ms(rounds, read(small)), large_ms = median_ms(rounds, read(large));
        if (workbook.bounded) {
            ok &= report_ratio(what, small_ms, large_ms, 3);
        } else {
            std::printf("%-44s small %8.2f ms  large %8.2f ms  ratio %5.0f  (no <dimension>: whole sheet read)\n",
                        what.c_str(), small_ms, large_ms, large_ms / small_ms);
        }
        // A child that reads nothing gives the memory the process already had at fork.
        double idle = peak_mib([] {});
        std::printf("%-44s peak memory added: small %.1f MiB, large %.1f MiB\n", "", peak_mib(read(small)) - idle,
                    peak_mib(read(large)) - idle);
    }

    // process_file_unsandboxed on 1,000 small text files, against open-read-close of the same files.
    {
        fs::path texts = work / "texts";
        fs::create_directories(texts);
        std::vector<fs::path> files;
        for (int i = 0; i < 1000; ++i) {
            files.push_back(texts / ("note" + std::to_string(i) + ".txt"));
            std::ofstream(files.back()) << std::string(2000, static_cast<char>('a' + i % 26)) << '\n';
        }
        double process_ms = median_ms(3, [&] {
            for (const auto& file : files) {
                if (!zenfold::file_processor::process_file_unsandboxed(file)) {
                    std::abort();
                }
            }
        });
        double read_ms = median_ms(3, [&] {
            char buffer[4096];
            for (const auto& file : files) {
                int fd = open(file.c_str(), O_RDONLY);
                while (read(fd, buffer, sizeof buffer) > 0) {
                }
                close(fd);
            }
        });
        std::printf(
            "process_file_unsandboxed, 1,000 text files of 2 KB: %.0f files/s (bare open-read-close: %.0f files/s)\n",
            1000.0 / (process_ms / 1000.0), 1000.0 / (read_ms / 1000.0));
    }
    fs::remove_all(work);
    return ok ? 0 : 1;
}
