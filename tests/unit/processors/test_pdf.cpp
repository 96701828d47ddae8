#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pdf_maker.hpp"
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
    fs::path make(const std::string& name, const std::vector<std::vector<std::string>>& pages)
    {
        fs::path path = home_.root() / name;
        zenfold::test::make_pdf(path, pages);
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

// A minimal document whose trailer names a standard security handler: without the password it stays locked.
std::string encrypted_pdf()
{
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
        "<< /Filter /Standard /V 1 /R 2 /O <" + std::string(64, 'A') + "> /U <" + std::string(64, 'B') + "> /P -4 >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::size_t xref = pdf.size();
    pdf += "xref\n0 5\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size 5 /Root 1 0 R /Encrypt 4 0 R /ID [<" + std::string(32, '1') + "> <" +
           std::string(32, '1') + ">] >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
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

} // namespace
