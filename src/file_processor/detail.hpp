#pragma once

#include <filesystem>

#include "file_processor/file_processor.hpp"
#include "lib/result.hpp"

// Pieces of content extraction shared by the module's own files: the in-process description and the reader
// process's client and server.
namespace zenfold::processors::ocr {
class Recogniser;
}

namespace zenfold::file_processor::detail {

// Steps that read nothing of the file's content: metadata, name, extension and kind; `content` absent. Errors as
// process_file's.
Result<ProcessedFile> describe_without_content(const std::filesystem::path& path);

// process_file_unsandboxed with text recognition: scanned PDF pages and images are read by `recogniser` (null:
// none, and an image has no content). What the reader process runs for each request.
Result<ProcessedFile> process_file_with(const std::filesystem::path& path, processors::ocr::Recogniser* recogniser);

} // namespace zenfold::file_processor::detail
