#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pdf_maker.hpp"
#include "processors/pdf/first_pages.hpp"
#include "processors/pdf/reading.hpp"
#include "processors/processors.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using zenfold::processors::pdf::process_pdf;
using zenfold::processors::pdf::process_pdf_data;

std::vector<std::string> numbered_words(int count, int first = 1)
{
    std::vector<std::string> words;
    for (int i = first; i < first + count; ++i) {
        words.push_back("w" + std::to_string(i));
    }
    return words;
}

// Lines of `per_line` words each.
std::vector<std::string> lines_of(const std::vector<std::string>& words, std::size_t per_line)
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < words.size(); i += per_line) {
        std::string line;
        for (std::size_t k = i; k < std::min(words.size(), i + per_line); ++k) {
            line += (k > i ? " " : "") + words[k];
        }
        lines.push_back(line);
    }
    return lines;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += (i ? separator : "") + parts[i];
    }
    return out;
}

class Pdf : public testing::Test
{
protected:
    fs::path make(const std::string& name, const std::vector<std::vector<std::string>>& pages,
                  const zenfold::test::PdfOptions& options = {})
    {
        fs::path path = home_.root() / name;
        zenfold::test::make_pdf(path, pages, options);
        return path;
    }
    zenfold::test::TempHome home_;
};

TEST_F(Pdf, TrimsLinesAndDropsBlankOnes)
{
    auto text = process_pdf(make("lines.pdf", {{"Quarterly report", "", "    indented line", "", "last line"}}));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Quarterly report\nindented line\nlast line");
}

TEST_F(Pdf, CutsAfterOneHundredWords)
{
    // Exactly 100 words keep their lines; 101 become the first 100 on one line and "...".
    auto hundred = numbered_words(100);
    auto exact = process_pdf(make("100.pdf", {lines_of(hundred, 10)}));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(*exact, join(lines_of(hundred, 10), "\n"));

    auto more = numbered_words(101);
    auto cut = process_pdf(make("101.pdf", {lines_of(more, 10)}));
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(*cut, join(hundred, " ") + "...");
}

TEST_F(Pdf, ReadsPagesInOrderAndStopsOnceTheResultIsKnown)
{
    // 40 words a page: the words run on across page breaks, and the hundredth is on page 3 of 50.
    std::vector<std::vector<std::string>> pages;
    for (int page = 0; page < 50; ++page) {
        pages.push_back(lines_of(numbered_words(40, page * 40 + 1), 8));
    }
    auto text = process_pdf(make("pages.pdf", pages));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, join(numbered_words(100), " ") + "...");

    auto two = process_pdf(make("two.pdf", {{"first page"}, {"second page"}}));
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(*two, "first page\nsecond page");
}

TEST_F(Pdf, DocumentWithoutTextGivesEmptyText)
{
    auto text = process_pdf(make("blank.pdf", {{}, {}}));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "");
}

// Objects numbered from 1 in order, with a classic cross-reference table and the catalog as object 1;
// `trailer_entries` are added to the trailer.
std::string classic_pdf(const std::vector<std::string>& objects, const std::string& trailer_entries = "")
{
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailer_entries +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A minimal document whose trailer names a standard security handler: without the password it stays locked.
std::string encrypted_pdf()
{
    return classic_pdf(
        {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
            "<< /Filter /Standard /V 1 /R 2 /O <" + std::string(64, 'A') + "> /U <" + std::string(64, 'B') +
                "> /P -4 >>",
        },
        " /Encrypt 4 0 R /ID [<" + std::string(32, '1') + "> <" + std::string(32, '1') + ">]");
}

TEST_F(Pdf, UnreadableDocumentsFailQuietly)
{
    std::string good = zenfold::test::read_file(make("good.pdf", {{"some text here"}}));
    struct Damaged
    {
        std::string name;
        std::string content;
    };
    const std::vector<Damaged> cases = {
        {"empty", ""},
        {"garbage", "this is no PDF, just a line of text\n"},
        {"header only", "%PDF-1.4\n"},
        {"truncated", good.substr(0, good.size() / 3)},
        {"encrypted", encrypted_pdf()},
    };
    for (const auto& c : cases) {
        fs::path path = home_.root() / "damaged.pdf";
        zenfold::test::write_file(path, c.content);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        auto from_file = process_pdf(path);
        auto from_memory = process_pdf_data(c.content);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(from_file) << c.name << " gave " << *from_file;
        ASSERT_FALSE(from_memory) << c.name;
        EXPECT_EQ(from_file.error().rfind("Failed to extract text from PDF: ", 0), 0u) << from_file.error();
        EXPECT_EQ(err, "") << c.name;
        EXPECT_EQ(out, "") << c.name;
    }
    auto locked = process_pdf_data(encrypted_pdf());
    EXPECT_EQ(locked.error(), "Failed to extract text from PDF: the document is encrypted");
}

// Pages of `words_per_page` numbered words, eight to a line.
std::vector<std::vector<std::string>> numbered_pages(int pages, int words_per_page)
{
    std::vector<std::vector<std::string>> out;
    for (int page = 0; page < pages; ++page) {
        out.push_back(lines_of(numbered_words(words_per_page, page * words_per_page + 1), 8));
    }
    return out;
}

// Rewrites a document with qpdf, the second producer the reader is tested against.
fs::path rewrite_with_qpdf(const fs::path& from, const std::string& options, const std::string& name)
{
    fs::path to = from.parent_path() / name;
    std::string command = "qpdf " + options + " '" + from.string() + "' '" + to.string() + "'";
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return to;
}

// Appends an update that lists the document's two pages in the opposite order: the newest revision of the page
// tree must win over the original one.
std::string with_pages_swapped(const std::string& pdf)
{
    std::size_t tree = pdf.find("/Type /Pages");
    std::size_t object_start = pdf.rfind(" obj", tree);
    std::size_t number_start = pdf.rfind('\n', object_start) + 1;
    std::string number = pdf.substr(number_start, pdf.find(' ', number_start) - number_start);
    std::size_t kids = pdf.find("/Kids [", tree) + 7;
    std::string first = pdf.substr(kids, pdf.find(" R", kids) + 2 - kids);
    std::size_t second_start = kids + first.size() + 1;
    std::string second = pdf.substr(second_start, pdf.find(" R", second_start) + 2 - second_start);
    std::size_t root_at = pdf.rfind("/Root ");
    std::string root = pdf.substr(root_at + 6, pdf.find(" R", root_at) + 2 - root_at - 6);
    std::size_t size_at = pdf.rfind("/Size ");
    std::string size = pdf.substr(size_at + 6, pdf.find_first_of(" /\n>", size_at + 6) - size_at - 6);
    std::size_t previous_at = pdf.rfind("startxref") + 10;
    std::string previous = pdf.substr(previous_at, pdf.find('\n', previous_at) - previous_at);

    std::string out = pdf;
    std::size_t object_at = out.size();
    out += number + " 0 obj\n<< /Type /Pages /Kids [" + second + " " + first + "] /Count 2 >>\nendobj\n";
    std::size_t xref_at = out.size();
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", object_at);
    out += "xref\n" + number + " 1\n" + entry + "trailer\n<< /Size " + size + " /Root " + root + " /Prev " + previous +
           " >>\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
    return out;
}

// A hybrid file, as some word processors write: the page and its font sit in an object stream, which the table
// leaves out for older readers, while the cross-reference stream named by /XRefStm gives their place. A damaged
// variant gives the object stream's length as a reference to an object packed inside it.
std::string hybrid_pdf(bool length_inside_itself = false)
{
    std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 6 0 R >> >> "
                       "/Contents 4 0 R >>";
    std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
    std::string header = "3 0 6 " + std::to_string(page.size() + 1) + "\n";
    std::string packed = header + page + "\n" + font;
    std::string content = "BT /F1 12 Tf 20 50 Td (Hybrid file text) Tj ET";

    std::string pdf = "%PDF-1.5\n";
    std::vector<std::size_t> offsets(8, 0);
    auto add = [&](int number, const std::string& body) {
        offsets[static_cast<std::size_t>(number)] = pdf.size();
        pdf += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    };
    add(1, "<< /Type /Catalog /Pages 2 0 R >>");
    add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    add(4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    std::string length = length_inside_itself ? "6 0 R" : std::to_string(packed.size());
    add(5, "<< /Type /ObjStm /N 2 /First " + std::to_string(header.size()) + " /Length " + length + " >>\nstream\n" +
               packed + "\nendstream");
    // Rows of type (1 byte), object stream (2 bytes), index (1 byte) for objects 3 and 6.
    std::string rows = std::string("\x02\x00\x05\x00", 4) + std::string("\x02\x00\x05\x01", 4);
    add(7, "<< /Type /XRef /Size 8 /W [1 2 1] /Index [3 1 6 1] /Length 8 >>\nstream\n" + rows + "\nendstream");
    std::size_t xref = pdf.size();
    char entry[64];
    pdf += "xref\n0 3\n0000000000 65535 f \n";
    for (int number : {1, 2}) {
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offsets[static_cast<std::size_t>(number)]);
        pdf += entry;
    }
    std::snprintf(entry, sizeof entry, "4 2\n%010zu 00000 n \n%010zu 00000 n \n", offsets[4], offsets[5]);
    pdf += entry;
    pdf += "trailer\n<< /Size 8 /Root 1 0 R /XRefStm " + std::to_string(offsets[7]) + " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

TEST_F(Pdf, FirstPagesAloneGiveTheWholeDocumentsText)
{
    fs::path long_document = make("long.pdf", numbered_pages(60, 40));
    fs::path sparse = make("sparse.pdf", numbered_pages(80, 3)); // the hundredth word is on page 34
    struct Case
    {
        std::string name;
        fs::path path;
    };
    const std::vector<Case> cases = {
        {"one page", make("one.pdf", {{"Quarterly report", "", "    indented line"}})},
        {"short", make("short.pdf", {{"first page"}, {"second page"}, {"third page"}})},
        {"long", long_document},
        {"sparse", sparse},
        {"blank pages", make("blank.pdf", {{}, {}, {}})},
        {"pictures", make("pictures.pdf", numbered_pages(12, 30), {.picture_pixels = 64})},
        {"object streams", rewrite_with_qpdf(long_document, "--object-streams=generate", "packed.pdf")},
        {"linearized", rewrite_with_qpdf(long_document, "--linearize", "linearized.pdf")},
        {"linearized, packed", rewrite_with_qpdf(sparse, "--linearize --object-streams=generate", "both.pdf")},
        {"hybrid",
         [&] {
             fs::path hybrid = home_.root() / "hybrid.pdf";
             zenfold::test::write_file(hybrid, hybrid_pdf());
             return hybrid;
         }()},
        {"updated",
         [&] {
             fs::path updated = home_.root() / "updated.pdf";
             zenfold::test::write_file(updated, with_pages_swapped(zenfold::test::read_file(
                                                    make("two.pdf", {{"first page"}, {"second page"}}))));
             return updated;
         }()},
    };
    for (const auto& c : cases) {
        std::string data = zenfold::test::read_file(c.path);
        auto whole = zenfold::processors::pdf::read_whole(data);
        ASSERT_TRUE(whole) << c.name << ": " << whole.error();
        auto first_pages = zenfold::processors::pdf::read_first_pages(data);
        ASSERT_TRUE(first_pages.has_value()) << c.name << " was left to the full parser";
        EXPECT_EQ(*first_pages, *whole) << c.name;
        auto read = process_pdf(c.path);
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        EXPECT_EQ(*read, *whole) << c.name;
    }
    auto hybrid = process_pdf(home_.root() / "hybrid.pdf");
    ASSERT_TRUE(hybrid);
    EXPECT_EQ(*hybrid, "Hybrid file text");
    auto updated = process_pdf(home_.root() / "updated.pdf");
    ASSERT_TRUE(updated);
    EXPECT_EQ(*updated, "second page\nfirst page");
}

TEST_F(Pdf, CopyOfTheFirstPagesHoldsOnlyThem)
{
    std::string data = zenfold::test::read_file(make("many.pdf", numbered_pages(300, 20)));
    auto part = zenfold::processors::pdf::first_pages(zenfold::processors::pdf::MemorySource(data), 4);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->pages, 4u);
    EXPECT_EQ(part->total, 300u);
    EXPECT_FALSE(part->whole);
    EXPECT_LT(part->document.size(), data.size() / 20);
    // The copy is a document of its own: four pages of text, read in full.
    auto text = zenfold::processors::pdf::read_whole(part->document);
    ASSERT_TRUE(text) << text.error();
    std::vector<std::string> lines;
    for (const auto& page : numbered_pages(4, 20)) {
        lines.insert(lines.end(), page.begin(), page.end());
    }
    EXPECT_EQ(*text, join(lines, "\n"));

    // Pictures are kept without their data: a scanned document's copy stays small.
    std::string scanned = zenfold::test::read_file(make("scanned.pdf", numbered_pages(8, 5), {.picture_pixels = 300}));
    auto pictures = zenfold::processors::pdf::first_pages(zenfold::processors::pdf::MemorySource(scanned), 4);
    ASSERT_TRUE(pictures.has_value());
    EXPECT_LT(pictures->document.size(), 100'000u);
    EXPECT_GT(scanned.size(), 8 * 300 * 300 * 3u);

    auto all = zenfold::processors::pdf::first_pages(zenfold::processors::pdf::MemorySource(data), 1000);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->pages, 300u);
    EXPECT_TRUE(all->whole);
}

std::string stream_object(const std::string& dictionary_entries, const std::string& data)
{
    return "<< " + dictionary_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
}

// A page that draws a form, and an update that frees the form while the page still refers to it.
std::string page_referring_to_a_freed_form()
{
    std::string pdf = classic_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 4 0 R >> /XObject << /X1 "
        "6 0 R >> >> /Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        stream_object("", "BT /F1 12 Tf 20 70 Td (hello) Tj ET /X1 Do"),
        stream_object("/Type /XObject /Subtype /Form /BBox [0 0 300 100] /Resources << /Font << /F1 4 0 R >> >>",
                      "BT /F1 12 Tf 20 30 Td (from form) Tj ET"),
    });
    std::size_t previous_at = pdf.rfind("startxref") + 10;
    std::string previous = pdf.substr(previous_at, pdf.find('\n', previous_at) - previous_at);
    std::size_t xref = pdf.size();
    pdf += "xref\n6 1\n0000000000 00001 f \ntrailer\n<< /Size 7 /Root 1 0 R /Prev " + previous + " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Object streams 1..n, each holding one object, each stream's length packed in the next: a chain as deep as the
// file is long. The catalog is packed in the first.
std::string chained_object_streams(int n)
{
    std::string pdf = "%PDF-1.7\n";
    std::vector<std::size_t> offsets(static_cast<std::size_t>(n) + 1);
    for (int k = 1; k <= n; ++k) {
        offsets[static_cast<std::size_t>(k)] = pdf.size();
        pdf += std::to_string(k) + " 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Length " + std::to_string(n + k) +
               " 0 R >>\nstream\n0 0 \nendstream\nendobj\n";
    }
    const int size = 2 * n + 2;
    std::string rows;
    auto row = [&](int type, std::uint32_t second) {
        rows += static_cast<char>(type);
        for (int shift = 24; shift >= 0; shift -= 8) {
            rows += static_cast<char>((second >> shift) & 0xFF);
        }
        rows += std::string(2, '\0');
    };
    for (int number = 0; number < size; ++number) {
        if (number >= 1 && number <= n) {
            row(1, static_cast<std::uint32_t>(offsets[static_cast<std::size_t>(number)]));
        } else if (number > n && number < 2 * n) {
            row(2, static_cast<std::uint32_t>(number - n + 1)); // length of stream k, packed in stream k + 1
        } else if (number == 2 * n + 1) {
            row(2, 1); // the catalog
        } else {
            row(0, 0);
        }
    }
    std::size_t xref = pdf.size();
    pdf += std::to_string(size) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) + " /W [1 4 2] /Root " +
           std::to_string(2 * n + 1) + " 0 R /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

TEST_F(Pdf, DamagedStructureIsLeftToTheFullParser)
{
    // Each of these is repaired by the full parser; the copy must not be tried on them, and the text is still read.
    std::string good = zenfold::test::read_file(make("good.pdf", {{"some text here"}}));
    std::string short_entries = good;
    for (std::size_t at = short_entries.find(" n \n"); at != std::string::npos; at = short_entries.find(" n \n", at)) {
        short_entries.replace(at, 4, " n\n");
    }
    std::string wrong_start = good;
    std::size_t start = wrong_start.rfind("startxref\n") + 10;
    wrong_start.replace(start, wrong_start.find('\n', start) - start, "12");
    std::string no_start = good.substr(0, good.rfind("startxref"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"19-byte entries", short_entries},
        {"wrong startxref", wrong_start},
        {"no startxref", no_start},
    };
    for (const auto& [name, data] : cases) {
        EXPECT_FALSE(zenfold::processors::pdf::read_first_pages(data).has_value()) << name;
        testing::internal::CaptureStderr();
        auto text = process_pdf_data(data);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
        ASSERT_TRUE(text) << name << ": " << text.error();
        EXPECT_EQ(*text, "some text here") << name;
    }
    // A length that leads back into its own object stream, or down a chain of them, ends the copy; it must not
    // recurse without end or as deep as the file is long.
    std::string looping = hybrid_pdf(true);
    EXPECT_FALSE(zenfold::processors::pdf::read_first_pages(looping).has_value());
    (void)process_pdf_data(looping);
    EXPECT_FALSE(zenfold::processors::pdf::read_first_pages(chained_object_streams(10'000)).has_value());

    // A reference to a freed object makes the full parser rebuild the table from the file, which finds the old
    // form again: the copy cannot know that, so it leaves such a document to the full parser.
    std::string freed = page_referring_to_a_freed_form();
    EXPECT_FALSE(zenfold::processors::pdf::read_first_pages(freed).has_value());
    testing::internal::CaptureStderr();
    auto read = process_pdf_data(freed);
    testing::internal::GetCapturedStderr();
    auto whole = zenfold::processors::pdf::read_whole(freed);
    ASSERT_TRUE(read && whole);
    EXPECT_EQ(*read, *whole);
}

} // namespace
