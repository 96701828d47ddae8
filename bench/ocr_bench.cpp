// Text recognition through the reader process against Tesseract's own command line on the same pictures: time per
// page (a fresh reader each time, so its start and the loading of its languages count) and character accuracy.
// Wall time is the goal's measure; the processor time both spend (their own and their threads', from the kernel's
// account of ended children) is printed beside it, as on a shared machine it moves far less with the load. The
// reader runs Tesseract on one thread (OMP_THREAD_LIMIT=1), so the command line is also timed that way: against it,
// the ratio is the reader's own cost (its start, decoding, the connection), apart from the threads.
// The pages are drawn here by ImageMagick and wrapped in a PDF by img2pdf; see run_ocr_bench.sh.
//
//   ocr_bench [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "file_processor/file_processor.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The same string is drawn on the page and later taken as the truth, so an edit here changes both
// together. ImageMagick expands percent and backslash escapes in annotated text, so such
// characters would not be drawn as they stand.
const std::string kEnglish = "INVOICE 2041\n"
                             "Northwind Supplies Ltd, 14 Harbour Road, Bristol BS1 4QA\n"
                             "Date: 12 March 2026    Customer number: 88-1207\n"
                             "Description of goods: six office chairs and two standing desks\n"
                             "Delivery to the third floor, including assembly and removal of packaging\n"
                             "Subtotal 1,070.42 GBP, VAT at 20 per cent 214.08 GBP\n"
                             "Total amount due: 1,284.50 GBP\n"
                             "Please pay within thirty days of receipt to the account shown below.\n"
                             "Questions about this invoice? Write to accounts@northwind.example";
// The umlauts and ß take two bytes in UTF-8, but accuracy is counted in code points, so one
// misread ü costs one edit, not two.
const std::string kGerman = "RECHNUNG Nr. 2041\n"
                            "Müller & Söhne GmbH, Große Straße 12, 80331 München\n"
                            "Datum: 12. März 2026\n"
                            "Für die Lieferung von sechs Bürostühlen und zwei Schreibtischen\n"
                            "berechnen wir Ihnen insgesamt 1.284,50 Euro.\n"
                            "Bitte überweisen Sie den Betrag innerhalb von dreißig Tagen.";
const std::string kChinese = "发票 2041\n"
                             "北京市朝阳区建国路八十八号\n"
                             "日期：二零二六年三月十二日\n"
                             "办公椅六把和办公桌两张\n"
                             "总金额：一千二百八十四元五角\n"
                             "请在三十天内付款";

// Waits for the shell to end, so the processor time of the command is already in
// children_cpu_seconds() on return. Its output is discarded, so callers that need success print
// their own message.
bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Single quotes keep spaces and shell characters literal; the path itself must hold no single
// quote, which is true of the fixed names used here.
std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

std::string read_all(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string, which character_accuracy scores as 0.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text as code points, white space collapsed to one space (or dropped, for Chinese, whose words have none).
std::u32string normalised(const std::string& text, bool drop_spaces)
{
    std::u32string out;
    // White space is remembered here and written only before the next visible character, so none
    // is left at either end: " a \n b " becomes "a b". The form feed is included because Tesseract
    // ends a page of text with one.
    bool space = true;
    for (std::size_t i = 0; i < text.size();) {
        // The loop has no increment of its own: this call must move i past the bytes it decodes.
        const char32_t c = zenfold::utf8::next_code_point(text, i);
        if (c == U' ' || c == U'\n' || c == U'\t' || c == U'\r' || c == U'\f') {
            space = true;
            continue;
        }
        if (space && !out.empty() && !drop_spaces) {
            out.push_back(U' ');
        }
        space = false;
        out.push_back(c);
    }
    return out;
}

// 1 - edit distance / length of the truth.
double character_accuracy(const std::string& truth, const std::string& read, bool drop_spaces)
{
    const std::u32string a = normalised(truth, drop_spaces);
    const std::u32string b = normalised(read, drop_spaces);
    // One row is enough for the edit distance: after pass i, row[j] is the distance between the
    // first i code points of the truth and the first j of the text read. Before the first pass it
    // is j, the cost of inserting j characters.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value at j - 1, which the inner loop has already overwritten in
        // the row by the time it is needed.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The cheapest of dropping a character of the truth, inserting one that was read, or
            // matching the two, which costs 1 if they differ. For truth "abc" and read "abd" the
            // last cell is min(2, 2, 0 + 1) = 1, an accuracy of 0.67.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    // Surplus text can make the distance exceed the truth's length: 5 edits against 2 characters
    // would give -1.5, so the result is held at 0. The truth must not be empty, as its length is
    // the divisor.
    return std::max(0.0, 1.0 - static_cast<double>(row[b.size()]) / static_cast<double>(a.size()));
}

// The table in main fills these fields by position. Swapping the two paths would still compile, so
// keep both orders in step.
struct Page
{
    std::string label;
    fs::path picture;      // what both read
    fs::path reader_input; // what the reader reads (the picture, or a PDF of it)
    std::string truth;
    std::string languages; // Tesseract's "eng", "deu+eng", as the app chooses them for the locale
    // Passed as drop_spaces for both texts, so spaces inserted between Chinese characters cost
    // nothing.
    bool chinese = false;
    // Printed beside the results but not compared with them; it does not affect the exit status.
    double goal = 0; // character accuracy wanted
};

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: with 8 pages, the fifth smallest. The list must not be empty.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Processor time (user and system) of the children ended and collected so far, in seconds.
double children_cpu_seconds()
{
    // The kernel adds a child here once it has ended and been waited for; one still running
    // contributes nothing.
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double load_average()
{
    // Asks for the one-minute average; -1 is printed if the system cannot supply it.
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

std::vector<std::string> split_languages(const std::string& languages)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= languages.size()) {
        const std::size_t plus = languages.find('+', start);
        // For "deu+eng" this takes "deu", then starts again at 4, where no plus is found and the
        // oversized count is cut at the end of the string, giving "eng".
        out.push_back(languages.substr(start, plus - start));
        if (plus == std::string::npos) {
            break;
        }
        start = plus + 1;
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 and is raised to 1, so median() has at least one sample.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char folder_template[] = "/tmp/zenfold-ocr-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(folder_template);
    std::ostringstream quiet;
    zenfold::log::set_line_stream(quiet);
    zenfold::log::set_error_stream(quiet);

    const auto draw = [&](const std::string& name, const std::string& text, const std::string& font, int dpi) {
        const fs::path path = folder / name;
        const fs::path text_file = folder / (name + ".txt");
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the shell's cat reads it.
        std::ofstream(text_file) << text;
        // A4 at `dpi`, 11-point text.
        const int width = 827 * dpi / 100;
        const int height = 1169 * dpi / 100;
        // Letter size in pixels, multiplied before dividing to lose less in whole numbers: 45 at
        // 300 dpi, 22 at 150.
        const int points = 11 * dpi / 72;
        // The shell does not expand the result of cat again, so quotes or dollar signs in the text
        // survive. The offset of dpi pixels each way is a one-inch margin.
        const std::string command = "convert -size " + std::to_string(width) + "x" + std::to_string(height) +
                                    " xc:white -font " + font + " -pointsize " + std::to_string(points) +
                                    " -interline-spacing " + std::to_string(points / 2) + " -fill black -annotate +" +
                                    std::to_string(dpi) + "+" + std::to_string(dpi) + " \"$(cat " + quoted(text_file) +
                                    ")\" -density " + std::to_string(dpi) + " -units PixelsPerInch " + quoted(path);
        if (!run(command)) {
            std::cerr << "ocr_bench: ImageMagick could not draw " << name << "\n";
            std::exit(1);
        }
        return path;
    };
    const auto derived = [&](const fs::path& from, const std::string& name, const std::string& options) {
        const fs::path path = folder / name;
        // The options reach the shell unquoted, so a caller must quote any argument that contains
        // spaces.
        if (!run("convert " + quoted(from) + " " + options + " " + quoted(path))) {
            std::cerr << "ocr_bench: ImageMagick could not make " << name << "\n";
            std::exit(1);
        }
        return path;
    };

    const fs::path page300 = draw("page-300.png", kEnglish, "DejaVu-Sans", 300);
    const fs::path page150 = draw("page-150.png", kEnglish, "DejaVu-Sans", 150);
    const fs::path turned90 = derived(page300, "page-90.png", "-rotate 90");
    const fs::path turned180 = derived(page300, "page-180.png", "-rotate 180");
    // Each pair moves a corner of the 300 dpi page inwards, in pixels, so these numbers must
    // change with the page size. The noise is random, so this picture differs between runs.
    const fs::path photo =
        derived(page300, "photo.jpg",
                "-distort Perspective '0,0 70,110 2479,0 2390,40 0,3507 30,3430 2479,3507 2440,3470' "
                "-rotate 90 -attenuate 0.6 +noise Gaussian -quality 70");
    const fs::path german = draw("german.png", kGerman, "DejaVu-Sans", 300);
    const fs::path chinese = draw("chinese.png", kChinese, "WenQuanYi-Micro-Hei", 300);
    const fs::path scan = folder / "scan.pdf";
    if (!run("img2pdf " + quoted(page300) + " -o " + quoted(scan))) {
        std::cerr << "ocr_bench: img2pdf is missing\n";
        return 1;
    }

    // In the PDF row the command line still gets the picture, as Tesseract does not read PDF; the
    // reader's extra work on the PDF counts in its time.
    const std::vector<Page> pages = {
        {"clean page, 300 dpi", page300, page300, kEnglish, "eng", false, 0.95},
        {"clean page, 300 dpi, in a PDF", page300, scan, kEnglish, "eng", false, 0.95},
        {"clean page, 150 dpi", page150, page150, kEnglish, "eng", false, 0.95},
        {"turned 90 degrees", turned90, turned90, kEnglish, "eng", false, 0.95},
        {"turned 180 degrees", turned180, turned180, kEnglish, "eng", false, 0.95},
        {"phone-like photo (perspective, noise, JPEG q70)", photo, photo, kEnglish, "eng", false, 0.85},
        {"German page", german, german, kGerman, "deu+eng", false, 0.95},
        {"Chinese page", chinese, chinese, kChinese, "chi_sim+eng", true, 0.95},
    };

    std::printf("load average at the start: %.2f\n\n", load_average());
    std::cout << "| Page | Reader s/page | tesseract CLI s/page | Ratio | CLI on one thread s/page | Ratio | "
                 "CPU s reader / CLI / one thread | Reader accuracy | CLI accuracy | Goal |\n";
    std::cout << "|---|---|---|---|---|---|---|---|---|---|\n";
    std::vector<double> ratios;
    std::vector<double> one_thread_ratios;
    std::vector<double> cpu_ratios;
    for (const Page& page : pages) {
        zenfold::file_processor::ReaderSettings settings;
        settings.ocr_languages = split_languages(page.languages);
        settings.time_limit = std::chrono::seconds(120);
        std::vector<double> reader_times;
        std::vector<double> cli_times;
        std::vector<double> reader_cpu;
        std::vector<double> cli_cpu;
        std::vector<double> one_thread_times;
        std::vector<double> one_thread_cpu;
        std::string reader_text;
        std::string cli_text;
        for (int round = 0; round < rounds; ++round) {
            double cpu = children_cpu_seconds();
            {
                // A new pool: the reader starts and loads its languages within the measured time. Its processor
                // time is counted once the pool has ended and collected it.
                zenfold::file_processor::Readers readers(settings);
                const auto began = Clock::now();
                auto file = zenfold::file_processor::process_file(readers, page.reader_input);
                // Taken before the pool is destroyed, so its shutdown is outside the wall time but
                // inside the processor time below.
                reader_times.push_back(std::chrono::duration<double>(Clock::now() - began).count());
                // A failed read or missing content counts as empty text. Each round replaces the
                // last, so accuracy comes from the final round.
                reader_text = file && file->details.content ? *file->details.content : "";
            }
            reader_cpu.push_back(children_cpu_seconds() - cpu);
            const fs::path out = folder / "cli";
            const std::string command =
                "tesseract " + quoted(page.picture) + " " + quoted(out) + " -l " + page.languages;
            cpu = children_cpu_seconds();
            auto began = Clock::now();
            run(command);
            cli_times.push_back(std::chrono::duration<double>(Clock::now() - began).count());
            cli_cpu.push_back(children_cpu_seconds() - cpu);
            // Tesseract adds .txt to the output name. Read now, because the one-thread run below
            // writes the same file.
            cli_text = read_all(out.string() + ".txt");
            cpu = children_cpu_seconds();
            began = Clock::now();
            // The assignment applies to this one command, so the other runs keep their usual
            // threads.
            run("OMP_THREAD_LIMIT=1 " + command);
            one_thread_times.push_back(std::chrono::duration<double>(Clock::now() - began).count());
            one_thread_cpu.push_back(children_cpu_seconds() - cpu);
        }
        const double reader_time = median(reader_times);
        const double cli_time = median(cli_times);
        // A ratio of the two medians, not a median of each round's ratio; above 1 the reader is
        // slower.
        ratios.push_back(reader_time / cli_time);
        const double one_thread_time = median(one_thread_times);
        one_thread_ratios.push_back(reader_time / one_thread_time);
        const double cpu_of_reader = median(reader_cpu);
        const double cpu_of_cli = median(cli_cpu);
        cpu_ratios.push_back(cpu_of_reader / cpu_of_cli);
        const double reader_accuracy = character_accuracy(page.truth, reader_text, page.chinese);
        const double cli_accuracy = character_accuracy(page.truth, cli_text, page.chinese);
        std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f / %.2f / %.2f | %.1f %% | %.1f %% | %s%.0f %% |\n",
                    page.label.c_str(), reader_time, cli_time, reader_time / cli_time, one_thread_time,
                    reader_time / one_thread_time, cpu_of_reader, cpu_of_cli, median(one_thread_cpu),
                    reader_accuracy * 100, cli_accuracy * 100, "≥ ", page.goal * 100);
        // Shows the row as soon as its page is done.
        std::fflush(stdout);
    }
    std::printf("\nmedian time ratio (reader / tesseract CLI): %.2f (goal ≤ 1.10); processor time %.2f; against the "
                "command line on one thread %.2f; over %d rounds per page; load average at the end: %.2f\n",
                median(ratios), median(cpu_ratios), median(one_thread_ratios), rounds, load_average());
    fs::remove_all(folder);
    return 0;
}
