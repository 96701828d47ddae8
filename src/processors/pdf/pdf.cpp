#include "processors/processors.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "lib/utf8.hpp"
#include "processors/pdf/first_pages.hpp"
#include "processors/pdf/objects.hpp"
#include "processors/pdf/reading.hpp"

namespace zenfold::processors::pdf {

namespace {

constexpr std::size_t kMaxWords = 100;

// Poppler's last diagnostic on this thread: it names what went wrong when a document cannot be opened, and keeps
// poppler's own lines off standard error.
thread_local std::string last_diagnostic;

void keep_diagnostic(const std::string& message, void*)
{
    last_diagnostic = message;
}

// Unicode White_Space.
bool is_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Calls on_word for each run of non-space characters, until it returns false.
template <typename OnWord> void for_each_word(std::string_view text, OnWord on_word)
{
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        std::size_t at = i;
        bool space = is_space(utf8::next_code_point(text, i));
        if (space && start != std::string_view::npos) {
            if (!on_word(text.substr(start, at - start))) {
                return;
            }
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) {
        on_word(text.substr(start));
    }
}

std::size_t count_words(std::string_view text)
{
    std::size_t count = 0;
    for_each_word(text, [&](std::string_view) {
        ++count;
        return true;
    });
    return count;
}

std::string_view trim(std::string_view line)
{
    std::size_t begin = 0;
    while (begin < line.size()) {
        std::size_t i = begin;
        if (!is_space(utf8::next_code_point(line, i))) {
            break;
        }
        begin = i;
    }
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < line.size()) {
        bool space = is_space(utf8::next_code_point(line, i));
        if (!space) {
            end = i;
        }
    }
    return line.substr(begin, end - begin);
}

// Lines trimmed and blank ones dropped; more than 100 words become the first 100 on one line and "...".
std::string clean_text(std::string_view text)
{
    std::string joined;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = trim(text.substr(start, end - start));
        if (!line.empty()) {
            if (!joined.empty()) {
                joined += '\n';
            }
            joined += line;
        }
        start = end + 1;
    }
    if (count_words(joined) <= kMaxWords) {
        return joined;
    }
    std::string cut;
    std::size_t taken = 0;
    for_each_word(joined, [&](std::string_view word) {
        if (taken > 0) {
            cut += ' ';
        }
        cut += word;
        return ++taken < kMaxWords;
    });
    cut += "...";
    return cut;
}

Failure failure(std::string_view reason)
{
    return fail("Failed to extract text from PDF: " + std::string(reason));
}

std::string reason_for_unopened_document()
{
    return last_diagnostic.empty() ? std::string("the document could not be parsed") : last_diagnostic;
}

// A page among the first ocr::kMaxPages whose text layer holds fewer non-space characters than this is taken for
// a scan (a page number is not the page's text).
constexpr std::size_t kBarePageCharacters = 3;
// Scanned pages are drawn at this resolution for recognition, lower only for pages too large for ocr::kMaxPixels.
constexpr double kScanDpi = 300;
constexpr double kMinScanDpi = 50;

std::size_t visible_characters(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!is_space(utf8::next_code_point(text, i))) {
            ++count;
        }
    }
    return count;
}

struct PageTexts
{
    std::string text;
    std::size_t words = 0;
    // Pages among the first ocr::kMaxPages whose text layer is (almost) empty, from 0.
    std::vector<int> bare;
};

// Replaces the empty text layer of a scanned page: the page and its number (from 0). Nothing keeps the layer.
using ScanReader = std::function<std::optional<std::string>(poppler::page& page, int index)>;

// The text of the first `limit` pages in order, one line feed between pages. Pages after the one that brings the
// text past 100 words cannot change the result, so they are neither parsed nor extracted.
Result<PageTexts> read_pages(poppler::document& document, int limit, const ScanReader* scan = nullptr)
{
    PageTexts read;
    for (int index = 0; index < limit && read.words <= kMaxWords; ++index) {
        std::unique_ptr<poppler::page> page(document.create_page(index));
        if (!page) {
            return failure(last_diagnostic.empty() ? "page " + std::to_string(index + 1) + " could not be read"
                                                   : last_diagnostic);
        }
        poppler::byte_array bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        std::string recognised;
        std::string_view page_text(bytes.data(), bytes.size());
        if (index < ocr::kMaxPages && visible_characters(page_text) < kBarePageCharacters) {
            read.bare.push_back(index);
            if (scan != nullptr) {
                if (auto text = (*scan)(*page, index)) {
                    recognised = std::move(*text);
                    page_text = recognised;
                }
            }
        }
        if (index > 0) {
            read.text += '\n';
        }
        read.text += page_text;
        read.words += count_words(page_text);
    }
    return read;
}

// The text of a document, and whether pages of it look scanned.
struct Extracted
{
    std::string text;
    bool scanned = false;
};

Result<Extracted> extract(std::unique_ptr<poppler::document> document)
{
    if (!document) {
        return failure(reason_for_unopened_document());
    }
    if (document->is_locked()) {
        return failure("the document is encrypted");
    }
    auto read = read_pages(*document, document->pages());
    if (!read) {
        return fail(read);
    }
    return Extracted{clean_text(read->text), !read->bare.empty()};
}

// The text from a copy of the first pages alone, so the cost follows the pages read rather than the document's
// size. Gives nothing when the copy cannot be made or does not settle the result; the whole document is read then.
std::optional<Extracted> extract_first_pages(const Source& source)
{
    for (std::size_t wanted : {4, 32, 256}) {
        auto part = first_pages(source, wanted);
        if (!part || part->document.size() > static_cast<std::size_t>(INT_MAX)) {
            return std::nullopt;
        }
        std::unique_ptr<poppler::document> document(
            poppler::document::load_from_raw_data(part->document.data(), static_cast<int>(part->document.size())));
        if (!document || document->is_locked()) {
            return std::nullopt;
        }
        // The copy counts the pages it holds; the original's count decides how many a full reading takes.
        int held = std::min(document->pages(), static_cast<int>(std::min<std::size_t>(part->pages, INT_MAX)));
        int total = static_cast<int>(std::min<std::uint64_t>(part->total, INT_MAX));
        auto read = read_pages(*document, std::min(total, held));
        if (!read) {
            return std::nullopt;
        }
        // Past 100 words, or with every page the document counts, the rest cannot change the text.
        if (read->words > kMaxWords || total <= held) {
            return Extracted{clean_text(read->text), !read->bare.empty()};
        }
        if (part->whole) {
            return std::nullopt; // the page count promises more pages than the tree holds
        }
    }
    return std::nullopt;
}

// Draws a scanned page in gray and hands it to the recogniser. The copy of the first pages leaves pictures out, so
// this works on the whole document.
std::optional<std::string> recognise_page(ocr::Recogniser& recogniser, poppler::page& page, ocr::PageOf where)
{
    const poppler::rectf box = page.page_rect(poppler::media_box);
    const double inches = std::max(box.width(), 1.0) / 72 * std::max(box.height(), 1.0) / 72;
    double dpi = kScanDpi;
    if (inches * dpi * dpi > static_cast<double>(ocr::kMaxPixels)) {
        dpi = std::floor(std::sqrt(static_cast<double>(ocr::kMaxPixels) / inches));
    }
    if (dpi < kMinScanDpi) {
        return std::nullopt;
    }
    poppler::page_renderer renderer;
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    renderer.set_image_format(poppler::image::format_gray8);
    poppler::image image = renderer.render_page(&page, dpi, dpi);
    if (!image.is_valid() || image.format() != poppler::image::format_gray8) {
        return std::nullopt;
    }
    ocr::GrayPage gray{reinterpret_cast<const std::uint8_t*>(image.const_data()), image.width(), image.height(),
                       image.bytes_per_row(), static_cast<int>(dpi)};
    auto text = recogniser.read_page(gray, where);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

// The text of the whole document with its scanned pages among the first ones recognised.
Result<std::string> extract_with_scans(std::unique_ptr<poppler::document> document, ocr::Recogniser& recogniser)
{
    if (!document) {
        return failure(reason_for_unopened_document());
    }
    if (document->is_locked()) {
        return failure("the document is encrypted");
    }
    const int pages = document->pages();
    const int looked_at = std::min(pages, ocr::kMaxPages);
    // Which of the first pages are bare decides how the progress is shared out.
    auto first = read_pages(*document, looked_at);
    if (!first) {
        return fail(first);
    }
    const std::vector<int> bare = first->bare;
    std::size_t recognised_bytes = 0;
    ScanReader scan = [&](poppler::page& page, int index) -> std::optional<std::string> {
        const auto at = std::find(bare.begin(), bare.end(), index);
        if (at == bare.end() || recognised_bytes >= ocr::kMaxTextBytes) {
            return std::nullopt;
        }
        const ocr::PageOf where{index + 1, looked_at, static_cast<int>(at - bare.begin()),
                                static_cast<int>(bare.size())};
        auto text = recognise_page(recogniser, page, where);
        if (text) {
            text->resize(utf8::byte_prefix(*text, ocr::kMaxTextBytes - recognised_bytes).size());
            recognised_bytes += text->size();
        }
        return text;
    };
    auto read = read_pages(*document, pages, &scan);
    if (!read) {
        return fail(read);
    }
    return clean_text(read->text);
}

// Poppler sets up its global tables (fonts, encodings, character maps) when the first document opens and tears
// them down when the last one closes, which costs more than reading a short page. One tiny document held for the
// life of the process keeps them.
void keep_poppler_tables()
{
    static const std::string tiny = [] {
        std::string pdf = "%PDF-1.4\n";
        std::vector<std::size_t> offsets;
        for (const char* object : {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"}) {
            offsets.push_back(pdf.size());
            pdf += std::to_string(offsets.size()) + " 0 obj\n" + object + "\nendobj\n";
        }
        std::size_t xref = pdf.size();
        pdf += "xref\n0 4\n0000000000 65535 f\r\n";
        for (std::size_t offset : offsets) {
            char entry[32];
            std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", offset);
            pdf += entry;
        }
        pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return pdf;
    }();
    static const poppler::document* held =
        poppler::document::load_from_raw_data(tiny.data(), static_cast<int>(tiny.size()));
    (void)held;
}

void prepare_poppler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        poppler::set_debug_error_function(&keep_diagnostic, nullptr);
        keep_poppler_tables();
    });
}

enum class Way
{
    FirstPagesThenWhole,
    FirstPagesOnly,
    WholeOnly,
};

template <typename Load>
std::optional<Result<std::string>> guarded(const Source& source, Load load, Way way,
                                           ocr::Recogniser* recogniser = nullptr)
{
    prepare_poppler();
    last_diagnostic.clear();
    std::optional<Extracted> text;
    if (way != Way::WholeOnly) {
        try {
            text = extract_first_pages(source);
        } catch (const std::exception&) {
            // Whatever stopped the copy, the whole document may still read.
        }
        if (!text && way == Way::FirstPagesOnly) {
            return std::nullopt;
        }
    }
    try {
        if (!text) {
            last_diagnostic.clear();
            auto whole = extract(std::unique_ptr<poppler::document>(load()));
            if (!whole) {
                return Result<std::string>(fail(whole));
            }
            text = std::move(*whole);
        }
        if (!text->scanned || recogniser == nullptr) {
            return Result<std::string>(std::move(text->text));
        }
        last_diagnostic.clear();
        return extract_with_scans(std::unique_ptr<poppler::document>(load()), *recogniser);
    } catch (const std::bad_alloc&) {
        return Result<std::string>(failure("out of memory"));
    } catch (const std::exception& error) {
        return Result<std::string>(failure(error.what()));
    }
}

std::optional<Result<std::string>> read_data(std::string_view data, Way way)
{
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {
        return Result<std::string>(failure("the document is too large"));
    }
    return guarded(
        MemorySource(data),
        [&] { return poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())); }, way);
}

// An open file, closed on scope exit.
class OpenFile
{
public:
    explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    std::optional<std::uint64_t> size() const
    {
        struct stat status
        {};
        if (fd_ < 0 || ::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(status.st_size);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

} // namespace

Result<std::string> process_pdf(const std::filesystem::path& path)
{
    return process_pdf(path, nullptr);
}

Result<std::string> process_pdf(const std::filesystem::path& path, ocr::Recogniser* recogniser)
{
    auto load = [&] { return poppler::document::load_from_file(path.string()); };
    OpenFile file(path);
    if (auto size = file.size()) {
        return *guarded(FileSource(file.fd(), *size), load, Way::FirstPagesThenWhole, recogniser);
    }
    // Not a regular file that opens: the full parser gives the reason.
    return *guarded(MemorySource({}), load, Way::FirstPagesThenWhole, recogniser);
}

Result<std::string> process_pdf_data(std::string_view data)
{
    return *read_data(data, Way::FirstPagesThenWhole);
}

std::optional<std::string> read_first_pages(std::string_view data)
{
    auto text = read_data(data, Way::FirstPagesOnly);
    if (!text || !*text) {
        return std::nullopt;
    }
    return std::move(**text);
}

Result<std::string> read_whole(std::string_view data)
{
    return *read_data(data, Way::WholeOnly);
}

} // namespace zenfold::processors::pdf
