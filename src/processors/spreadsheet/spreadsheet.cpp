/*
 * Turns an Excel workbook, given as a path or as bytes, into the text of its first sheet. Each
 * entry point picks a reader, by lower-cased extension or by Format, and hands it to guarded() as
 * a callable. That runs the reader and then render() through finish(), and reports failures under
 * one common prefix.
 */
#include "processors/processors.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <new>
#include <string>

#include "processors/spreadsheet/sheet.hpp"

namespace zenfold::processors::spreadsheet {

namespace {

Result<std::string> finish(Result<Workbook> workbook)
{
    if (!workbook) {
        return fail("Failed to open Excel file: ", workbook);
    }
    return render(*workbook);
}

template <typename Read> Result<std::string> guarded(Read read)
{
    try {
        // Rendering happens inside the try too, so running out of memory there also becomes a
        // failed Result.
        return finish(read());
    } catch (const std::bad_alloc&) {
        return fail("Failed to open Excel file: out of memory");
    } catch (const std::exception& error) {
        return fail("Failed to open Excel file: " + std::string(error.what()));
    }
}

} // namespace

Result<std::string> process_excel(const std::filesystem::path& path)
{
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".xlsx") {
        return guarded([&] { return read_xlsx_file(path.string()); });
    }
    if (extension == ".xls") {
        return guarded([&] { return read_xls_file(path.string()); });
    }
    return fail("Failed to open Excel file: unsupported file extension");
}

Result<std::string> process_excel_data(std::string_view data, Format format)
{
    if (format == Format::Xlsx) {
        return guarded([&] { return read_xlsx_data(data); });
    }
    // Any Format other than Xlsx is read as .xls.
    return guarded([&] { return read_xls_data(data); });
}

} // namespace zenfold::processors::spreadsheet
