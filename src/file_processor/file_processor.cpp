/*
 * Describes a file from its path and, for kinds it can read in this process, adds the text. The
 * path's last component yields the lower-case extension, and that extension alone decides the
 * content type and which reader runs; statx supplies size and times. process_file_with builds on
 * describe_without_content, then tries image recognition or a document reader, and after that the
 * plain-text reader. A failed document reader still leaves a description, while a failed
 * plain-text read fails the whole call. Nothing here keeps state between calls.
 */
#include "file_processor/file_processor.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include "file_processor/detail.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"
#include "lib/text.hpp"
#include "lib/utf8.hpp"
#include "processors/processors.hpp"

namespace zenfold::file_processor {

namespace {

// One row per content type, tying the enum value to its JSON name and its display name.
struct Kind
{
    ContentType type;
    const char* json;
    const char* display;
};

// Rows must stand in the enum's order, because kind_of uses the enum value as the index and never
// compares `type`. Unknown must stay last, since it is also the fallback for values out of range.
constexpr std::array<Kind, 13> kKinds{{
    {ContentType::PdfDocument, "PdfDocument", "PDF Document"},
    {ContentType::WordDocument, "WordDocument", "Word Document"},
    {ContentType::ExcelSpreadsheet, "ExcelSpreadsheet", "Excel Spreadsheet"},
    {ContentType::PowerPointPresentation, "PowerPointPresentation", "PowerPoint Presentation"},
    {ContentType::TextDocument, "TextDocument", "Text Document"},
    {ContentType::CsvFile, "CsvFile", "CSV File"},
    {ContentType::JsonFile, "JsonFile", "JSON File"},
    {ContentType::XmlFile, "XmlFile", "XML File"},
    {ContentType::HtmlFile, "HtmlFile", "HTML File"},
    {ContentType::Image, "Image", "Image"},
    {ContentType::Audio, "Audio", "Audio"},
    {ContentType::Video, "Video", "Video"},
    {ContentType::Unknown, "Unknown", "Unknown"},
}};

const Kind& kind_of(ContentType type)
{
    // A value cast from an integer outside the enum, say 40, fails the bounds check and is named
    // as Unknown instead of reading past the table.
    auto index = static_cast<std::size_t>(type);
    return index < kKinds.size() ? kKinds[index] : kKinds.back();
}

// Invalid bytes each become U+FFFD.
std::string lossy_utf8(std::string_view text)
{
    std::string out;
    // A starting size only: U+FFFD takes three bytes in UTF-8, so text with invalid bytes can
    // outgrow it.
    out.reserve(text.size());
    // The loop has no increment of its own; next_code_point moves `i` past what it decoded.
    for (std::size_t i = 0; i < text.size();) {
        utf8::append_utf8(out, utf8::next_code_point(text, i));
    }
    return out;
}

// The path's last component as bytes, as a user would name it: trailing separators and "." components do not
// count; none when the path ends in ".." or is a root.
std::optional<std::string> last_component(const std::filesystem::path& path)
{
    // Each real component overwrites the one before, so the last one wins: "/a/b/." gives "b",
    // "/a/b/" also gives "b" because its trailing element is empty, and "/" gives none.
    std::optional<std::string> last;
    for (const auto& element : path) {
        std::string text = element.string();
        if (text.empty() || text == ".") {
            continue;
        }
        last = element == path.root_directory() || element == path.root_name() ? std::nullopt
                                                                               : std::optional<std::string>(text);
    }
    // ".." names some other folder that only resolving the path would tell, so it cannot serve as
    // a file name.
    if (last && *last == "..") {
        return std::nullopt;
    }
    return last;
}

// The part after the last dot of a name that does not merely begin with it.
std::string_view raw_extension(std::string_view name)
{
    // "a.tar.gz" gives "gz"; ".profile" and "name." both give an empty extension. The result is a
    // view into `name`, so the caller's string must outlive it.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return name.substr(dot + 1);
}

struct Metadata
{
    std::uint64_t size = 0;
    std::optional<std::uint64_t> created;
    std::optional<std::uint64_t> modified;
};

std::optional<std::uint64_t> seconds_since_epoch(std::int64_t seconds)
{
    // A time before 1970 becomes absent; cast to unsigned, -1 would turn into a huge time far in
    // the future.
    return seconds < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(seconds));
}

// Metadata with symbolic links followed; errno's description on failure.
Result<Metadata> query_metadata(const std::filesystem::path& path)
{
    struct statx status;
    // Leaving out AT_SYMLINK_NOFOLLOW is what makes links resolve to their target. The birth time
    // is asked for separately because it is not among the basic fields.
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
        return fail(errno_text(errno));
    }
    Metadata metadata;
    metadata.size = status.stx_size;
    // The kernel sets a mask bit for each field it filled in. A file system that records no birth
    // time leaves STATX_BTIME clear, and `created` then stays absent rather than becoming 0.
    if (status.stx_mask & STATX_MTIME) {
        metadata.modified = seconds_since_epoch(status.stx_mtime.tv_sec);
    }
    if (status.stx_mask & STATX_BTIME) {
        metadata.created = seconds_since_epoch(status.stx_btime.tv_sec);
    }
    return metadata;
}

// The file's first kMaxTextBytes as UTF-8 text. A character split by that cut is dropped, not an error. Read in
// the app as well as in the reader process, so it holds its own limits: at most kMaxTextBytes + 1 bytes are read,
// and only from a regular file (or a folder, whose read fails), opened non-blocking, so that a FIFO or a device
// put in a file's place cannot hang the caller.
Result<std::string> read_text(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return fail(errno_text(errno));
    }
    struct stat info
    {};
    // The check is made on the open descriptor, not on the path, so what is checked is what gets
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
        ::close(fd);
        return fail("not a regular file");
    }
    // One byte past the limit tells whether the file goes on after the cut.
    std::string bytes(kMaxTextBytes + 1, '\0');
    std::size_t filled = 0;
    // read may return fewer bytes than asked for, so it is repeated until the buffer is full or
    // the file ends. An empty file leaves `filled` at 0 and gives empty text, not an error.
    while (filled < bytes.size()) {
        ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first, because close may overwrite errno.
            int error = errno;
            ::close(fd);
            return fail(errno_text(error));
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    ::close(fd);
    // A character split by the cut is dropped; the byte past the limit shows whether one was.
    bytes.resize(utf8::byte_prefix(std::string_view(bytes.data(), filled), kMaxTextBytes).size());
    // Checked only after the cut, so a character split at the limit does not make a long valid
    // file fail. Bytes beyond the limit are not judged.
    if (!utf8::valid_utf8(bytes)) {
        return fail("stream did not contain valid UTF-8");
    }
    return bytes;
}

// Expects a lower-case extension without a dot. These are the kinds process_file_with hands to
// read_text.
bool is_plain_text(std::string_view extension)
{
    return extension == "txt" || extension == "csv" || extension == "xml" || extension == "htm" ||
           extension == "json" || extension == "html";
}

nlohmann::ordered_json optional_json(const std::optional<std::uint64_t>& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

std::string display_name(ContentType type)
{
    return kind_of(type).display;
}

std::string json_name(ContentType type)
{
    return kind_of(type).json;
}

ContentType content_type_for_extension(std::string_view extension)
{
    struct Row
    {
        std::string_view extension;
        ContentType type;
    };
    static constexpr Row kRows[] = {
        {"pdf", ContentType::PdfDocument},
        {"doc", ContentType::WordDocument},
        {"docx", ContentType::WordDocument},
        {"xls", ContentType::ExcelSpreadsheet},
        {"xlsx", ContentType::ExcelSpreadsheet},
        {"ppt", ContentType::PowerPointPresentation},
        {"pptx", ContentType::PowerPointPresentation},
        {"txt", ContentType::TextDocument},
        {"csv", ContentType::CsvFile},
        {"json", ContentType::JsonFile},
        {"xml", ContentType::XmlFile},
        {"htm", ContentType::HtmlFile},
        {"html", ContentType::HtmlFile},
        {"jpg", ContentType::Image},
        {"jpeg", ContentType::Image},
        {"png", ContentType::Image},
        {"gif", ContentType::Image},
        {"bmp", ContentType::Image},
        {"mp3", ContentType::Audio},
        {"wav", ContentType::Audio},
        {"ogg", ContentType::Audio},
        {"flac", ContentType::Audio},
        {"mp4", ContentType::Video},
        {"avi", ContentType::Video},
        {"mov", ContentType::Video},
        {"mkv", ContentType::Video},
    };
    // The match is exact, so "PDF" or ".pdf" would give Unknown; callers lower-case the extension
    // first.
    for (const Row& row : kRows) {
        if (row.extension == extension) {
            return row.type;
        }
    }
    return ContentType::Unknown;
}

nlohmann::ordered_json to_json(const FileDetails& details)
{
    // ordered_json keeps keys in the order they are inserted, so the order of these assignments is
    // the order of the output.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["file_name"] = details.file_name;
    json["file_extension"] = details.file_extension;
    json["file_size"] = details.file_size;
    json["created_time"] = optional_json(details.created_time);
    json["modified_time"] = optional_json(details.modified_time);
    json["content_type"] = json_name(details.content_type);
    json["content"] = details.content ? nlohmann::ordered_json(*details.content) : nlohmann::ordered_json(nullptr);
    return json;
}

nlohmann::ordered_json to_json(const ProcessedFile& file)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["path"] = file.path;
    json["details"] = to_json(file.details);
    return json;
}

Processor get_processor_for_file(const std::filesystem::path& path)
{
    auto name = last_component(path);
    // A name that is not UTF-8 gets no reader even if it ends in ".pdf", in line with
    // describe_without_content, which refuses such names.
    if (!name || !utf8::valid_utf8(*name)) {
        return nullptr;
    }
    std::string extension = lower_case(raw_extension(*name));
    if (extension == "pdf") {
        // process_pdf is also called with a recogniser elsewhere; the return type selects the form
        // that takes only a path.
        return &processors::pdf::process_pdf;
    }
    if (extension == "xls" || extension == "xlsx") {
        return &processors::spreadsheet::process_excel;
    }
    return nullptr;
}

// Unlike describe_without_content, this accepts a name that is not UTF-8 and repairs only the
// shown name, leaving `path` usable for file operations.
Result<ProcessedFile> describe_file(const std::filesystem::path& path)
{
    auto metadata = query_metadata(path);
    if (!metadata) {
        return fail("File does not exist: " + path.string());
    }
    auto name = last_component(path);
    if (!name) {
        return fail("Invalid file name");
    }
    ProcessedFile file;
    // The path as it is, byte for byte: the file is moved by it.
    file.path = path.string();
    FileDetails& details = file.details;
    details.file_name = lossy_utf8(*name);
    details.file_extension = lower_case(raw_extension(*name));
    details.file_size = metadata->size;
    details.created_time = metadata->created;
    details.modified_time = metadata->modified;
    details.content_type = content_type_for_extension(details.file_extension);
    return file;
}

namespace detail {

Result<ProcessedFile> describe_without_content(const std::filesystem::path& path)
{
    const std::string shown = path.string();
    if (!query_metadata(path)) {
        return fail("File does not exist: " + shown);
    }
    auto name = last_component(path);
    // Refusing invalid names here lets the name and extension be stored below without replacement;
    // only the full path, whose folders may hold invalid bytes, goes through lossy_utf8.
    if (!name || !utf8::valid_utf8(*name)) {
        return fail("Invalid file name");
    }
    std::string extension = lower_case(raw_extension(*name));
    // Queried again after the name check, so a file that disappears in between ends with the error
    // below.
    auto metadata = query_metadata(path);
    if (!metadata) {
        return fail("Failed to read file details: ", metadata);
    }

    ProcessedFile file;
    file.path = lossy_utf8(shown);
    FileDetails& details = file.details;
    details.file_name = *name;
    details.file_extension = extension;
    details.file_size = metadata->size;
    details.created_time = metadata->created;
    details.modified_time = metadata->modified;
    details.content_type = content_type_for_extension(extension);
    return file;
}

} // namespace detail

bool has_image_text(const std::filesystem::path& path)
{
    auto name = last_component(path);
    return name && utf8::valid_utf8(*name) && processors::ocr::is_image_extension(lower_case(raw_extension(*name)));
}

std::vector<OcrLanguage> ocr_languages()
{
    const std::vector<std::string> defaults = processors::ocr::default_languages();
    std::vector<OcrLanguage> languages;
    for (const std::string& code : processors::ocr::installed_languages()) {
        // The flag tells whether the code is among the defaults: with defaults "eng" and "deu", an
        // installed "fra" is listed but not marked.
        languages.push_back({code, processors::ocr::language_name(code),
                             std::find(defaults.begin(), defaults.end(), code) != defaults.end()});
    }
    // Sorted by name, not code, so "eng" (English) comes before "deu" (German).
    std::sort(languages.begin(), languages.end(),
              [](const OcrLanguage& a, const OcrLanguage& b) { return a.name < b.name; });
    return languages;
}

Result<ProcessedFile> process_file_unsandboxed(const std::filesystem::path& path)
{
    return detail::process_file_with(path, nullptr);
}

Result<ProcessedFile> detail::process_file_with(const std::filesystem::path& path,
                                                processors::ocr::Recogniser* recogniser)
{
    auto described = detail::describe_without_content(path);
    if (!described) {
        return described;
    }
    ProcessedFile file = std::move(*described);
    FileDetails& details = file.details;
    // A reference into `file`, so `file` must not be moved from while `extension` is still in use.
    const std::string& extension = details.file_extension;
    const std::string shown = path.string();

    log::line("Extracting content from " + shown);
    Processor processor = get_processor_for_file(path);
    // Without a recogniser an image takes the "No processor found" branch and is returned without
    // content.
    const bool image = recogniser != nullptr && processors::ocr::is_image_extension(extension);
    if (processor != nullptr || image) {
        log::line("Processor found for " + shown);
        // Images must be tested first, since `processor` is null for them. PDF is called directly
        // so that the recogniser reaches its scanned pages. The last branch can rely on a non-null
        // `processor`, as the outer condition held without an image.
        Result<std::string> text = image                ? recogniser->read_image(path)
                                   : extension == "pdf" ? processors::pdf::process_pdf(path, recogniser)
                                                        : processor(path);
        if (text) {
            // The text itself only on request: it is the document, and the log may end up in the system journal.
            if (log::debug_enabled()) {
                log::debug_line("Processor content: " + *text);
            } else {
                log::line("Processor content: " + std::to_string(text->size()) + " bytes of text");
            }
            details.content = std::move(*text);
            return file;
        }
        // Not fatal: control falls through to the plain-text check, which matches no kind that has
        // a processor, and the file is returned with `content` absent.
        log::error_line("Processor error for " + shown + ": " + text.error());
    } else {
        log::line("No processor found for " + shown);
    }

    // Here a failure does fail the call: a .txt in a legacy encoding gives an error, not a
    // description without content.
    if (is_plain_text(extension)) {
        auto text = read_text(path);
        if (!text) {
            return fail("Failed to read text file: ", text);
        }
        details.content = std::move(*text);
    }
    return file;
}

} // namespace zenfold::file_processor
