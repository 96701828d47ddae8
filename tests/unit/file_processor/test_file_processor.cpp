/*
 * Tests that turn a file path into a name, extension, size, times, content type and text, then
 * check the JSON form and the commands built on it. The fixture redirects the log into string
 * streams and creates files under a temporary home, so a test can compare both the returned result
 * and the exact lines logged along the way. PDF and workbook cases go through readers, while
 * plain-text cases are read directly up to a byte limit. A derived fixture registers the commands
 * in a dispatcher and waits for each reply. The JSON, name and reader-lookup tests need no files
 * and use no fixture.
 */
#include "file_processor/file_processor.hpp"

#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/command_modules.hpp"
#include "lib/log.hpp"
#include "pdf_maker.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using zenfold::file_processor::ContentType;
using zenfold::file_processor::ProcessedFile;

// Collects the diagnostic lines of one test.
class FileProcessor : public testing::Test
{
protected:
    FileProcessor()
    {
        // The constructor body runs once the members exist, so the log never writes to a stream
        // that has not been built yet.
        zenfold::log::set_line_stream(out_);
        zenfold::log::set_error_stream(err_);
    }
    ~FileProcessor() override
    {
        // The log must be pointed back before out_ and err_ are destroyed. A destructor body runs
        // ahead of member destruction, so no later log line can reach a dead stream.
        zenfold::log::set_line_stream(std::cout);
        zenfold::log::set_error_stream(std::cerr);
    }

    fs::path file(const std::string& name, const std::string& content = "")
    {
        // The name is used byte for byte, which lets tests create names that are not valid UTF-8.
        fs::path path = home_.root() / name;
        zenfold::test::write_file(path, content);
        return path;
    }

    zenfold::Result<ProcessedFile> process_file(const fs::path& path)
    {
        // Every call in a test shares the same Readers object, so end_idle, configure and counts
        // act on the readers that these calls use.
        return zenfold::file_processor::process_file(readers_, path);
    }

    zenfold::file_processor::Readers readers_;
    zenfold::test::TempHome home_;
    std::ostringstream out_;
    std::ostringstream err_;
};

TEST_F(FileProcessor, KindExtensionAndTextFollowTheName)
{
    struct Case
    {
        std::string name;
        std::string content;
        std::string extension;
        ContentType type;
        // Absent text and empty text are different results: nullopt means no text was obtained,
        // while "" is what an empty text file yields.
        std::optional<std::string> text;
    };
    // The extension is what follows the last dot, in lower case: "archive.tar.gz" gives "gz". A
    // name whose only dot comes first, or one that ends in a dot, gives an empty extension. The
    // last row shows that lower-casing goes beyond ASCII, as the two-byte capital in its extension
    // becomes the small letter. An extension outside the known kinds, such as "tiff", is still
    // reported but typed Unknown.
    const std::vector<Case> cases = {
        {"archive.tar.gz", "x", "gz", ContentType::Unknown, std::nullopt},
        {".profile", "export A=1", "", ContentType::Unknown, std::nullopt},
        {"Makefile", "all:", "", ContentType::Unknown, std::nullopt},
        {"ends.", "x", "", ContentType::Unknown, std::nullopt},
        {"photo.JPEG", "x", "jpeg", ContentType::Image, std::nullopt},
        {"photo.tiff", "x", "tiff", ContentType::Unknown, std::nullopt},
        {"photo.webp", "x", "webp", ContentType::Unknown, std::nullopt},
        {"photo.heic", "x", "heic", ContentType::Unknown, std::nullopt},
        {"letter.docx", "x", "docx", ContentType::WordDocument, std::nullopt},
        {"slides.ppt", "x", "ppt", ContentType::PowerPointPresentation, std::nullopt},
        {"song.FLAC", "x", "flac", ContentType::Audio, std::nullopt},
        {"clip.mkv", "x", "mkv", ContentType::Video, std::nullopt},
        {"notes.txt", "", "txt", ContentType::TextDocument, ""},
        {"data.CSV", "a,b\n1,2\n", "csv", ContentType::CsvFile, "a,b\n1,2\n"},
        {"conf.json", "{\"a\": 1}", "json", ContentType::JsonFile, "{\"a\": 1}"},
        {"feed.xml", "<a/>", "xml", ContentType::XmlFile, "<a/>"},
        {"page.htm", "<p>\xC3\xA9t\xC3\xA9</p>", "htm", ContentType::HtmlFile, "<p>\xC3\xA9t\xC3\xA9</p>"},
        {"page.html", "<p/>", "html", ContentType::HtmlFile, "<p/>"},
        {"R\xC3\x89SUM\xC3\x89.\xC3\x84XT", "x", "\xC3\xA4xt", ContentType::Unknown, std::nullopt},
    };
    for (const Case& c : cases) {
        fs::path path = file(c.name, c.content);
        auto result = process_file(path);
        // The lines below dereference the result, so a failure has to end the test here. It also
        // means that later rows are not tried.
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(result->path, path.string());
        EXPECT_EQ(result->details.file_name, c.name);
        EXPECT_EQ(result->details.file_extension, c.extension) << c.name;
        EXPECT_EQ(result->details.content_type, c.type) << c.name;
        EXPECT_EQ(result->details.content, c.text) << c.name;
        // The size counts bytes, not characters, so each accented letter in "page.htm" counts as
        // two.
        EXPECT_EQ(result->details.file_size, c.content.size());
        EXPECT_TRUE(result->details.modified_time.has_value());
    }
    std::string archive = (home_.root() / "archive.tar.gz").string();
    // Both lines are searched for as one string, so they must be adjacent and in this order.
    EXPECT_NE(out_.str().find("Extracting content from " + archive + "\nNo processor found for " + archive + "\n"),
              std::string::npos);
}

TEST_F(FileProcessor, DocumentsGoThroughTheirReaders)
{
    fs::path pdf = home_.root() / "Report.PDF";
    // The second line starts with two spaces that are missing from the expected text. What remains
    // is 13 bytes, a newline and 4 bytes, which is the 18 that the log line below reports.
    zenfold::test::make_pdf(pdf, {{"Annual report", "  2024"}});
    auto result = process_file(pdf);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->details.file_extension, "pdf");
    EXPECT_EQ(result->details.content_type, ContentType::PdfDocument);
    EXPECT_EQ(result->details.content, "Annual report\n2024");
    // The text itself is logged only in debug mode.
    EXPECT_NE(out_.str().find("Processor found for " + pdf.string() + "\nProcessor content: 18 bytes of text\n"),
              std::string::npos)
        << out_.str();
    // The reader process takes ZENFOLD_LOG from the environment it starts with, as the app does.
    ::setenv("ZENFOLD_LOG", "debug", 1);
    // An idle reader left from the first call would still hold the old environment. Ending it
    // makes the next call start one that sees the variable.
    readers_.end_idle();
    zenfold::log::set_debug_enabled(true);
    ASSERT_TRUE(process_file(pdf));
    zenfold::log::set_debug_enabled(false);
    ::unsetenv("ZENFOLD_LOG");
    // Ends the reader started in debug mode, so that the workbook below is not handled by a
    // process with the old setting.
    readers_.end_idle();
    EXPECT_NE(out_.str().find("Processor content: Annual report\n2024\n"), std::string::npos) << out_.str();

    fs::path xlsx = home_.root() / "sheet.xlsx";
    fs::copy_file(fs::path(ZENFOLD_WORKBOOKS_DIR) / "sheetjs_basic.xlsx", xlsx);
    auto sheet = process_file(xlsx);
    ASSERT_TRUE(sheet) << sheet.error();
    EXPECT_EQ(sheet->details.content_type, ContentType::ExcelSpreadsheet);
    EXPECT_EQ(sheet->details.content, "Sheet: Data\nName\tAmount\nApples\t3\nPears\t2.5\n");
    // Nothing may have reached the error stream in any of the reads above, the debug one included.
    EXPECT_EQ(err_.str(), "");
}

TEST_F(FileProcessor, FailingReaderLeavesContentAbsent)
{
    fs::path pdf = file("broken.pdf", "not a pdf");
    auto result = process_file(pdf);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->details.content, std::nullopt);
    EXPECT_EQ(result->details.content_type, ContentType::PdfDocument);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message is left open.
    EXPECT_EQ(err_.str().rfind("Processor error for " + pdf.string() + ": Failed to extract text from PDF: ", 0), 0u)
        << err_.str();

    // A reader's failure on a plain-text kind falls through to the plain-text read; here the extension has none.
    fs::path xls = file("broken.xls", "not a workbook");
    auto sheet = process_file(xls);
    ASSERT_TRUE(sheet) << sheet.error();
    EXPECT_EQ(sheet->details.content, std::nullopt);
}

TEST_F(FileProcessor, Errors)
{
    fs::path missing = home_.root() / "missing.txt";
    EXPECT_EQ(process_file(missing).error(), "File does not exist: " + missing.string());

    fs::path dangling = home_.root() / "dangling.txt";
    fs::create_symlink(home_.root() / "nowhere", dangling);
    // The link itself exists, but the check follows it to a target that does not, so it counts as
    // missing.
    EXPECT_EQ(process_file(dangling).error(), "File does not exist: " + dangling.string());

    fs::create_directories(home_.root() / "sub");
    // Both paths exist, so they get past the existence check. They fail because ".." and "/" do
    // not end in a usable file name.
    EXPECT_EQ(process_file(home_.root() / "sub" / "..").error(), "Invalid file name");
    EXPECT_EQ(process_file("/").error(), "Invalid file name");

    // The byte E9 followed by a dot is not valid UTF-8, so the name is refused although the file
    // is there.
    fs::path latin1 = file("caf\xE9.txt", "x");
    EXPECT_EQ(process_file(latin1).error(), "Invalid file name");

    // C3 opens a two-byte character, but 28 is a plain "(" and cannot continue it.
    fs::path invalid = file("notes.txt", "ok \xC3\x28 not utf-8");
    EXPECT_EQ(process_file(invalid).error().rfind("Failed to read text file: ", 0), 0u);

    fs::path folder = home_.root() / "folder.txt";
    fs::create_directories(folder);
    EXPECT_EQ(process_file(folder).error().rfind("Failed to read text file: ", 0), 0u);

    // Root can read a file whatever its permission bits say, so the expected error would not
    // occur.
    if (::geteuid() != 0) {
        fs::path locked = file("locked.txt", "secret");
        fs::permissions(locked, fs::perms::none);
        EXPECT_EQ(process_file(locked).error(), "Failed to read text file: Permission denied");
    }
}

TEST_F(FileProcessor, PlainTextIsReadUpToOneMebibyte)
{
    const std::size_t limit = zenfold::file_processor::kMaxTextBytes;
    // "é" (two bytes) straddles the cut: the text stops before it, and the size stays the real one.
    std::string text = std::string(limit - 1, 'a') + "\xC3\xA9" + std::string(100, 'b');
    // The cut after limit bytes would keep C3 and lose A9, so the content ends one byte earlier,
    // at limit - 1. The reported size is still limit + 101.
    auto split = process_file(file("big.log.txt", text));
    ASSERT_TRUE(split) << split.error();
    EXPECT_EQ(split->details.content, std::string(limit - 1, 'a'));
    EXPECT_EQ(split->details.file_size, text.size());

    // Exactly the limit, whole.
    auto whole = process_file(file("exact.txt", std::string(limit, 'c')));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->details.content->size(), limit);

    // A file that ends inside a character was not cut by us: it is not valid UTF-8.
    auto torn = process_file(file("torn.txt", std::string(limit - 1, 'a') + "\xC3"));
    // This file is exactly limit bytes long and matches the first limit bytes of the split case.
    // Only the lack of further bytes tells a torn file from a cut one.
    EXPECT_FALSE(torn);

    // Bytes that are not UTF-8 within the first mebibyte fail; past it they are never read.
    EXPECT_FALSE(process_file(file("early.txt", "\xFF" + std::string(limit + 10, 'a'))));
    // The bad byte sits at index limit, the first position outside the part that is read.
    auto late = process_file(file("late.txt", std::string(limit, 'a') + "\xFF"));
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(late->details.content->size(), limit);
}

// Plain text needs no parser: it is read in the app, even with no reader process to be had, and a FIFO in a text
// file's place is refused at once instead of hanging the caller.
TEST_F(FileProcessor, PlainTextIsReadWithoutAReaderProcess)
{
    zenfold::file_processor::ReaderSettings missing;
    missing.executable = home_.root() / "no-such-reader";
    // With an executable that does not exist, any attempt to start a reader would fail, so success
    // below shows that none was needed.
    readers_.configure(missing);
    for (const std::string name : {"notes.txt", "table.csv", "page.html", "data.json", "feed.xml"}) {
        auto result = process_file(file(name, "words of " + name));
        ASSERT_TRUE(result) << result.error();
        // The text comes back unparsed: "words of data.json" is not valid JSON, yet it is returned
        // as it stands.
        EXPECT_EQ(result->details.content, "words of " + name);
    }
    EXPECT_EQ(readers_.counts().started, 0u);
    EXPECT_EQ(err_.str(), "");

    const fs::path fifo = home_.root() / "pipe.txt";
    // Mode 0600 lets the owner read the pipe, so the refusal comes from the kind of file and not
    // from its permissions.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto blocked = process_file(fifo);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Failed to read text file: not a regular file");
}

TEST_F(FileProcessor, FollowsSymbolicLinks)
{
    fs::path target = file("target.bin", std::string(1234, 'x'));
    fs::path link = home_.root() / "link.csv";
    fs::create_symlink(target, link);
    auto result = process_file(link);
    ASSERT_TRUE(result) << result.error();
    // The name and type come from the link, the size and text from its target. Under its own name
    // "target.bin" would not be a text kind.
    EXPECT_EQ(result->details.file_name, "link.csv");
    EXPECT_EQ(result->details.file_size, 1234u);
    EXPECT_EQ(result->details.content, std::string(1234, 'x'));
}

TEST(FileProcessorJson, EveryKeyInOrderWithNullsForAbsentValues)
{
    ProcessedFile file;
    file.path = "/in/take/a.bin";
    file.details.file_name = "a.bin";
    file.details.file_extension = "bin";
    file.details.file_size = 7;
    file.details.modified_time = 1700000000;
    file.details.content_type = ContentType::PowerPointPresentation;
    // The dumped text is compared, so key order matters: keys sorted by name would put "details"
    // before "path". created_time and content were left unset and must appear as null instead of
    // being dropped.
    EXPECT_EQ(zenfold::file_processor::to_json(file).dump(),
              R"({"path":"/in/take/a.bin","details":{"file_name":"a.bin","file_extension":"bin","file_size":7,)"
              R"("created_time":null,"modified_time":1700000000,"content_type":"PowerPointPresentation",)"
              R"("content":null}})");
}

TEST(FileProcessorNames, DisplayAndJsonNames)
{
    using zenfold::file_processor::display_name;
    using zenfold::file_processor::json_name;
    const std::vector<std::tuple<ContentType, std::string, std::string>> names = {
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
    };
    for (const auto& [type, json, display] : names) {
        EXPECT_EQ(json_name(type), json);
        EXPECT_EQ(display_name(type), display);
    }
}

TEST(FileProcessorReaders, PickedByExtension)
{
    using zenfold::file_processor::get_processor_for_file;
    EXPECT_NE(get_processor_for_file("/x/a.PDF"), nullptr);
    // Both workbook extensions, in either case, share one processor, which differs from the PDF
    // one.
    EXPECT_EQ(get_processor_for_file("/x/a.xls"), get_processor_for_file("/x/b.XLSX"));
    EXPECT_NE(get_processor_for_file("/x/a.xls"), get_processor_for_file("/x/a.pdf"));
    // None of these has "pdf" as its extension: no dot, only a leading dot, another extension
    // last, or a stray byte before the letters.
    for (const char* none : {"/x/a.txt", "/x/pdf", "/x/.pdf", "/x/a.pdf.gz", "/x/a.\xFFpdf"}) {
        EXPECT_EQ(get_processor_for_file(none), nullptr) << none;
    }
}

// ---- Commands -------------------------------------------------------------------------------------------------

class FileProcessorCommands : public FileProcessor
{
protected:
    // The base fixture is built first, so the log is already captured when the commands are
    // registered.
    FileProcessorCommands() { zenfold::register_file_processor_commands(table_); }

    zenfold::Reply call(const std::string& name, const nlohmann::json& args)
    {
        std::promise<zenfold::Reply> answered;
        table_.dispatch(name, args, context_, [&](zenfold::Reply reply) { answered.set_value(std::move(reply)); });
        // get blocks until the callback has run, so the reply may come from another thread. A
        // command that never answers would hang the test, and a second answer would make set_value
        // throw.
        return answered.get_future().get();
    }

    // Must stay above context_, which is built from it, because members are initialised in
    // declaration order.
    zenfold::AppHandle app_ = zenfold::AppHandle::create({});
    zenfold::CallContext context_{app_, "main"};
    zenfold::Dispatcher table_;
};

TEST_F(FileProcessorCommands, ProcessFileCommand)
{
    fs::path notes = file("notes.txt", "hello");
    auto reply = call("process_file_command", {{"filePath", notes.string()}});
    ASSERT_EQ(reply.kind, zenfold::Reply::Kind::Ok) << reply.value;
    EXPECT_EQ(reply.value["path"], notes.string());
    EXPECT_EQ(reply.value["details"]["content"], "hello");
    EXPECT_EQ(reply.value["details"]["content_type"], "TextDocument");
    // Absent values still count, as their keys are present with null.
    EXPECT_EQ(reply.value["details"].size(), 7u);

    fs::path missing = home_.root() / "missing.pdf";
    auto error = call("process_file_command", {{"filePath", missing.string()}});
    ASSERT_EQ(error.kind, zenfold::Reply::Kind::Error);
    EXPECT_EQ(error.value, "File does not exist: " + missing.string());
}

TEST_F(FileProcessorCommands, ProcessFilesCommandSkipsFailures)
{
    fs::path first = file("first.txt", "1");
    fs::path missing = home_.root() / "missing.txt";
    fs::path third = file("third.csv", "3");
    auto reply = call("process_files_command", {{"filePaths", {first.string(), missing.string(), third.string()}}});
    ASSERT_EQ(reply.kind, zenfold::Reply::Kind::Ok) << reply.value;
    ASSERT_EQ(reply.value.size(), 2u);
    EXPECT_EQ(reply.value[0]["path"], first.string());
    // The failed path leaves no gap or placeholder: the third input moves up to index 1, and the
    // failure shows only in the error log.
    EXPECT_EQ(reply.value[1]["path"], third.string());
    EXPECT_EQ(err_.str(),
              "Error processing file " + missing.string() + ": File does not exist: " + missing.string() + "\n");

    // The array is spelled out because empty braces would not produce a JSON array here.
    auto empty = call("process_files_command", {{"filePaths", nlohmann::json::array()}});
    ASSERT_EQ(empty.kind, zenfold::Reply::Kind::Ok);
    EXPECT_EQ(empty.value, nlohmann::json::array());
}

} // namespace
