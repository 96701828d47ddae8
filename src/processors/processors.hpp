#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.hpp"

// The document text readers: short, bounded texts of PDF documents and of the first sheet of a workbook. They keep
// no state, may run on several threads at once, and write nothing to disk or to the diagnostic streams.
namespace zenfold::processors {

namespace pdf {

// The document's text with each line trimmed and blank lines dropped; past 100 words, the first 100 words on one
// line followed by "...". Errors read "Failed to extract text from PDF: {error}".
Result<std::string> process_pdf(const std::filesystem::path& path);

// The same for a document held in memory.
Result<std::string> process_pdf_data(std::string_view data);

} // namespace pdf

namespace spreadsheet {

enum class Format
{
    Xls,  // BIFF8 in an OLE2 compound file
    Xlsx, // Office Open XML workbook
};

// The first sheet as "Sheet: {name}" and up to 30 tab-separated rows of 20 cells, counted from A1, with a note when
// the sheet is larger. The format follows the extension (xls or xlsx, any case). Errors read
// "Failed to open Excel file: {error}".
Result<std::string> process_excel(const std::filesystem::path& path);

// The same for a workbook held in memory.
Result<std::string> process_excel_data(std::string_view data, Format format);

} // namespace spreadsheet

} // namespace zenfold::processors
