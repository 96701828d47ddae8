#include "categorizer/categorizer.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "pipeline_support.hpp"

namespace zenfold::categorizer {
namespace {

using testing::count_of;
using testing::names_in;
using testing::read_file;
using testing::write_file;

struct HeuristicCase
{
    std::string file_name;
    std::string extension;
    std::vector<std::string> categories;
    std::string expected;
};

TEST(CategorizeWithHeuristics, FollowsTheKeywordTableAndTheSubstringRuleInListOrder)
{
    const std::vector<std::string> work_legal_taxes_other{"Work", "Legal", "Taxes", "Other"};
    const std::vector<HeuristicCase> cases{
        {"Contract_2024.pdf", "pdf", work_legal_taxes_other, "Legal"},
        {"Invoice-March.xlsx", "xlsx", work_legal_taxes_other, "Taxes"},
        // No row for "docx" with "taxes", and "taxes" is not in the name: the first entry.
        {"invoice-march.docx", "docx", work_legal_taxes_other, "Work"},
        {"tax-2023.xls", "xls", work_legal_taxes_other, "Taxes"},
        {"mother.txt", "txt", work_legal_taxes_other, "Other"},
        {"holiday.jpg", "jpg", work_legal_taxes_other, "Work"},
        {"agreement.doc", "doc", work_legal_taxes_other, "Legal"},
        // "doc" has no "study" row and "ppt" has no row at all.
        {"lecture.doc", "doc", {"Study", "Other"}, "Study"},
        {"lecture1.doc", "doc", {"Other", "Study"}, "Other"},
        {"lecture1.ppt", "ppt", {"Work", "Study"}, "Work"},
        {"lecture1.pptx", "pptx", {"Work", "Study"}, "Study"},
        {"my-notes.pdf", "pdf", {"Work", "STUDY"}, "STUDY"},
        {"setup.exe", "exe", {"Work", "Gaming"}, "Gaming"},
        {"disk.iso", "iso", {"Work", "gaming"}, "gaming"},
        {"main.ts", "ts", {"Programming", "Other"}, "Programming"},
        {"lib.rs", "rs", {"Work", "programming"}, "programming"},
        // The extension arrives lower-case and is compared as it is.
        {"main.TS", "TS", {"Work", "Programming"}, "Work"},
        {"anything.bin", "bin", {"Work", "", "Other"}, ""},
        {"anything.bin", "bin", {}, "misc"},
        // Full Unicode lower-casing of the name and of the category.
        {"ÄRZTE-Rechnung.pdf", "pdf", {"Work", "Ärzte"}, "Ärzte"},
        {"ΟΔΟΙΠΟΡΙΚΟ.txt", "txt", {"Work", "οδοιπορικό", "Οδοιπορικο"}, "Οδοιπορικο"},
        {"CONTRAT-ÉTÉ.pdf", "pdf", {"Work", "été"}, "été"},
        {"İSTANBUL.jpg", "jpg", {"Work", "istanbul", "i\u0307stanbul"}, "i\u0307stanbul"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(categorize_with_heuristics(c.file_name, c.extension, "Unknown", c.categories), c.expected)
            << c.file_name;
    }
}

class CategorizerFlow : public ::testing::Test
{
protected:
    CategorizerFlow() : app_(AppHandle::create({})) {}

    Result<void> file(const std::filesystem::path& path, std::string extension,
                      std::optional<std::string> content = std::nullopt)
    {
        file_processor::ProcessedFile processed;
        processed.path = path.string();
        processed.details.file_name = path.filename().string();
        processed.details.file_extension = std::move(extension);
        processed.details.file_size = std::filesystem::file_size(path);
        processed.details.content = std::move(content);
        auto done =
            boost::asio::co_spawn(app_.runtime(), categorize_and_move_file(app_, processed), boost::asio::use_future);
        return done.get();
    }

    testing::TempHome home_;
    testing::LogCapture log_;
    AppHandle app_;
};

TEST_F(CategorizerFlow, WithoutTheServerTheKeywordRulesFileIntoANewCategoryFolder)
{
    testing::store_config(app_, testing::library_config(home_, {"Work", "Legal", "Taxes", "Other"}));
    write_file(home_.intake() / "Contract_2024.pdf", "%PDF-1.4 contract");

    auto filed = file(home_.intake() / "Contract_2024.pdf", "pdf");

    ASSERT_TRUE(filed) << filed.error();
    EXPECT_TRUE(names_in(home_.intake()).empty());
    EXPECT_EQ(read_file(home_.library() / "Legal" / "Contract_2024.pdf"), "%PDF-1.4 contract");
    const std::string lines = log_.lines();
    EXPECT_EQ(count_of(lines, "Failed to get Llama client: Llama server is not running\n"), 1U);
    EXPECT_EQ(count_of(lines, "All categories: [\"Work\", \"Legal\", \"Taxes\", \"Other\"]\n"), 1U);
    EXPECT_EQ(count_of(lines, "Config: "), 0U) << "the whole record only in debug mode";
    EXPECT_EQ(count_of(lines, "Moved file to category: Legal\n"), 1U);
}

TEST_F(CategorizerFlow, ANameAlreadyInTheCategoryFolderIsKeptAndTheNewFileGetsANumber)
{
    testing::store_config(app_, testing::library_config(home_, {"Work"}));
    write_file(home_.library() / "Work" / "report.txt", "first");
    write_file(home_.intake() / "report.txt", "second");

    ASSERT_TRUE(file(home_.intake() / "report.txt", "txt", "second"));

    EXPECT_EQ(read_file(home_.library() / "Work" / "report.txt"), "first");
    EXPECT_EQ(read_file(home_.library() / "Work" / "report (1).txt"), "second");
    EXPECT_TRUE(names_in(home_.intake()).empty());
}

TEST_F(CategorizerFlow, AnEmptyCategoryListLeavesTheFileAndSucceeds)
{
    testing::store_config(app_, testing::library_config(home_, {}));
    write_file(home_.intake() / "a.txt", "a");

    EXPECT_TRUE(file(home_.intake() / "a.txt", "txt"));
    EXPECT_EQ(names_in(home_.intake()), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(log_.count("Moved file"), 0U);
}

TEST_F(CategorizerFlow, FailuresLeaveTheFileInTheIntakeFolder)
{
    // A file where the category folder should be: the folder cannot be created.
    testing::store_config(app_, testing::library_config(home_, {"Work"}));
    write_file(home_.library() / "Work", "not a folder");
    write_file(home_.intake() / "a.txt", "a");
    auto filed = file(home_.intake() / "a.txt", "txt");
    ASSERT_FALSE(filed);
    EXPECT_EQ(filed.error().rfind("Failed to create category directory: ", 0), 0U) << filed.error();
    EXPECT_EQ(read_file(home_.intake() / "a.txt"), "a");

    // A configuration that does not parse.
    write_file(config::get_config_path(app_), "{\"mainDirectory\": 1}");
    filed = file(home_.intake() / "a.txt", "txt");
    ASSERT_FALSE(filed);
    EXPECT_EQ(read_file(home_.intake() / "a.txt"), "a");
}

// A configuration written before names were checked still files every file, and never outside the library folder
// or back into the intake folder: a category with such a name files into the library folder itself.
TEST_F(CategorizerFlow, ACategoryWhoseNameLeavesTheLibraryFilesIntoTheLibraryFolder)
{
    for (const std::string name : {"..", "../Escape", ".tmp", "", ".", "a/b"}) {
        testing::store_config(app_, testing::library_config(home_, {name}));
        write_file(home_.intake() / "kept.bin", name);
        auto filed = file(home_.intake() / "kept.bin", "bin");
        ASSERT_TRUE(filed) << name << ": " << filed.error();
        EXPECT_EQ(read_file(home_.library() / "kept.bin"), name) << name;
        EXPECT_TRUE(names_in(home_.intake()).empty()) << name;
        EXPECT_FALSE(std::filesystem::exists(home_.home() / "kept.bin")) << name;
        std::filesystem::remove(home_.library() / "kept.bin");
    }
}

TEST(MoveFile, ReportsTheCopyFailureWithBothPathsAndWritesNothing)
{
    testing::TempHome home;
    const auto source = home.home() / "missing.txt";
    const auto destination = home.home() / "Work" / "missing.txt";
    std::filesystem::create_directories(destination.parent_path());

    auto moved = move_file(source, destination);

    ASSERT_FALSE(moved);
    const std::string prefix = "Failed to copy file from " + source.string() + " to " + destination.string() + ": ";
    EXPECT_EQ(moved.error().rfind(prefix, 0), 0U) << moved.error();
    EXPECT_TRUE(names_in(destination.parent_path()).empty());
}

} // namespace
} // namespace zenfold::categorizer
