// process_file through the reader process: hostile files cost only their own content, the lock-down refuses what a
// reader never needs, and the readers are reused, restarted and ended as they should be.

#include "file_processor/file_processor.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "lib/log.hpp"
#include "pdf_maker.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using zenfold::file_processor::ReaderSettings;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Selects which out-of-memory message the hostile-files test expects, since the one for sanitizer
// builds names no limit.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Binary mode keeps the bytes exact. A file that cannot be opened yields an empty string rather
// than an error.
std::string read_fixture(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Little-endian, as zip headers and FAT entries need: 0x0014 is written as 14 00. Bits above the
// lowest 16 are dropped without notice, so lengths and counts passed here must stay below 65536.
void put16(std::string& out, std::uint32_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Low half first, which makes the whole value little-endian: 0x04034b50 comes out as 50 4B 03 04,
// the "PK" mark that opens a zip entry.
void put32(std::string& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// Raw deflate blocks of `data` ending in a full flush: independent of anything before them, so they can be
// repeated and concatenated.
std::string deflate_segment(const std::string& data)
{
    z_stream stream{};
    // Negative window bits ask for raw deflate, without zlib's header and checksum, because a zip
    // entry of method 8 holds just that.
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // deflateBound covers a stream ended with Z_FINISH; a flush can add a few bytes of its own,
    // hence the 64 spare ones. With room for everything, the single deflate call below is enough.
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // The flush ends on a byte boundary without setting the final-block bit, so a decoder carries
    // on into whatever is appended. Whoever joins the segments has to add the final block.
    deflate(&stream, Z_FULL_FLUSH);
    // avail_out is what deflate left unused; cutting it off leaves just the compressed bytes.
    out.resize(out.size() - stream.avail_out);
    // zlib may report an error here because the stream was not finished; that is expected, and the
    // state is freed all the same.
    deflateEnd(&stream);
    return out;
}

// For a zip entry this has to run over the uncompressed bytes, whatever the method.
std::uint32_t crc_of(const std::string& data)
{
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// A zip package written by hand, so that one entry can be a prepared deflate stream.
struct ZipEntry
{
    std::string name;
    // With method 0 this is the content itself; with method 8 it is a raw deflate stream that must
    // already be complete, as zip_package copies it unchanged.
    std::string stored;   // the bytes in the package
    std::uint16_t method; // 0 stored, 8 deflated
    std::uint32_t crc;
    std::uint32_t size; // uncompressed
};

// Each entry needs two headers that mostly agree: a local one in front of its data and a central
// one in the directory at the end. Both are written in the same pass, the central ones into a
// separate string that is appended once all the data are out. Sizes and offsets are 32-bit, so the
// package must stay below 4 GiB.
std::string zip_package(const std::vector<ZipEntry>& entries)
{
    std::string out;
    std::string directory;
    for (const ZipEntry& entry : entries) {
        // Taken before the local header is written, since the central record must point at that
        // header and not at the data. The first entry gets 0.
        const auto offset = static_cast<std::uint32_t>(out.size());
        for (std::string* part : {&out, &directory}) {
            const bool central = part == &directory;
            // The signature tells the two kinds of header apart; the fields after it are shared
            // except where `central` adds some.
            put32(*part, central ? 0x02014b50 : 0x04034b50);
            if (central) {
                // Central records alone start with the version that made the entry; 20 stands for
                // 2.0, like the version needed to extract it that follows in both kinds.
                put16(*part, 20);
            }
            put16(*part, 20);
            // No flags: the CRC and sizes are here in the header, not in a descriptor after the
            // data.
            put16(*part, 0);
            put16(*part, entry.method);
            put16(*part, 0);
            // A packed date: 0x21 is month 1 shifted left by five bits plus day 1, in year 0
            // counted from 1980, so 1 January 1980. A plain zero would give month and day 0.
            put16(*part, 0x21);
            put32(*part, entry.crc);
            // The compressed size comes first, then the uncompressed one. They are equal for
            // stored entries and far apart for the bomb's sheet.
            put32(*part, static_cast<std::uint32_t>(entry.stored.size()));
            put32(*part, entry.size);
            put16(*part, static_cast<std::uint32_t>(entry.name.size()));
            put16(*part, 0);
            if (central) {
                // Comment length, disk number and internal attributes, then the external
                // attributes and the offset of the local header. Leaving one out would shift
                // everything a reader parses after it.
                put16(*part, 0);
                put16(*part, 0);
                put16(*part, 0);
                put32(*part, 0);
                put32(*part, offset);
            }
            *part += entry.name;
        }
        out += entry.stored;
    }
    // Has to be taken before the directory is appended, as it marks where the directory begins.
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The entry count appears twice: for this disk and for the whole archive, which are the same
    // in a single-part package.
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

ZipEntry stored(std::string name, std::string data)
{
    // The CRC and size are computed before `data` is moved into the entry; afterwards its content
    // could no longer be relied on.
    const std::uint32_t crc = crc_of(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    return {std::move(name), std::move(data), 0, crc, size};
}

// A workbook of about 2 KiB whose first sheet inflates to 2 GiB of XML rows and has no <dimension>, so a reader
// must read all of it to know the used range.
std::string zip_bomb_workbook()
{
    const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                             R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                             "<sheetData>";
    std::string row = R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
    std::string chunk;
    // The row is 39 bytes, so 26,886 whole rows fit into 1 MiB (1,048,554 bytes); no row is cut in
    // two.
    while (chunk.size() + row.size() <= 1024 * 1024) {
        chunk += row;
    }
    // Fills the last 22 bytes with spaces, which XML allows between elements. The chunk is then
    // exactly 1 MiB, and 2048 copies make exactly 2 GiB.
    chunk.append(1024 * 1024 - chunk.size(), ' ');
    const std::string tail = "</sheetData></worksheet>";
    constexpr int kCopies = 2048;

    const std::string head_blocks = deflate_segment(head);
    const std::string chunk_blocks = deflate_segment(chunk);
    const std::string tail_blocks = deflate_segment(tail);
    std::string stream = head_blocks;
    // The CRC must cover the inflated sheet, but building 2 GiB to compute it would be wasteful.
    // crc32_combine derives the CRC of two joined pieces from their CRCs and the length of the
    // second, so the pieces have to be combined in the order they stand in the stream: head,
    // copies, tail.
    std::uint32_t crc = crc_of(head);
    const std::uint32_t chunk_crc = crc_of(chunk);
    for (int i = 0; i < kCopies; ++i) {
        stream += chunk_blocks;
        crc = static_cast<std::uint32_t>(crc32_combine(crc, chunk_crc, static_cast<z_off_t>(chunk.size())));
    }
    stream += tail_blocks;
    crc = static_cast<std::uint32_t>(crc32_combine(crc, crc_of(tail), static_cast<z_off_t>(tail.size())));
    // The segments carry no final-block bit, so without these two bytes the stream would look cut
    // off. The length is given explicitly because the literal contains a zero byte.
    stream += std::string("\x03\x00", 2); // an empty final block
    // Slightly over 2^31: too large for a signed 32-bit number, but it fits the unsigned field of
    // the zip header.
    const auto size = static_cast<std::uint32_t>(head.size() + chunk.size() * kCopies + tail.size());

    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    // Serves both as the namespace of `r:id` and as the stem of the two relationship types, which
    // lead from the package to the workbook and from there to the sheet.
    const std::string relationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    return zip_package({
        stored("[Content_Types].xml",
               R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
               R"(<Default Extension="xml" ContentType="application/xml"/></Types>)"),
        stored("_rels/.rels", R"(<?xml version="1.0"?><Relationships )"
                              R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                              R"(<Relationship Id="rId1" Type=")" +
                                  relationships + R"(/officeDocument" Target="xl/workbook.xml"/></Relationships>)"),
        stored("xl/workbook.xml", R"(<?xml version="1.0"?><workbook xmlns=")" + main + R"(" xmlns:r=")" +
                                      relationships +
                                      R"("><sheets><sheet name="Bomb" sheetId="1" r:id="rId1"/></sheets></workbook>)"),
        stored("xl/_rels/workbook.xml.rels", R"(<?xml version="1.0"?><Relationships )"
                                             R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                                             R"(<Relationship Id="rId1" Type=")" +
                                                 relationships +
                                                 R"(/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"),
        {"xl/worksheets/sheet1.xml", stream, 8, crc, size},
    });
}

// Reads little-endian, the reverse of put32, from the highest byte down: 50 4B 03 04 gives
// 0x04034b50. The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended
// into the bits above them. The caller must make sure that four bytes exist at `at`.
std::uint32_t u32_at(const std::string& data, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// The committed .xls fixture with the sector chain of its mini stream (which holds the workbook stream) turned
// into a loop: its first sector leads to itself.
std::string xls_with_looping_chain()
{
    std::string data = read_fixture(fs::path(ZENFOLD_WORKBOOKS_DIR) / "sheetjs_basic.xls");
    // The header stores the sector size as a power of two: a 9 here means 512 bytes.
    const std::size_t sector = std::size_t{1} << (static_cast<unsigned char>(data[0x1E]));
    // The first entry of the header's list of allocation table sectors. Sector 0 starts after the
    // header, which takes up one sector's room, hence the + 1: with 512-byte sectors, sector 0
    // lies at offset 512.
    const std::size_t fat = (u32_at(data, 0x4C) + 1) * sector;
    // The directory's first sector begins with the root entry, whose start sector (at 0x74) is
    // that of the mini stream.
    const std::size_t root = (u32_at(data, 0x30) + 1) * sector;
    const std::uint32_t first = u32_at(data, root + 0x74);
    std::string loop;
    put32(loop, first);
    // Entry n of the table, four bytes wide, names the sector that follows sector n; writing
    // `first` into its own entry closes the loop. This holds while `first` falls within the first
    // table sector, which covers 128 sectors when they are 512 bytes. The file keeps its length,
    // so no other offset moves.
    data.replace(fat + first * 4, 4, loop);
    return data;
}

// Gives each test its own folder, its own set of readers and captured log streams, so that tests
// can compare the whole log and count reader starts without seeing each other's.
class Reader : public testing::Test
{
protected:
    Reader()
    {
        ::setenv("ZENFOLD_READER_TEST_HOOKS", "1", 1);
        zenfold::log::set_line_stream(out_);
        zenfold::log::set_error_stream(err_);
    }
    ~Reader() override
    {
        // The log must let go of out_ and err_ here: the destructor's body runs before the members
        // are destroyed, so nothing is logged to a dead stream afterwards.
        zenfold::log::set_line_stream(std::cout);
        zenfold::log::set_error_stream(std::cerr);
    }

    // Changes the settings of the fixture's one Readers object, so its counts run on; pass
    // ReaderSettings{} to return to the defaults.
    void use(ReaderSettings settings) { readers_.configure(settings); }

    zenfold::Result<zenfold::file_processor::ProcessedFile> process_file(const fs::path& path)
    {
        return zenfold::file_processor::process_file(readers_, path);
    }

    // The reader's test-only behaviours are left out of release builds; tests of them are skipped there.
    bool test_hooks()
    {
        // Asks the reader itself, by a file whose content is a hook command. A reader without the
        // hooks gives some other result, and may log a line about the file, so compare or clear
        // err_ with that in mind.
        auto probe = process_file(file("hooks-probe.pdf", "zenfold-reader-test:hooks"));
        return probe && probe->details.content == "test hooks on";
    }

    fs::path file(const std::string& name, const std::string& content)
    {
        fs::path path = home_.root() / name;
        zenfold::test::write_file(path, content);
        return path;
    }

    // A one-line PDF: read by a reader process, as plain text no longer is.
    fs::path document(const std::string& name, const std::string& text)
    {
        fs::path path = home_.root() / name;
        zenfold::test::make_pdf(path, {{text}});
        return path;
    }

    // A fresh document is read in full: the app still serves the next file.
    void expect_next_file_is_read()
    {
        // The ASSERT in here leaves just this helper, not the calling test, which carries on with
        // its own checks.
        auto next = process_file(document("next.pdf", "still serving"));
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(next->details.content, "still serving") << err_.str();
    }

    // Declared before readers_, and so destroyed after it: the folder outlives the readers that
    // work on its files.
    zenfold::test::TempHome home_;
    zenfold::file_processor::Readers readers_;
    std::ostringstream out_;
    std::ostringstream err_;
};

// Each case runs in the same order: warm up a reader with a good file, set the case's limit, clear
// the log, read the hostile file, then show that a good file still gets through.
TEST_F(Reader, HostileFilesAreFiledByNameAndTheNextFileIsRead)
{
    // Files that would run long get a short time limit; the others the app's own, as sanitizer builds and a busy
    // machine make them slow.
    constexpr std::chrono::milliseconds kShort{2000};
    struct Case
    {
        std::string name;
        std::string content;
        std::chrono::milliseconds time_limit;
        std::string reason; // the end of the log line; empty: whatever the reader made of it
    };
    // Taken from a default-constructed ReaderSettings, so the test follows the app's limit if that
    // changes.
    const auto usual = ReaderSettings{}.time_limit;
    std::vector<Case> cases = {
        {"bomb.xlsx", zip_bomb_workbook(), kShort, ""},
        {"looping-chain.xls", xls_with_looping_chain(), usual, ""},
    };
    // These cases depend on the reader obeying commands in the file's content; without the hooks
    // they would be mere broken documents with other log lines.
    if (test_hooks()) {
        cases.push_back(
            {"looping.pdf", "zenfold-reader-test:loop", kShort, "the reader took longer than 2 s; filing it by name"});
        cases.push_back(
            {"crashing.xlsx", "zenfold-reader-test:abort", usual, "the reader crashed (SIGABRT); filing it by name"});
        // Sanitizer builds reserve far more address space than the limit and run without it.
        cases.push_back({"hungry.pdf", "zenfold-reader-test:memory", usual,
                         kSanitized ? "the reader ran out of memory; filing it by name"
                                    : "the reader ran out of memory (limit 1 GiB); filing it by name"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = file(c.name, c.content);
        // A reader is running when the file arrives (its start-up is no part of the file's time).
        use(ReaderSettings{});
        expect_next_file_is_read();
        ReaderSettings settings;
        settings.time_limit = c.time_limit;
        use(settings);
        // Drops what the probe and the warm-up may have logged, as the checks below compare the
        // whole log.
        err_.str("");
        auto result = process_file(path);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->details.file_name, c.name);
        EXPECT_EQ(result->details.file_size, c.content.size());
        // No value at all, which differs from an empty text: the latter would mean that the file
        // was read and held nothing.
        EXPECT_EQ(result->details.content, std::nullopt);
        const std::string log = err_.str();
        if (!c.reason.empty()) {
            EXPECT_EQ(log, "Could not read the content of " + path.string() + ": " + c.reason + "\n");
        } else {
            // The reader either reports the document as unreadable or is ended; one line names the file.
            EXPECT_NE(log.find(path.string()), std::string::npos) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
        // The log may name the file but must not quote it; the hook commands double as a marker
        // for leaked content.
        EXPECT_EQ(log.find("zenfold-reader-test"), std::string::npos) << log;
        EXPECT_TRUE(fs::exists(path));
        // The next file starts a new reader, which loads the text recognition languages: the app's own limit.
        use(ReaderSettings{});
        expect_next_file_is_read();
    }
}

TEST_F(Reader, LockDownRefusesSocketsProgramsAndWrites)
{
    // Reading is what the reader is for: a real PDF and both spreadsheet formats read after the lock-down.
    const fs::path pdf = home_.root() / "letter.pdf";
    zenfold::test::make_pdf(pdf, {{"Dear reader"}});
    auto letter = process_file(pdf);
    ASSERT_TRUE(letter) << letter.error();
    EXPECT_EQ(letter->details.content, "Dear reader");
    for (const char* workbook : {"sheetjs_basic.xls", "sheetjs_basic.xlsx"}) {
        const fs::path copy = home_.root() / workbook;
        // The copy lies in the test's own folder, so the committed fixture is not what
        // process_file works on.
        fs::copy_file(fs::path(ZENFOLD_WORKBOOKS_DIR) / workbook, copy);
        auto sheet = process_file(copy);
        ASSERT_TRUE(sheet) << sheet.error();
        EXPECT_EQ(sheet->details.content, "Sheet: Data\nName\tAmount\nApples\t3\nPears\t2.5\n") << workbook;
    }
    // Checked before test_hooks() runs, since its probe may itself log a line in builds without
    // the hooks.
    EXPECT_EQ(err_.str(), "");

    if (!test_hooks()) {
        GTEST_SKIP() << "the reader has no test-only behaviours in this build";
    }
    // The reader tries each forbidden action itself and returns the outcomes as the file's
    // content.
    const fs::path probe = file("probe.pdf", "zenfold-reader-test:escape");
    auto result = process_file(probe);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->details.content);
    const std::string report = *result->details.content;
    for (const char* attempt : {"socket(AF_INET)", "socket(AF_INET6)", "socket(AF_UNIX)", "open(O_WRONLY|O_CREAT)",
                                "open(O_RDWR)", "rename", "execve"}) {
        // Looks for the attempt together with its outcome, so an attempt missing from the report
        // fails as well as one that succeeded.
        EXPECT_NE(report.find(std::string(attempt) + ": refused"), std::string::npos) << attempt << "\n" << report;
    }
    // Looks at the folder itself rather than relying on the reader's own report.
    EXPECT_FALSE(fs::exists(home_.root() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(home_.root() / "renamed.txt"));
    EXPECT_TRUE(fs::exists(probe));
}

// Shell scripts take the reader's place and answer on descriptor 3. The `sleep 30` keeps a script
// alive after its bad answer, so the answer itself, and not an exit, has to be the reason for
// ending it; `exec` makes the sleep replace the shell, leaving no child behind when it is killed.
// The doubled backslashes leave the octal escapes to the shell's printf, which turns them into
// bytes.
TEST_F(Reader, ReadersThatMisbehaveAreEnded)
{
    struct Case
    {
        std::string script;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"#!/bin/sh\nexit 7\n", "exited with status 7"},
        {"#!/bin/sh\nprintf 'garbage that is no frame' >&3\nexec sleep 30\n", "sent a malformed answer"},
        {"#!/bin/sh\nprintf '\\002\\000\\000\\000D\\001' >&3\nexec sleep 30\n", "sent a malformed answer"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        err_.str("");
        const fs::path script = file("reader-" + std::to_string(index++), c.script);
        // A freshly written script has to be made executable before it can be started as a reader.
        fs::permissions(script, fs::perms::owner_all);
        ReaderSettings settings;
        settings.executable = script;
        settings.time_limit = std::chrono::seconds(5);
        use(settings);
        const auto started = std::chrono::steady_clock::now();
        const fs::path notes = file("notes.pdf", "a,b");
        auto result = process_file(notes);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->details.content, std::nullopt);
        EXPECT_EQ(err_.str(), "Could not read the content of " + notes.string() + ": the reader " + c.reason +
                                  "; filing it by name\n");
        // The bound equals the time limit set above: staying below it shows that the reader was
        // ended for what it did and not for being slow.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }

    // No reader at all: still described, by name.
    err_.str("");
    ReaderSettings missing;
    missing.executable = home_.root() / "no-such-reader";
    use(missing);
    const fs::path notes = file("notes.pdf", "hello");
    auto result = process_file(notes);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->details.content, std::nullopt);
    EXPECT_EQ(err_.str(), "Could not read the content of " + notes.string() + ": the reader could not be started (" +
                              missing.executable.string() + ": No such file or directory); filing it by name\n");
}

TEST_F(Reader, ReadersAreKeptForTheNextFilesAndEndedWhenIdle)
{
    ReaderSettings settings;
    // With a single reader allowed, the number of starts is exact: one for all five notes, however
    // they are scheduled.
    settings.max_readers = 1;
    settings.idle_time = std::chrono::milliseconds(300);
    use(settings);
    // Starts are compared with this baseline, not with absolute numbers.
    const auto before = readers_.counts();
    for (int i = 0; i < 5; ++i) {
        auto result = process_file(document("note" + std::to_string(i) + ".pdf", "text " + std::to_string(i)));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->details.content, "text " + std::to_string(i));
    }
    auto counts = readers_.counts();
    EXPECT_EQ(counts.started, before.started + 1);
    EXPECT_EQ(counts.running, 1u);

    // A reader that fails a file costs that reader: the next file gets a fresh one.
    ReaderSettings short_limit = settings;
    short_limit.time_limit = std::chrono::milliseconds(300);
    use(short_limit);
    const fs::path fifo = home_.root() / "pipe.pdf";
    // Opening a pipe for reading blocks until someone opens it for writing, and nobody does here,
    // so the file can end only by the 300 ms limit.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto blocked = process_file(fifo);
    ASSERT_TRUE(blocked) << blocked.error();
    EXPECT_EQ(blocked->details.content, std::nullopt);
    // Back to the usual time limit before the next read, because a new reader needs longer than
    // 300 ms may allow to start.
    use(settings);
    expect_next_file_is_read();
    // Two starts in all: the first reader served the five notes and was lost on the pipe, the
    // second read the next file. A third would mean that changing the time limit had replaced a
    // healthy reader.
    EXPECT_EQ(readers_.counts().started, before.started + 2);

    // Polls instead of sleeping for the idle time, so a slow machine has up to 10 s while a quick
    // one moves on at once; the deadline keeps a reader that stays from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readers_.counts().running > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(readers_.counts().running, 0u);
    // Kinds without a text source never need one (images have one now: their text is recognised).
    ASSERT_TRUE(process_file(file("song.mp3", "mp3 bytes")));
    EXPECT_EQ(readers_.counts().started, before.started + 2);
}

// Six threads share two readers, so requests have to wait for one another; a mix-up would show as
// another file's number in the text.
TEST_F(Reader, FilesReadFromManyThreadsEachGetTheirOwnText)
{
    ReaderSettings settings;
    settings.max_readers = 2;
    use(settings);
    std::vector<fs::path> paths;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "file" + std::to_string(i) + ".pdf";
        // Every third file is broken: 8 of the 24 have no text, and the other 16 hold their own
        // number.
        paths.push_back(i % 3 == 0 ? file(name, "not a pdf") : document(name, "text of " + std::to_string(i)));
    }
    std::vector<std::thread> threads;
    // One slot per thread, sized before the threads start, so they need no lock; the assertions
    // run on the main thread after the joins.
    std::vector<std::string> failures(6);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Thread t takes files t, t + 6, t + 12 and t + 18. As 6 is a multiple of 3, threads 0
            // and 3 get the broken files alone while the others read good ones at the same time.
            for (int i = t; i < 24; i += 6) {
                auto result = process_file(paths[static_cast<std::size_t>(i)]);
                const auto expected =
                    i % 3 == 0 ? std::nullopt : std::optional<std::string>("text of " + std::to_string(i));
                if (!result || result->details.content != expected) {
                    failures[static_cast<std::size_t>(t)] += paths[static_cast<std::size_t>(i)].string() + "\n";
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const std::string& failure : failures) {
        EXPECT_EQ(failure, "");
    }
    EXPECT_LE(readers_.counts().running, 2u);
}

} // namespace
