#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::file_processor {

// The kind of a file, decided from its extension alone. The order is part of the contract.
enum class ContentType
{
    PdfDocument,
    WordDocument,
    ExcelSpreadsheet,
    PowerPointPresentation,
    TextDocument,
    CsvFile,
    JsonFile,
    XmlFile,
    HtmlFile,
    Image,
    Audio,
    Video,
    Unknown,
};

// The human-readable name ("PDF Document", "CSV File", ...).
std::string display_name(ContentType type);

// The name used in JSON ("PdfDocument", "CsvFile", ...).
std::string json_name(ContentType type);

// The kind for an extension that is already lower-case and has no dot ("pdf", "xlsx"); Unknown for anything else.
ContentType content_type_for_extension(std::string_view extension);

// The description of one file.
struct FileDetails
{
    std::string file_name;      // the path's last component, unchanged
    std::string file_extension; // after the last dot, lower-case, no dot; empty when there is none
    std::uint64_t file_size = 0;
    std::optional<std::uint64_t> created_time;  // whole seconds since the Unix epoch
    std::optional<std::uint64_t> modified_time; // whole seconds since the Unix epoch
    ContentType content_type = ContentType::Unknown;
    std::optional<std::string> content; // the extracted text, when any was extracted
};

// The result of extraction.
struct ProcessedFile
{
    std::string path; // the processed path as UTF-8 text (invalid bytes replaced by U+FFFD)
    FileDetails details;
};

// JSON forms: every key present in declaration order, absent values as null.
nlohmann::ordered_json to_json(const FileDetails& details);
nlohmann::ordered_json to_json(const ProcessedFile& file);

// A document text reader: the text of a document, or an error text.
using Processor = Result<std::string> (*)(const std::filesystem::path& path);

// The reader for the path's extension ("pdf"; "xls" and "xlsx"), or nullptr when there is none.
Processor get_processor_for_file(const std::filesystem::path& path);

// Describes one file by its name alone, as an image is described: name, extension, size, time stamps and kind,
// no content. For a file whose text cannot be read (or whose name is not UTF-8), so that it is still filed.
// `path` is the path exactly as given, so the file can be moved under its own name; `file_name` and
// `file_extension` have invalid bytes replaced by U+FFFD. Fails only when the file cannot be reached.
Result<ProcessedFile> describe_file(const std::filesystem::path& path);

// process_file done entirely in the calling process, content included: what the reader process runs for each
// request. Anything else that takes untrusted files uses process_file.
Result<ProcessedFile> process_file_unsandboxed(const std::filesystem::path& path);

// How process_file runs the reader process. The defaults suit the app; tests and benchmarks change them.
struct ReaderSettings
{
    // The reader executable; empty: ZENFOLD_READER when set, else zenfold-reader beside the running executable.
    std::filesystem::path executable;
    // Wall time one file may take, from the request to the answer.
    std::chrono::milliseconds time_limit{20'000};
    // A reader left without work this long is ended.
    std::chrono::milliseconds idle_time{60'000};
    // Reader processes running at once; 0: one per processor, at most 4.
    std::size_t max_readers = 0;
    // Languages of text recognition (Tesseract codes such as "eng", "deu"); empty: English and the locale's
    // language, where installed. Readers now idle are ended when they change: a reader loads them as it starts.
    std::vector<std::string> ocr_languages;
    // Wall time the text recognition of one page may take; the text read by then is kept. Each recognised page
    // (at most 3 a file) adds this to the file's time limit.
    std::chrono::milliseconds page_time_limit{20'000};
};

// How far a reader has got with a file whose text it recognises: page `page` of `pages` (both 0 for an image of
// one page), and `fraction` of the file's recognition done (0 to 1).
struct ReadingProgress
{
    int page = 0;
    int pages = 0;
    double fraction = 0;
};
using ReadingProgressSink = std::function<void(const ReadingProgress&)>;

// Reader processes running now (idle or busy) and started since the readers were made.
struct ReaderCounts
{
    std::size_t running = 0;
    std::uint64_t started = 0;
};

namespace detail {
class ReaderPool;
}

// The reader processes of one program: started on demand, each serving one file at a time, kept for the next files
// and ended after the idle time. The app has one, reached with readers(app); a program without an app (a tool, a
// benchmark) makes its own. Its readers and its idle-reader thread end with it.
class Readers
{
public:
    explicit Readers(const ReaderSettings& settings = {});
    ~Readers();
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;

    // Applies to the next files. Readers now idle are ended when the executable changes, so the next file starts
    // the new one.
    void configure(const ReaderSettings& settings);
    ReaderSettings settings() const;

    // Ends the readers that are idle now; the next file starts a new one.
    void end_idle();

    ReaderCounts counts() const;

private:
    friend Result<ProcessedFile> process_file(Readers& readers, const std::filesystem::path& path,
                                              const ReadingProgressSink& progress);

    std::unique_ptr<detail::ReaderPool> pool_;
};

// Whether the file's text is recognised (an image kind by its extension: jpg, jpeg, png, tif, tiff, bmp, gif,
// webp, heic, heif). Their content type stays the one of the extension table.
bool has_image_text(const std::filesystem::path& path);

// A language that text recognition can use here: its code ("deu"), English name ("German"), and whether it is
// chosen when the user has chosen none (English and the locale's language).
struct OcrLanguage
{
    std::string code;
    std::string name;
    bool chosen_by_default = false;
};

// The languages installed on this machine, by name.
std::vector<OcrLanguage> ocr_languages();

// The app's readers, made on first use.
std::shared_ptr<Readers> readers(const AppHandle& app);

// Describes one file: name, extension, size, time stamps, kind and, where it can be read, its text. Synchronous;
// may run on several threads at once. Writes its diagnostic lines through zenfold::log.
//
// Documents are untrusted, so those that need a parser (PDF, xls, xlsx, and images, whose text is recognised) are read
// in a locked-down reader process (zenfold-reader), never in the caller: a file that crashes the reader, exhausts one
// of its limits or outlasts the time limit costs only its own content. Such a file is described without content (name,
// extension, size, times, kind) and one error line names it and the reason. Plain text needs no parser and is read here
// with the same limits (kMaxTextBytes, UTF-8, a regular file only); kinds without a text source read nothing of the
// file.
Result<ProcessedFile> process_file(Readers& readers, const std::filesystem::path& path);

// The same, telling `progress` (on the calling thread) how text recognition moves on, page by page.
Result<ProcessedFile> process_file(Readers& readers, const std::filesystem::path& path,
                                   const ReadingProgressSink& progress);

// Plain-text kinds are read up to this many bytes; the cut falls on a character boundary.
inline constexpr std::uint64_t kMaxTextBytes = 1024 * 1024;

// Whether any process has a file open for writing, told by the kernel's refusal of a read lease.
enum class Writers
{
    None,    // nobody has the file open for writing
    Some,    // some process has it open for writing: its writer is not done
    Unknown, // the file system cannot tell (no lease support, file gone, not our file)
};
Writers open_for_writing(const std::filesystem::path& path);

// Returns once the file is complete, so a file whose writer is still busy is never read half-written: when nobody
// has it open for writing. Where the file system cannot tell, when its size and modification time hold still (at
// once when it has not changed for a second). A missing file returns at once: reading it reports that. Each look at
// the file runs on the application's reading pool; the waits between them hold no thread.
boost::asio::awaitable<void> wait_until_written(AppHandle app, std::filesystem::path path);

// A file that has just arrived, read once its writer is done (wait_until_written, then process_file), with its
// description logged. A file whose text cannot be read (a legacy encoding, a name that is not UTF-8) is still the
// user's document: it is described by its name, as an image is. Fails only when the file cannot be reached.
// `progress` hears how the recognition of a scan's or photo's text moves on (on a reading thread). The reading runs
// with the application's readers on its reading pool (on_reading_pool), so no runtime thread waits on a reader.
boost::asio::awaitable<Result<ProcessedFile>> read_arrived_file(AppHandle app, std::filesystem::path path,
                                                                ReadingProgressSink progress = nullptr);

} // namespace zenfold::file_processor
