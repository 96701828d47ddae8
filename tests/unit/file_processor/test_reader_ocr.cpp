// Text recognition in the reader process: scanned PDFs and images of every kind read through the real reader, with
// fixtures drawn at test time by ImageMagick and turned into PDFs by img2pdf and qpdf; hostile images are contained
// and filed by name.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file_processor/file_processor.hpp"
#include "lib/log.hpp"
#include "pdf_maker.hpp"
#include "processors/processors.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using zenfold::file_processor::ReaderSettings;
using zenfold::file_processor::ReadingProgress;

// The page's words, checked in what the reader recognised.
const std::vector<std::string> kWords = {"INVOICE", "Northwind", "Harbour", "Bristol", "chairs", "1,284.50"};
const char* const kPage = "INVOICE 2041\\nNorthwind Supplies Ltd, 14 Harbour Road, Bristol\\n"
                          "Description of goods: office chairs and desks\\nTotal amount due: 1,284.50 GBP";

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// The words of kWords missing from `text`.
std::vector<std::string> missing_words(const std::string& text)
{
    std::vector<std::string> missing;
    for (const std::string& word : kWords) {
        if (text.find(word) == std::string::npos) {
            missing.push_back(word);
        }
    }
    return missing;
}

void put_le(std::string& bytes, std::uint32_t value, int width)
{
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// A GIF whose logical screen is 10 x 10 and whose one frame is 20000 x 20000 (two colours, a clear code and the end
// code as its data). The same bytes are the fuzz seed tests/fuzz/corpus/image/seed-huge-frame.gif.
std::string huge_gif_frame()
{
    std::string bytes = "GIF89a";
    put_le(bytes, 10, 2);
    put_le(bytes, 10, 2);
    bytes += std::string("\x00\x00\x00", 3); // no global colour table
    bytes += '\x2C';
    put_le(bytes, 0, 4);
    put_le(bytes, 20000, 2);
    put_le(bytes, 20000, 2);
    bytes += std::string("\x80\x00\x00\x00\xFF\xFF\xFF", 7); // a local table of two colours
    bytes += std::string("\x02\x01\x2C\x00;", 5);
    return bytes;
}

// A BMP (BITMAPINFOHEADER, 300 dpi) with a gray palette of 2^depth entries and `data` as its pixel data, stored
// with `compression` (1: RLE8, 2: RLE4).
std::string bmp_with(std::int32_t width, std::int32_t height, int depth, int compression, const std::string& data)
{
    const std::uint32_t colours = 1u << depth;
    const std::uint32_t offset = 14 + 40 + 4 * colours;
    std::string bytes = "BM";
    put_le(bytes, offset + static_cast<std::uint32_t>(data.size()), 4);
    put_le(bytes, 0, 4);
    put_le(bytes, offset, 4);
    put_le(bytes, 40, 4);
    put_le(bytes, static_cast<std::uint32_t>(width), 4);
    put_le(bytes, static_cast<std::uint32_t>(height), 4);
    put_le(bytes, 1, 2);
    put_le(bytes, static_cast<std::uint32_t>(depth), 2);
    put_le(bytes, static_cast<std::uint32_t>(compression), 4);
    put_le(bytes, static_cast<std::uint32_t>(data.size()), 4);
    put_le(bytes, 11811, 4);
    put_le(bytes, 11811, 4);
    put_le(bytes, colours, 4);
    put_le(bytes, 0, 4);
    for (std::uint32_t i = 0; i < colours; ++i) {
        const auto level = static_cast<std::uint32_t>(i * 255 / (colours - 1));
        put_le(bytes, level | level << 8 | level << 16, 4);
    }
    return bytes + data;
}

// The 8-bit gray picture `gray` (rows top down) as a 16-level RLE4 BMP, in runs of one index each, as
// ImageMagick cannot write one.
std::string rle4_bmp(const std::string& gray, int width, int height)
{
    std::string data;
    for (int row = height - 1; row >= 0; --row) {
        const auto* line = reinterpret_cast<const unsigned char*>(gray.data()) + std::size_t(row) * width;
        for (int x = 0; x < width;) {
            const unsigned index = line[x] >> 4;
            int run = 1;
            while (x + run < width && run < 255 && (line[x + run] >> 4) == index) {
                ++run;
            }
            data += {static_cast<char>(run), static_cast<char>(index << 4 | index)};
            x += run;
        }
        data += std::string("\0\0", 2);
    }
    data += std::string("\0\1", 2);
    return bmp_with(width, height, 4, 2, data);
}

// Fixtures are drawn once for the whole suite: ImageMagick is slow on this machine.
class ReaderOcr : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder_ = new zenfold::test::TempHome();
        const fs::path root = folder_->root();
        const fs::path page = root / "page.png";
        // A letter-size block of text at 300 dpi, as a scanner gives it.
        ready_ =
            run("convert -size 1700x700 xc:white -font DejaVu-Sans -pointsize 40 -fill black -annotate +60+100 \"" +
                std::string(kPage) + "\" -density 300 -units PixelsPerInch " + quoted(page)) &&
            run("command -v img2pdf") && run("command -v qpdf");
    }

    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }

    void SetUp() override
    {
        if (!ready_) {
            GTEST_SKIP() << "ImageMagick, img2pdf or qpdf is missing (scripts/bootstrap installs them)";
        }
        ::setenv("ZENFOLD_READER_TEST_HOOKS", "1", 1);
        zenfold::log::set_line_stream(out_);
        zenfold::log::set_error_stream(err_);
    }

    void TearDown() override
    {
        zenfold::log::set_line_stream(std::cout);
        zenfold::log::set_error_stream(std::cerr);
    }

    static fs::path root() { return folder_->root(); }

    // `page.png` as an RLE4 BMP, from its pixels as ImageMagick gives them.
    static fs::path rle4_of_page()
    {
        const fs::path raw = root() / "page.gray";
        const fs::path path = root() / "scan-rle4.bmp";
        EXPECT_TRUE(run("convert " + quoted(page()) + " -colorspace gray -depth 8 gray:" + quoted(raw)));
        write_all(path, rle4_bmp(read_all(raw), 1700, 700));
        return path;
    }
    static fs::path page() { return root() / "page.png"; }

    // `page.png` converted by ImageMagick with `options` into `name`.
    static fs::path converted(const std::string& name, const std::string& options = "")
    {
        const fs::path path = root() / name;
        if (!fs::exists(path)) {
            EXPECT_TRUE(run("convert " + quoted(page()) + " " + options + " " + quoted(path))) << name;
        }
        return path;
    }

    zenfold::Result<zenfold::file_processor::ProcessedFile> process(const fs::path& path)
    {
        progress_.clear();
        return zenfold::file_processor::process_file(readers_, path, [this](const ReadingProgress& progress) {
            std::lock_guard lock(mutex_);
            progress_.push_back(progress);
        });
    }

    static zenfold::test::TempHome* folder_;
    static bool ready_;
    zenfold::file_processor::Readers readers_;
    std::ostringstream out_;
    std::ostringstream err_;
    std::mutex mutex_;
    std::vector<ReadingProgress> progress_;
};

zenfold::test::TempHome* ReaderOcr::folder_ = nullptr;
bool ReaderOcr::ready_ = false;

TEST_F(ReaderOcr, ScansAndPhotosOfEveryKindGiveTheirWords)
{
    struct Case
    {
        std::string name;
        fs::path path;
        std::string content_type; // the extension table's, unchanged
    };
    const fs::path scan = root() / "scan.pdf";
    ASSERT_TRUE(run("img2pdf " + quoted(page()) + " -o " + quoted(scan)));
    std::vector<Case> cases = {
        {"image-only PDF", scan, "PdfDocument"},
        {"png", page(), "Image"},
        {"jpg", converted("photo.jpg", "-quality 85"), "Image"},
        {"jpeg", converted("photo.jpeg"), "Image"},
        {"tif", converted("scan.tif", "-compress lzw"), "Unknown"},
        {"tiff", converted("scan.tiff", "-monochrome -compress group4"), "Unknown"},
        // Leptonica reads uncompressed bitmaps only (ImageMagick compresses 8-bit ones with RLE unless told not to).
        {"bmp", converted("scan.bmp", "-compress none"), "Image"},
        {"bmp, run-length encoded in 8 bits", converted("scan-rle8.bmp", "-type palette -compress RLE"), "Image"},
        {"bmp, run-length encoded in 4 bits", rle4_of_page(), "Image"},
        {"gif", converted("scan.gif"), "Image"},
        {"webp", converted("photo.webp", "-quality 80"), "Unknown"},
        {"heic", converted("photo.heic"), "Unknown"},
        {"heif", converted("photo.heif"), "Unknown"},
        {"upper-case extension", converted("PHOTO.PNG"), "Image"},
        {"turned 90 degrees", converted("turned-90.png", "-rotate 90"), "Image"},
        {"turned 180 degrees", converted("turned-180.png", "-rotate 180"), "Image"},
        {"turned 270 degrees", converted("turned-270.jpg", "-rotate 270"), "Image"},
        {"phone-like photo",
         converted("phone.jpg",
                   "-resize 75% -distort Perspective '0,0 30,40 1274,0 1230,15 0,524 10,500 1274,524 1260,515' "
                   "-rotate 90 -attenuate 0.5 +noise Gaussian -quality 70"),
         "Image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = process(c.path);
        ASSERT_TRUE(result) << result.error();
        ASSERT_TRUE(result->details.content) << err_.str();
        EXPECT_EQ(missing_words(*result->details.content), std::vector<std::string>{}) << *result->details.content;
        EXPECT_EQ(zenfold::file_processor::json_name(result->details.content_type), c.content_type);
        ASSERT_FALSE(progress_.empty());
        const bool pdf = c.content_type == "PdfDocument";
        EXPECT_EQ(progress_.back().page, pdf ? 1 : 0);
        EXPECT_EQ(progress_.back().pages, pdf ? 1 : 0);
        EXPECT_DOUBLE_EQ(progress_.back().fraction, 1.0);
    }
    EXPECT_EQ(err_.str(), "");
    // The text itself is document text: only its size reaches the log.
    EXPECT_EQ(out_.str().find("Northwind"), std::string::npos);
}

// A Chinese page (A4 wide, 11 points at 300 dpi) read with the Chinese data first, as a Chinese locale chooses: its
// words come with the full-width punctuation the page shows, which the engine's model alone gives back as ASCII.
TEST_F(ReaderOcr, AChinesePageGivesItsWordsWithItsFullWidthPunctuation)
{
    const auto installed = zenfold::file_processor::ocr_languages();
    if (std::none_of(installed.begin(), installed.end(), [](const auto& l) { return l.code == "chi_sim"; })) {
        GTEST_SKIP() << "tesseract-ocr-chi-sim is missing (scripts/bootstrap installs it)";
    }
    const fs::path page = root() / "chinese.png";
    ASSERT_TRUE(
        run("convert -size 2481x1000 xc:white -font WenQuanYi-Micro-Hei -pointsize 45 -interline-spacing 22 "
            "-fill black -annotate +300+300 \"日期：二零二六年三月十二日\n总金额：一千二百八十四元\" -density 300 "
            "-units PixelsPerInch " +
            quoted(page)));
    zenfold::file_processor::ReaderSettings chinese;
    chinese.ocr_languages = {"chi_sim", "eng"};
    readers_.configure(chinese);
    auto result = process(page);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->details.content) << err_.str();
    std::string text;
    for (char c : *result->details.content) {
        if (c != ' ') {
            text += c;
        }
    }
    for (const char* words : {"日期：", "总金额："}) {
        EXPECT_NE(text.find(words), std::string::npos) << words << " in " << text;
    }
}

TEST_F(ReaderOcr, OnlyPagesWithoutATextLayerAreRecognisedAndOnlyTheFirstThree)
{
    const fs::path text = root() / "text.pdf";
    zenfold::test::make_pdf(text, {{"Dear reader"}, {"Second page of plain text"}});
    const fs::path scan = root() / "one-scan.pdf";
    ASSERT_TRUE(run("img2pdf " + quoted(page()) + " -o " + quoted(scan)));
    const fs::path mixed = root() / "mixed.pdf";
    ASSERT_TRUE(run("qpdf --empty --pages " + quoted(text) + " 1 " + quoted(scan) + " -- " + quoted(mixed)));
    // Four scanned pages: the fourth, which says something else, is not read.
    const fs::path other =
        converted("other.png", "-fill white -draw 'rectangle 0,0 1700,700' -fill black "
                               "-font DejaVu-Sans -pointsize 48 -annotate +60+100 'Zanzibar lighthouse'");
    const fs::path pages = root() / "four-pages.pdf";
    ASSERT_TRUE(run("img2pdf " + quoted(page()) + " " + quoted(page()) + " " + quoted(page()) + " " + quoted(other) +
                    " -o " + quoted(pages)));
    const fs::path tiff = root() / "four-pages.tif";
    ASSERT_TRUE(run("convert " + quoted(page()) + " " + quoted(page()) + " " + quoted(page()) + " " + quoted(other) +
                    " -compress lzw " + quoted(tiff)));

    // A text layer is read as it always was: no recognition, no progress.
    auto plain = process(text);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->details.content, "Dear reader\nSecond page of plain text");
    EXPECT_TRUE(progress_.empty());

    auto both = process(mixed);
    ASSERT_TRUE(both) << both.error();
    ASSERT_TRUE(both->details.content);
    EXPECT_EQ(both->details.content->rfind("Dear reader\n", 0), 0u) << *both->details.content;
    EXPECT_EQ(missing_words(*both->details.content), std::vector<std::string>{});
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.front().page, 2);
    EXPECT_EQ(progress_.front().pages, 2);

    for (const fs::path& path : {pages, tiff}) {
        SCOPED_TRACE(path.filename().string());
        auto read = process(path);
        ASSERT_TRUE(read) << read.error();
        ASSERT_TRUE(read->details.content);
        EXPECT_EQ(missing_words(*read->details.content), std::vector<std::string>{});
        EXPECT_EQ(read->details.content->find("Zanzibar"), std::string::npos);
        std::vector<int> pages_seen;
        for (const ReadingProgress& step : progress_) {
            EXPECT_EQ(step.pages, 3);
            if (pages_seen.empty() || pages_seen.back() != step.page) {
                pages_seen.push_back(step.page);
            }
        }
        EXPECT_EQ(pages_seen, (std::vector<int>{1, 2, 3}));
    }
}

// A photo without text also goes through orientation detection, whose engine is loaded then, after the lock-down:
// Tesseract's complaints about it ("Too few characters") must still go nowhere, not to the reader's standard error,
// which is the app's.
TEST_F(ReaderOcr, AnImageWithoutTextGivesTheEmptyTextQuietly)
{
    const fs::path photo = root() / "holiday.jpg";
    ASSERT_TRUE(run("convert -size 1200x800 gradient:skyblue-seagreen -quality 80 " + quoted(photo)));
    testing::internal::CaptureStderr();
    auto result = process(photo);
    const std::string standard_error = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->details.content, "");
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(standard_error, "");
}

// The bytes of a PNG whose header claims `width` by `height` pixels, followed by a tiny valid picture's data.
std::string png_claiming(const fs::path& small, std::uint32_t width, std::uint32_t height)
{
    std::string bytes = read_all(small);
    // IHDR's width and height follow the signature (8), the chunk length (4) and type (4); the CRC is left wrong,
    // which decoders that check it refuse as well.
    for (int i = 0; i < 4; ++i) {
        bytes[16 + static_cast<std::size_t>(i)] = static_cast<char>((width >> (24 - 8 * i)) & 0xFF);
        bytes[20 + static_cast<std::size_t>(i)] = static_cast<char>((height >> (24 - 8 * i)) & 0xFF);
    }
    return bytes;
}

// A JPEG whose frame header (SOF0) claims 65,000 by 65,000 pixels.
std::string jpeg_claiming_huge(const fs::path& small)
{
    std::string bytes = read_all(small);
    const std::size_t sof = bytes.find("\xFF\xC0", 2);
    if (sof == std::string::npos) {
        return bytes;
    }
    // Marker (2), length (2), precision (1), then height and width, big-endian.
    bytes.replace(sof + 5, 4, std::string("\xFD\xE8\xFD\xE8", 4));
    return bytes;
}

TEST_F(ReaderOcr, HostileImagesAreContainedAndFiledByName)
{
    const fs::path small_png = converted("small.png", "-resize 10%");
    const fs::path small_jpg = converted("small.jpg", "-resize 10%");
    const fs::path heic = converted("photo.heic");
    const fs::path jpg = converted("photo.jpg", "-quality 85");
    struct Case
    {
        std::string name;
        std::string bytes;
        std::string error; // the reader's error after "Processor error for {path}: "; empty: the file is read
    };
    const std::string heic_bytes = read_all(heic);
    std::string scrambled_heic = heic_bytes;
    for (std::size_t i = heic_bytes.size() / 3; i < heic_bytes.size(); i += 7) {
        scrambled_heic[i] = static_cast<char>(scrambled_heic[i] ^ 0x5A);
    }
    std::string gif_bomb = "GIF89a";
    gif_bomb += std::string("\xFF\xFF\xFF\xFF\x80\x00\x00", 7) + std::string(6, '\0') + ";";
    // A 10 x 10 screen holding one 20000 x 20000 frame: the decoder sizes the picture by the frame.
    const std::string gif_frame_bomb = huge_gif_frame();
    const std::string damaged = "Failed to read text from image: the image is damaged or of an unknown kind";
    // Run-length data that overrun their row, move past its end and up, and end in a cut literal run.
    std::string overrun;
    for (int i = 0; i < 40; ++i) {
        overrun += std::string("\xFF\x07", 2);
    }
    overrun += std::string("\x00\x02\xFF\x01\x05\x03\x00\x02\x00\x03\x00\xC8\x01\x02", 14);
    const std::vector<Case> cases = {
        {"bomb.png", png_claiming(small_png, 100'000, 100'000), "The image is too large to read"},
        {"wide.png", png_claiming(small_png, 40'001, 1'000), "The image is too large to read"},
        {"bomb.jpg", jpeg_claiming_huge(small_jpg), "The image is too large to read"},
        {"bomb.gif", gif_bomb, "The image is too large to read"},
        {"frame-bomb.gif", gif_frame_bomb, "The image is too large to read"},
        {"truncated.jpg", read_all(jpg).substr(0, read_all(jpg).size() / 2), damaged},
        {"truncated.heic", heic_bytes.substr(0, heic_bytes.size() / 2), damaged},
        {"scrambled.heic", scrambled_heic, ""},
        {"overrun-rle8.bmp", bmp_with(16, 16, 8, 1, overrun), ""},
        {"overrun-rle4.bmp", bmp_with(16, 16, 4, 2, overrun), ""},
        {"top-down-rle8.bmp", bmp_with(16, -16, 8, 1, overrun), damaged},
        {"rle8-of-4-bits.bmp", bmp_with(16, 16, 4, 1, overrun), damaged},
        {"not-an-image.png", "plain words, no picture", damaged},
        {"empty.webp", "", damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = root() / c.name;
        write_all(path, c.bytes);
        err_.str("");
        const auto began = std::chrono::steady_clock::now();
        auto result = process(path);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->details.file_name, c.name);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
        if (!c.error.empty()) {
            EXPECT_EQ(result->details.content, std::nullopt);
            EXPECT_EQ(err_.str(), "Processor error for " + path.string() + ": " + c.error + "\n");
        } else {
            // Whatever the decoder makes of it, one line at most, naming the file, and the file is still filed.
            const std::string log = err_.str();
            EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 1) << log;
            if (!log.empty()) {
                EXPECT_NE(log.find(path.string()), std::string::npos) << log;
            }
        }
        EXPECT_TRUE(fs::exists(path));
    }
    // The reader still reads.
    auto next = process(page());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(missing_words(next->details.content.value_or("")), std::vector<std::string>{});
}

TEST_F(ReaderOcr, APageThatRunsOutOfTimeKeepsWhatWasReadAndAStuckPageIsEnded)
{
    // The engine's own limit: the page ends early, and the file is read (with whatever text there was by then).
    ReaderSettings hurried;
    hurried.page_time_limit = std::chrono::milliseconds(1);
    readers_.configure(hurried);
    const fs::path big = converted("big.png", "-resize 200%");
    const auto began = std::chrono::steady_clock::now();
    auto quick = process(big);
    ASSERT_TRUE(quick) << quick.error();
    EXPECT_TRUE(quick->details.content);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    EXPECT_EQ(err_.str(), "");

    // A reader stuck in a page: the app's limit, extended by one and a half page times, ends it.
    const fs::path stuck = root() / "stuck.png";
    write_all(stuck, "zenfold-reader-test:stuck-page");
    auto probe_path = root() / "hooks-probe.pdf";
    write_all(probe_path, "zenfold-reader-test:hooks");
    auto probe = process(probe_path);
    if (!probe || probe->details.content != "test hooks on") {
        GTEST_SKIP() << "the reader has no test-only behaviours in this build";
    }
    // The file's own limit leaves a loaded machine time to start the reader and report the page.
    ReaderSettings short_limits;
    short_limits.time_limit = std::chrono::milliseconds(4000);
    short_limits.page_time_limit = std::chrono::milliseconds(1000);
    readers_.configure(short_limits);
    err_.str("");
    auto ended = process(stuck);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->details.content, std::nullopt);
    EXPECT_EQ(err_.str(), "Could not read the content of " + stuck.string() +
                              ": the reader took longer than 5.5 s; filing it by name\n");
    ASSERT_EQ(progress_.size(), 1u);
    EXPECT_EQ(progress_[0].page, 1);
}

TEST(OcrLanguages, EnglishAndTheLocalesLanguageAreChosenWhenInstalled)
{
    const auto languages = zenfold::file_processor::ocr_languages();
    const auto english =
        std::find_if(languages.begin(), languages.end(), [](const auto& l) { return l.code == "eng"; });
    ASSERT_NE(english, languages.end()) << "tesseract-ocr-eng is missing";
    EXPECT_EQ(english->name, "English");
    EXPECT_TRUE(english->chosen_by_default);
    for (const auto& language : languages) {
        EXPECT_NE(language.code, "osd");
        EXPECT_FALSE(language.name.empty());
    }
}

// Chinese and Japanese models give full-width punctuation back as ASCII; only punctuation right after such a
// character takes its printed form again.
TEST(OcrPunctuation, OnlyPunctuationAfterChineseOrJapaneseTakesTheFullWidthForm)
{
    const std::pair<std::string, std::string> cases[] = {
        {"日期:二零二六年", "日期：二零二六年"},
        {"总金额:一千,二百;好吗?好!", "总金额：一千，二百；好吗？好！"},
        {"公司(北京)有限", "公司（北京）有限"},
        {"カタカナ:ひらがな?", "カタカナ：ひらがな？"},
        // Between digits, after a space, after Latin letters, and periods: unchanged.
        {"时间 10:30, 号码 (2041)", "时间 10:30, 号码 (2041)"},
        {"Datum: 12. März, Betrag (netto)?", "Datum: 12. März, Betrag (netto)?"},
        {"发票。", "发票。"},
        {"", ""},
        // A byte that is not UTF-8 is kept as it is.
        {"发\xff:票", "发\xff:票"},
    };
    for (const auto& [read, printed] : cases) {
        EXPECT_EQ(zenfold::processors::ocr::with_wide_punctuation(read), printed) << read;
    }
}

} // namespace
