// The cost of reading documents the app's way, measured as ratios in the same run (the machine is shared and noisy;
// ratios are not): 1,000 small text files and 100 one-page PDFs through process_file (plain text read in the app,
// PDFs in the reader process) against process_file_unsandboxed (everything in this process). Targets: at most 1.3
// times for the whole set, at most 2 times for the PDFs alone. Also prints the reader's start-up time: a first file
// to a new reader against a file to a reader already running.
//
//   reader_bench [--rounds N]
// Needs zenfold-reader beside it (the build places it there). Exits 1 when a ratio misses its target.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "file_processor/file_processor.hpp"
#include "lib/log.hpp"
#include "pdf_maker.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zenfold::file_processor::process_file_unsandboxed;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

using Read = std::function<zenfold::Result<zenfold::file_processor::ProcessedFile>(const fs::path&)>;

// Reads every file once; aborts when a file is not read in full, so both ways are known to do the same work.
double read_all_ms(const Read& read, const std::vector<fs::path>& files)
{
    const auto start = Clock::now();
    for (const fs::path& file : files) {
        auto result = read(file);
        if (!result || !result->details.content) {
            std::fprintf(stderr, "not read: %s\n", file.c_str());
            std::abort();
        }
    }
    return ms_since(start);
}

std::vector<std::string> page_of_words(int seed)
{
    std::vector<std::string> lines;
    for (int line = 0; line < 12; ++line) {
        lines.push_back("Invoice " + std::to_string(seed) + " line " + std::to_string(line) +
                        " amount due within thirty days of receipt");
    }
    return lines;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    std::ostringstream sink;
    zenfold::log::set_line_stream(sink);
    zenfold::log::set_error_stream(sink);
    zenfold::file_processor::Readers readers;
    const Read through_readers = [&](const fs::path& path) {
        return zenfold::file_processor::process_file(readers, path);
    };

    const fs::path work = zenfold::test::make_temp_folder("zenfold-reader-bench");
    std::vector<fs::path> texts;
    for (int i = 0; i < 1000; ++i) {
        texts.push_back(work / ("note-" + std::to_string(i) + ".txt"));
        zenfold::test::write_file(texts.back(), "Note " + std::to_string(i) + ": " + std::string(400, 'x') + "\n");
    }
    std::vector<fs::path> pdfs;
    for (int i = 0; i < 100; ++i) {
        pdfs.push_back(work / ("invoice-" + std::to_string(i) + ".pdf"));
        zenfold::test::make_pdf(pdfs.back(), {page_of_words(i)});
    }

    // Start-up: a file to a new reader (the idle one is ended first) against the same file to the reader that
    // answered it.
    std::vector<double> cold;
    std::vector<double> warm;
    for (int i = 0; i < 15; ++i) {
        readers.end_idle();
        auto start = Clock::now();
        read_all_ms(through_readers, {pdfs[0]});
        cold.push_back(ms_since(start));
        start = Clock::now();
        read_all_ms(through_readers, {pdfs[0]});
        warm.push_back(ms_since(start));
    }
    const double cold_ms = median(cold);
    const double warm_ms = median(warm);
    std::printf("reader start-up: first PDF to a new reader %.2f ms, to a running reader %.2f ms: start-up %.2f ms\n",
                cold_ms, warm_ms, cold_ms - warm_ms);

    // Each file is read both ways back to back, in turns which way goes first, so that the load of a shared machine
    // falls on both alike; each figure is the median of its rounds.
    std::vector<double> text_in, text_reader, pdf_in, pdf_reader, all_in, all_reader;
    read_all_ms(Read(&process_file_unsandboxed), pdfs);
    read_all_ms(through_readers, pdfs);
    for (int round = 0; round < rounds; ++round) {
        for (const auto* set : {&texts, &pdfs}) {
            double in_ms = 0;
            double reader_ms = 0;
            for (std::size_t i = 0; i < set->size(); ++i) {
                const bool in_first = (i + static_cast<std::size_t>(round)) % 2 == 0;
                for (int turn = 0; turn < 2; ++turn) {
                    const bool in_process = (turn == 0) == in_first;
                    const double ms =
                        read_all_ms(in_process ? Read(&process_file_unsandboxed) : through_readers, {(*set)[i]});
                    (in_process ? in_ms : reader_ms) += ms;
                }
            }
            (set == &texts ? text_in : pdf_in).push_back(in_ms);
            (set == &texts ? text_reader : pdf_reader).push_back(reader_ms);
        }
        all_in.push_back(text_in.back() + pdf_in.back());
        all_reader.push_back(text_reader.back() + pdf_reader.back());
    }
    auto line = [](const char* what, double in_ms, double reader_ms, const char* target) {
        std::printf("%-30s in-process %8.2f ms  reader %8.2f ms  ratio %5.2f%s\n", what, in_ms, reader_ms,
                    reader_ms / in_ms, target);
        return reader_ms / in_ms;
    };
    line("1,000 text files", median(text_in), median(text_reader), "");
    const double pdf_ratio = line("100 PDFs", median(pdf_in), median(pdf_reader), "  (target <= 2.0)");
    const double ratio = line("all 1,100 files", median(all_in), median(all_reader), "  (target <= 1.3)");
    const bool ok = ratio <= 1.3 && pdf_ratio <= 2.0;
    std::printf("%s\n", ok ? "ok" : "MISSED");

    std::error_code ignored;
    fs::remove_all(work, ignored);
    return ok ? 0 : 1;
}
