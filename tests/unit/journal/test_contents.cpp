#include "journal/journal.hpp"

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline_support.hpp"

namespace zenfold::journal {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class ContentIndex : public ::testing::Test
{
protected:
    ContentIndex() : app_(AppHandle::create({}))
    {
        testing::store_config(app_, testing::library_config(home_, {"Invoices", "Work", "Other"}));
    }

    // A file placed in a category folder and recorded as filed there.
    nlohmann::ordered_json filed(const std::string& category, const std::string& name, const std::string& content)
    {
        const fs::path path = home_.library() / category / name;
        write_file(path, content);
        auto recorded =
            record_filing(app_, Filing{std::nullopt, path, category, DecidedBy::Rules, "reason", std::nullopt});
        EXPECT_TRUE(recorded) << recorded.error();
        return recorded ? *recorded : nlohmann::ordered_json();
    }

    // The filed file with the same bytes as `content`, as a new file outside the library: its path, or "".
    std::string same_as(const std::string& content)
    {
        const fs::path file = home_.home() / "Downloads" / "new.pdf";
        write_file(file, content);
        auto same = find_same_content(app_, file);
        EXPECT_TRUE(same) << same.error();
        return same && *same ? (*same)->path.string() : "";
    }

    fs::path in(const std::string& category, const std::string& name) const
    {
        return home_.library() / category / name;
    }

    testing::TempHome home_;
    testing::LogCapture log_;
    AppHandle app_;
};

TEST_F(ContentIndex, FindsTheSameBytesBySizeThenDigest)
{
    filed("Invoices", "invoice.pdf", "%PDF invoice 0001");
    filed("Work", "report.pdf", "%PDF report 00001"); // the same size, other bytes
    filed("Work", "long.pdf", "%PDF a much longer file");

    struct Case
    {
        const char* content;
        fs::path expected;
    };
    for (const Case& c :
         {Case{"%PDF invoice 0001", in("Invoices", "invoice.pdf")}, Case{"%PDF report 00001", in("Work", "report.pdf")},
          Case{"%PDF neither 0001", {}}, Case{"%PDF invoice 00011", {}}, Case{"", {}}}) {
        EXPECT_EQ(same_as(c.content), c.expected.string()) << c.content;
    }
    // The second filing of the same bytes says so on its record, and is filed all the same.
    const auto again = filed("Other", "invoice copy.pdf", "%PDF invoice 0001");
    EXPECT_EQ(again["duplicate_of"], in("Invoices", "invoice.pdf").string());
    EXPECT_EQ(again["trashed"], false);
    EXPECT_TRUE(fs::exists(in("Other", "invoice copy.pdf")));
    EXPECT_EQ(filed("Other", "fresh.pdf", "%PDF unlike any other")["duplicate_of"], nullptr);
}

TEST_F(ContentIndex, FollowsUndoCorrectionAndEditsOfFiledFiles)
{
    const auto invoice = filed("Invoices", "invoice.pdf", "%PDF invoice 0001");
    const auto report = filed("Work", "report.pdf", "%PDF report 00001");
    ASSERT_EQ(same_as("%PDF invoice 0001"), in("Invoices", "invoice.pdf").string());

    // Moved by a correction: found where it is now.
    ASSERT_TRUE(correct_filing(app_, invoice["id"], "Work"));
    EXPECT_EQ(same_as("%PDF invoice 0001"), in("Work", "invoice.pdf").string());
    // Undone: no longer in the library.
    ASSERT_TRUE(undo_filing(app_, invoice["id"]));
    EXPECT_EQ(same_as("%PDF invoice 0001"), "");

    // Edited in place to other bytes of the same size, with another modification time: hashed again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_file(in("Work", "report.pdf"), "%PDF edited 00001");
    EXPECT_EQ(same_as("%PDF report 00001"), "");
    EXPECT_EQ(same_as("%PDF edited 00001"), in("Work", "report.pdf").string());
    // Removed by hand: passed over.
    fs::remove(in("Work", "report.pdf"));
    EXPECT_EQ(same_as("%PDF edited 00001"), "");
    (void)report;
}

// A filed file changed in the library to another size is compared by the bytes it holds now, within the same
// process: edited in place, replaced by a rename (as editors save), and in a folder moved away and made again.
TEST_F(ContentIndex, AFiledFileEditedToAnotherSizeIsFoundByItsNewBytes)
{
    filed("Invoices", "invoice.pdf", "%PDF invoice 0001");
    filed("Work", "report.pdf", "%PDF report 00001");
    ASSERT_EQ(same_as("%PDF invoice 0001"), in("Invoices", "invoice.pdf").string());

    write_file(in("Invoices", "invoice.pdf"), "%PDF invoice 0001, paid on 3 March");
    EXPECT_EQ(same_as("%PDF invoice 0001"), "");
    EXPECT_EQ(same_as("%PDF invoice 0001, paid on 3 March"), in("Invoices", "invoice.pdf").string());

    write_file(in("Work", "report.pdf.tmp"), "%PDF report, second draft");
    fs::rename(in("Work", "report.pdf.tmp"), in("Work", "report.pdf"));
    EXPECT_EQ(same_as("%PDF report, second draft"), in("Work", "report.pdf").string());

    fs::rename(home_.library() / "Invoices", home_.library() / "Invoices 2025");
    EXPECT_EQ(same_as("%PDF invoice 0001, paid on 3 March"), "");
    write_file(in("Invoices", "invoice.pdf"), "%PDF a new invoice in a new folder");
    EXPECT_EQ(same_as("%PDF a new invoice in a new folder"), in("Invoices", "invoice.pdf").string());
}

TEST_F(ContentIndex, AMissingOrCorruptIndexFileIsRebuiltFromTheJournalAndTheLibrary)
{
    filed("Invoices", "invoice.pdf", "%PDF invoice 0001");
    ASSERT_EQ(same_as("%PDF invoice 0001"), in("Invoices", "invoice.pdf").string());
    const fs::path index_file = home_.app_data() / kContentIndexFileName;
    ASSERT_TRUE(fs::exists(index_file));
    EXPECT_EQ(fs::status(index_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    for (const char* damage : {"{\"files\": [", "[1, 2]", ""}) {
        if (*damage == '\0') {
            fs::remove(index_file);
        } else {
            write_file(index_file, damage);
        }
        // A new process: it knows nothing but the journal, the library and the index file.
        AppHandle restarted = AppHandle::create({});
        testing::store_config(restarted, testing::library_config(home_, {"Invoices", "Work", "Other"}));
        const fs::path file = home_.home() / "Downloads" / "again.pdf";
        write_file(file, "%PDF invoice 0001");
        auto same = find_same_content(restarted, file);
        ASSERT_TRUE(same) << same.error();
        ASSERT_TRUE(*same) << damage;
        EXPECT_EQ((*same)->path, in("Invoices", "invoice.pdf"));
        EXPECT_EQ((*same)->category, "Invoices");
    }
    EXPECT_EQ(log_.count("The content index could not be read"), 2U) << log_.lines();
}

// The journal keeps its newest half past its size limit; the files of the records it drops are still in the
// library, and the index's own file keeps them known to every later process.
TEST_F(ContentIndex, FilesWhoseRecordsWereTrimmedFromTheJournalStayKnown)
{
    const auto old = filed("Invoices", "old.pdf", "%PDF old invoice 1");
    const auto undone = filed("Work", "undone.pdf", "%PDF undone file 1");
    ASSERT_TRUE(undo_filing(app_, undone["id"]));
    // Records of files long gone, up to the limit.
    const fs::path journal_file = home_.app_data() / kJournalFileName;
    std::string filler;
    for (std::size_t i = 0; filler.size() < kMaxJournalBytes; ++i) {
        filler += R"({"id":"filler)" + std::to_string(i) +
                  R"(","time":1,"origin":null,"path":"/nowhere/gone.pdf","category":"Work","decided_by":"rules",)"
                  R"("reason":null,"summary":null,"size":1,"undone":false})"
                  "\n";
    }
    {
        std::ofstream out(journal_file, std::ios::app);
        out << filler;
    }
    filed("Other", "newest.pdf", "%PDF the newest 1"); // over the limit: the oldest half goes
    const std::string journal = testing::read_file(journal_file);
    ASSERT_LT(journal.size(), kMaxJournalBytes);
    ASSERT_EQ(journal.find(old["id"].get<std::string>()), std::string::npos);

    auto same_in = [&](const AppHandle& app, const std::string& content) {
        const fs::path file = home_.home() / "Downloads" / "again.pdf";
        write_file(file, content);
        auto same = find_same_content(app, file);
        EXPECT_TRUE(same) << same.error();
        return same && *same ? (*same)->path.string() : "";
    };
    EXPECT_EQ(same_in(app_, "%PDF old invoice 1"), in("Invoices", "old.pdf").string());
    // Two new processes one after the other: the second reads the file the first wrote as it learnt digests.
    for (int process = 0; process < 2; ++process) {
        AppHandle restarted = AppHandle::create({});
        testing::store_config(restarted, testing::library_config(home_, {"Invoices", "Work", "Other"}));
        EXPECT_EQ(same_in(restarted, "%PDF old invoice 1"), in("Invoices", "old.pdf").string()) << process;
        EXPECT_EQ(same_in(restarted, "%PDF undone file 1"), "") << process;
        EXPECT_EQ(same_in(restarted, "%PDF the newest 1"), in("Other", "newest.pdf").string()) << process;
    }
    // Gone from the library meanwhile: passed over.
    fs::remove(in("Invoices", "old.pdf"));
    AppHandle last = AppHandle::create({});
    testing::store_config(last, testing::library_config(home_, {"Invoices", "Work", "Other"}));
    EXPECT_EQ(same_in(last, "%PDF old invoice 1"), "");
}

} // namespace
} // namespace zenfold::journal
