#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Describes one file: name, extension, size, time stamps, kind and, where it can be read, its text. Synchronous;
// keeps no state, so it may run on several threads at once. Writes its diagnostic lines through zenfold::log.
Result<ProcessedFile> process_file(const std::filesystem::path& path);

// Describes one file by its name alone, as an image is described: name, extension, size, time stamps and kind,
// no content. For a file whose text cannot be read (or whose name is not UTF-8), so that it is still filed.
// `path` is the path exactly as given, so the file can be moved under its own name; `file_name` and
// `file_extension` have invalid bytes replaced by U+FFFD. Fails only when the file cannot be reached.
Result<ProcessedFile> describe_file(const std::filesystem::path& path);

// Plain-text kinds are read up to this many bytes; the cut falls on a character boundary.
inline constexpr std::uint64_t kMaxTextBytes = 1024 * 1024;

} // namespace zenfold::file_processor
