#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

// The document text readers: short, bounded texts of PDF documents and of the first sheet of a workbook. They keep
// no state, may run on several threads at once, and write nothing to disk or to the diagnostic streams.
namespace zenfold::processors {

// Text recognition (OCR) of scanned pages and photos, with Tesseract. The engine itself (make_recogniser) is in the
// library zenfold_ocr, linked only by the reader process; the rest of this namespace needs no engine.
namespace ocr {

// Pages of a scanned PDF or a multi-page TIFF that are recognised: the first ones only.
inline constexpr int kMaxPages = 3;
// Pixels of one image after decoding; larger images are refused ("The image is too large to read").
inline constexpr std::uint64_t kMaxPixels = 40'000'000;
// The recognised text of one file is cut at this many bytes, on a character boundary.
inline constexpr std::size_t kMaxTextBytes = 1024 * 1024;

// Where a recognition has got to: page `page` of `pages` (both 0 for an image of one page), and how much of the
// whole file is done, from 0 to 1.
struct Progress
{
    int page = 0;
    int pages = 0;
    double fraction = 0;
};

// One page drawn for recognition: 8-bit gray, rows of `stride` bytes.
struct GrayPage
{
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    int dpi = 300;
};

// Which page of a file is being recognised, for progress: `page` of `pages`, the `index`th of `count` pages that
// are recognised in this file (from 0).
struct PageOf
{
    int page = 0;
    int pages = 0;
    int index = 0;
    int count = 1;
};

// A text recognition engine, ready to read: its language data loaded. One at a time per engine.
class Recogniser
{
public:
    virtual ~Recogniser() = default;
    // The text of one drawn page (a scanned PDF's), turned upright first.
    virtual Result<std::string> read_page(const GrayPage& page, const PageOf& where) = 0;
    // The text of an image file (jpg, jpeg, png, tif, tiff, bmp, gif, webp, heic, heif; the first kMaxPages pages
    // of a TIFF), each page turned upright and scaled. An image without text gives the empty text. Errors read
    // "Failed to read text from image: {error}".
    virtual Result<std::string> read_image(const std::filesystem::path& path) = 0;
};

struct RecogniserOptions
{
    // Tesseract language codes ("eng", "deu", "chi_sim"); empty: default_languages().
    std::vector<std::string> languages;
    // Wall time one page may take; the text read by then is kept.
    std::chrono::milliseconds page_time_limit{20'000};
    // Called as recognition moves on (a few times a second at most), on the recognising thread.
    std::function<void(const Progress&)> progress;
};

// Loads the engine and its language data (and the orientation data), and the image decoders' own setup. Errors
// name what could not be loaded. In zenfold_ocr.
Result<std::unique_ptr<Recogniser>> make_recogniser(RecogniserOptions options);

// Whether the lower-case extension is an image kind that is recognised.
bool is_image_extension(std::string_view extension);

// The folder of the language data: TESSDATA_PREFIX when set, else the system's.
std::filesystem::path language_folder();

// The language codes installed there, sorted (without the orientation data "osd" and the equation data "equ").
std::vector<std::string> installed_languages();

// The English name of a language code ("deu": "German"); the code itself when unknown.
std::string language_name(std::string_view code);

// The languages chosen when the user has chosen none: the language of `locale` ("de_DE.UTF-8"; empty: the
// process's LC_ALL, LC_MESSAGES or LANG) first, then English, each only when installed.
std::vector<std::string> default_languages(std::string_view locale = {});

// Recognised text with the ASCII punctuation that directly follows a Chinese or Japanese character (",:;!?()") in
// its full-width form, as such text is printed: the engine's Chinese and Japanese models were trained on text
// whose full-width punctuation had been folded to ASCII, and give it back that way. Other text is unchanged.
std::string with_wide_punctuation(std::string_view text);

} // namespace ocr

namespace pdf {

// The document's text with each line trimmed and blank lines dropped; past 100 words, the first 100 words on one
// line followed by "...". Errors read "Failed to extract text from PDF: {error}".
Result<std::string> process_pdf(const std::filesystem::path& path);

// The same, and pages among the first ocr::kMaxPages whose text layer holds (almost) no text are drawn at 300 dpi
// and read by `recogniser`; their text takes the place of the empty layer. A page that cannot be recognised keeps
// its layer's text. A null recogniser reads as process_pdf.
Result<std::string> process_pdf(const std::filesystem::path& path, ocr::Recogniser* recogniser);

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
