// The reader process: it prepares the document libraries, locks itself down, and then reads one file per request
// with process_file_unsandboxed, sending back the diagnostic lines and the result.

#include "file_processor/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "file_processor/detail.hpp"
#include "file_processor/file_processor.hpp"
#include "file_processor/reader_protocol.hpp"
#include "file_processor/sandbox.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"
#include "processors/processors.hpp"

#ifdef ZENFOLD_READER_TEST_HOOKS
#include <sys/socket.h>
#endif

namespace zenfold::file_processor::detail {

namespace {

constexpr int kConnection = 3;

// Collects the lines written through zenfold::log as frames, in the order they were written.
class LineCollector : public std::streambuf
{
public:
    LineCollector(std::string& frames, FrameKind kind) : frames_(frames), kind_(kind) {}

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            pending_.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        pending_.append(text, static_cast<std::size_t>(count));
        return count;
    }

    // zenfold::log writes each line whole, with its line feed, and then flushes.
    int sync() override
    {
        if (!pending_.empty()) {
            if (pending_.back() == '\n') {
                pending_.pop_back();
            }
            frames_ += frame_bytes(kind_, pending_);
            pending_.clear();
        }
        return 0;
    }

private:
    std::string& frames_;
    FrameKind kind_;
    std::string pending_;
};

// Reads the next request's path; false when the app closed the connection (or broke the protocol).
bool next_request(std::string& buffer, std::string& path)
{
    char chunk[4096];
    while (true) {
        Frame frame;
        switch (take_frame(buffer, frame)) {
        case Parsed::Complete:
            if (frame.kind != FrameKind::Request) {
                return false;
            }
            path = std::move(frame.payload);
            return true;
        case Parsed::Malformed:
            return false;
        case Parsed::Incomplete:
            break;
        }
        const ssize_t count = ::read(kConnection, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

// What the app asked for on the command line.
struct Options
{
    std::vector<std::string> languages;
    std::chrono::milliseconds page_time_limit{20'000};
};

Options parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--ocr-languages=")) {
            std::string_view list = argument.substr(std::strlen("--ocr-languages="));
            while (!list.empty()) {
                const std::size_t plus = list.find('+');
                if (!list.substr(0, plus).empty()) {
                    options.languages.emplace_back(list.substr(0, plus));
                }
                list = plus == std::string_view::npos ? std::string_view() : list.substr(plus + 1);
            }
        } else if (argument.starts_with("--page-time-limit-ms=")) {
            const long long ms = std::atoll(argv[i] + std::strlen("--page-time-limit-ms="));
            if (ms > 0) {
                options.page_time_limit = std::chrono::milliseconds(std::min<long long>(ms, 600'000));
            }
        }
    }
    return options;
}

// Tells the app at once how recognition moves on (the answer's other frames wait for the end of the file).
void send_progress(const processors::ocr::Progress& progress)
{
    (void)send_all(kConnection, frame_bytes(FrameKind::Progress,
                                            encode_progress({progress.page, progress.pages, progress.fraction})));
}

// Sets up what the document libraries set up once (poppler's tables, GLib's types, the recognition engine with
// its language data), while the process may still do anything, and so that the first real file does not pay for
// it. Without an engine, scanned pages keep their empty text and images fail with the reason.
Result<std::unique_ptr<processors::ocr::Recogniser>> prepare_readers(const Options& options)
{
    (void)processors::pdf::process_pdf_data("%PDF-1.4\n%%EOF\n");
    (void)processors::spreadsheet::process_excel_data("", processors::spreadsheet::Format::Xls);
    (void)processors::spreadsheet::process_excel_data("", processors::spreadsheet::Format::Xlsx);
    processors::ocr::RecogniserOptions recognition;
    recognition.languages = options.languages;
    recognition.page_time_limit = options.page_time_limit;
    recognition.progress = &send_progress;
    try {
        return processors::ocr::make_recogniser(std::move(recognition));
    } catch (const std::exception& error) {
        return fail(std::string("cannot start text recognition: ") + error.what());
    }
}

// Stands in for the engine that could not be made: images fail with the reason, PDFs are read without it.
class NoRecogniser final : public processors::ocr::Recogniser
{
public:
    explicit NoRecogniser(std::string reason) : reason_(std::move(reason)) {}
    Result<std::string> read_page(const processors::ocr::GrayPage&, const processors::ocr::PageOf&) override
    {
        return fail(reason_);
    }
    Result<std::string> read_image(const std::filesystem::path&) override
    {
        return fail("Failed to read text from image: " + reason_);
    }

private:
    std::string reason_;
};

#ifdef ZENFOLD_READER_TEST_HOOKS
// Test-only behaviours, on only when the environment has ZENFOLD_READER_TEST_HOOKS=1 (tests set it): a file whose
// content begins with "zenfold-reader-test:" and a word makes the reader misbehave as a hostile document could,
// after the lock-down ("hooks" only answers, so tests can tell that these behaviours are there). None of them can
// do more than the locked-down reader itself.
const bool kTestHooks = [] {
    const char* value = std::getenv("ZENFOLD_READER_TEST_HOOKS");
    return value != nullptr && std::string(value) == "1";
}();

std::string outcome(int result)
{
    return result >= 0 ? "allowed" : "refused (" + errno_text(errno) + ")";
}

// The hook's answer when it gives one; empty when the file is no test file.
std::optional<std::string> run_test_hook(const std::string& path)
{
    if (!kTestHooks) {
        return std::nullopt;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char head[64] = {};
    const ssize_t count = ::read(fd, head, sizeof head - 1);
    ::close(fd);
    const std::string text(head, count > 0 ? static_cast<std::size_t>(count) : 0);
    const std::string marker = "zenfold-reader-test:";
    if (text.rfind(marker, 0) != 0) {
        return std::nullopt;
    }
    const std::string word = text.substr(marker.size(), text.find_first_of("\n ", marker.size()) - marker.size());
    if (word == "hooks") {
        return "test hooks on";
    }
    if (word == "loop") {
        while (true) {
            asm volatile("" ::: "memory");
        }
    }
    if (word == "stuck-page") {
        // Text recognition that never ends: the app's time limit, extended for the page, still ends it.
        send_progress({1, 3, 0});
        while (true) {
            asm volatile("" ::: "memory");
        }
    }
    if (word == "abort") {
        std::abort();
    }
    if (word == "memory") {
        // Asks for far more than the limit, a block at a time. Only a byte of each block is touched, so the
        // request costs address space, not the machine's memory. Where no limit is in force (sanitizer builds)
        // the hook fails as the limit would have.
        constexpr std::size_t kBlock = std::size_t{16} * 1024 * 1024;
        std::vector<std::unique_ptr<char[]>> blocks;
        for (std::size_t i = 0; i < 4 * kReaderMemoryBytes / kBlock; ++i) {
            if (!memory_limited() && (i + 1) * kBlock > kReaderMemoryBytes) {
                throw std::bad_alloc();
            }
            blocks.emplace_back(new char[kBlock]);
            blocks.back()[0] = 1;
        }
        return "memory: allowed";
    }
    if (word == "escape") {
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        std::string report;
        const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        report += "socket(AF_INET): " + outcome(tcp) + "\n";
        const int tcp6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
        report += "socket(AF_INET6): " + outcome(tcp6) + "\n";
        const int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
        report += "socket(AF_UNIX): " + outcome(local) + "\n";
        const int created = ::open((folder + "escaped.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        report += "open(O_WRONLY|O_CREAT): " + outcome(created) + "\n";
        const int existing = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        report += "open(O_RDWR): " + outcome(existing) + "\n";
        const int renamed = ::rename(path.c_str(), (folder + "renamed.txt").c_str());
        report += "rename: " + outcome(renamed) + "\n";
        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
        const int executed = ::execve("/bin/true", argv, environ);
        report += "execve: " + outcome(executed) + "\n";
        return report;
    }
    return std::nullopt;
}
#else
std::optional<std::string> run_test_hook(const std::string&)
{
    return std::nullopt;
}
#endif

} // namespace

int run_reader(int argc, char** argv)
{
    struct stat connection
    {};
    if (::fstat(kConnection, &connection) != 0 || !S_ISSOCK(connection.st_mode)) {
        std::fputs("zenfold-reader: started by zenfold to read documents; it is not run by hand\n", stderr);
        return 2;
    }
    // Nothing but the standard streams and the connection.
    ::syscall(SYS_close_range, kConnection + 1, ~0U, 0);

    auto made = prepare_readers(parse_options(argc, argv));
    std::unique_ptr<processors::ocr::Recogniser> recogniser =
        made ? std::move(*made) : std::make_unique<NoRecogniser>(made.error());
    if (auto locked = lock_down(); !locked) {
        std::string fault = "could not lock itself down: " + locked.error();
        (void)send_all(kConnection, frame_bytes(FrameKind::Fault, fault));
        return 3;
    }

    std::string frames;
    LineCollector lines(frames, FrameKind::Line);
    LineCollector error_lines(frames, FrameKind::ErrorLine);
    std::ostream line_stream(&lines);
    std::ostream error_stream(&error_lines);
    log::set_line_stream(line_stream);
    log::set_error_stream(error_stream);

    std::string buffer;
    std::string path;
    while (next_request(buffer, path)) {
        bool retiring = start_cpu_budget_for_file();
        frames.clear();
        const std::string flags(1, retiring ? static_cast<char>(kRetiring) : '\0');
        try {
            auto hooked = run_test_hook(path);
            auto file = hooked ? describe_without_content(path) : process_file_with(path, recogniser.get());
            if (file && hooked) {
                file->details.content = std::move(*hooked);
            }
            if (file) {
                frames += frame_bytes(FrameKind::Described, flags + encode_processed_file(*file));
            } else {
                frames += frame_bytes(FrameKind::Failed, flags + file.error());
            }
        } catch (const std::bad_alloc&) {
            frames = frame_bytes(FrameKind::Fault,
                                 memory_limited() ? "ran out of memory (limit 1 GiB)" : "ran out of memory");
            retiring = true;
        } catch (const std::exception&) {
            frames = frame_bytes(FrameKind::Fault, "stopped on an unexpected error");
            retiring = true;
        }
        if (!send_all(kConnection, frames) || retiring) {
            break;
        }
    }
    // Skips the libraries' teardown: nothing is left to write, and the app may already be waiting.
    std::fflush(stderr);
    ::_exit(0);
}

} // namespace zenfold::file_processor::detail
