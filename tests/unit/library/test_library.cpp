/*
 * Checks merging one category folder into another in a real library under a temporary home: files
 * move, colliding names get numbers, descriptions follow, and refused merges leave the files where
 * they were. The fixture ties the steps together. make_library creates the folders and saves a
 * matching config.json, and merge then runs through the shared app handle and gathers the reported
 * moves in moved. make_library has to come first, since a merge loads that configuration.
 */
#include "library/library.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "temp_home.hpp"

namespace fs = std::filesystem;
using zenfold::test::entry_names;
using zenfold::test::read_file;
using zenfold::test::TempHome;
using zenfold::test::write_file;

namespace {

class Library : public ::testing::Test
{
protected:
    // Members are constructed in this order and destroyed in reverse, so the temporary home exists
    // for the whole life of the app handle.
    TempHome temp;
    zenfold::AppHandle app = zenfold::AppHandle::create({});

    // A library folder recorded in config.json, with the given category folders.
    fs::path make_library(const std::vector<std::string>& categories)
    {
        const fs::path library = temp.home() / "Zenfold";
        for (const auto& category : categories) {
            fs::create_directories(library / category);
        }
        zenfold::config::Config config;
        config.main_directory = library.string();
        config.categories = categories;
        // EXPECT and not ASSERT, because googletest's fatal checks work only in functions that
        // return void.
        EXPECT_TRUE(zenfold::config::save_config_to_file(config, *zenfold::config::get_config_path(app)).ok());
        return library;
    }

    // Merges with the fixture's app handle. The result holds the number of files moved, or the
    // error text.
    zenfold::Result<std::uint32_t> merge(const std::string& source, const std::string& target)
    {
        return zenfold::library::merge_category(app, source, target, moved);
    }

    // What the merges reported moving.
    std::vector<zenfold::fs_utils::FileMove> moved;
};

// On one file system a merge renames: the same file, with its permission bits, arrives in the target.
TEST_F(Library, MergeOnOneFileSystemRenames)
{
    const fs::path library = make_library({"A", "B"});
    write_file(library / "A" / "four.pdf", "content of merge_category");
    ::chmod((library / "A" / "four.pdf").c_str(), 0604);
    // A new file would usually get 0644 (0666 under a umask of 022), so 0604 at the target shows
    // that the bits came along.
    struct stat before
    {};
    ASSERT_EQ(::stat((library / "A" / "four.pdf").c_str(), &before), 0);
    EXPECT_TRUE(merge("A", "B").ok());
    struct stat after
    {};
    ASSERT_EQ(::stat((library / "B" / "four.pdf").c_str(), &after), 0);
    EXPECT_FALSE(fs::exists(library / "A"));
    EXPECT_EQ(read_file(library / "B" / "four.pdf"), "content of merge_category");
    // A rename keeps the inode number, while a copy made beside the still existing source gets
    // another.
    EXPECT_EQ(after.st_ino, before.st_ino) << "copied instead of renamed";
    // The mask drops the file type: a regular file's 0100604 becomes 0604.
    EXPECT_EQ(after.st_mode & 07777, 0604U);
}

TEST_F(Library, MergeMovesFilesKeepsSubFoldersAndNumbersCollisions)
{
    const fs::path library = make_library({"Invoices", "Tax Ü", "Other"});
    write_file(library / "Invoices" / "a.pdf", "incoming a");
    // This name and the leftover below both start with a dot, but only this one is moved; the
    // leftover is neither moved nor counted.
    write_file(library / "Invoices" / ".hidden", "hidden");
    write_file(library / "Invoices" / "sub" / "deep.pdf", "deep");
    write_file(library / "Invoices" / ".zenfold-part-leftover", "half a copy");
    write_file(library / "Tax Ü" / "a.pdf", "resident a");

    auto count = merge("Invoices", "Tax Ü");
    ASSERT_TRUE(count.ok()) << count.error();
    // a.pdf and .hidden count. The sub-folder and the leftover do not.
    EXPECT_EQ(*count, 2U);
    EXPECT_EQ(entry_names(library / "Tax Ü"), (std::set<std::string>{"a.pdf", "a (1).pdf", ".hidden"}));
    EXPECT_EQ(read_file(library / "Tax Ü" / "a.pdf"), "resident a");
    EXPECT_EQ(read_file(library / "Tax Ü" / "a (1).pdf"), "incoming a");
    // Each move is reported, with the numbered name it got, for the records that follow the files.
    std::map<fs::path, fs::path> reported;
    // A map makes the comparison independent of the order in which the folder's entries were
    // visited.
    for (const auto& move : moved) {
        reported[move.from] = move.to;
    }
    EXPECT_EQ(reported,
              (std::map<fs::path, fs::path>{{library / "Invoices" / "a.pdf", library / "Tax Ü" / "a (1).pdf"},
                                            {library / "Invoices" / ".hidden", library / "Tax Ü" / ".hidden"}}));
    // The sub-folder keeps the source folder alive; the leftover partial copy is gone.
    EXPECT_EQ(entry_names(library / "Invoices"), std::set<std::string>{"sub"});
    EXPECT_EQ(read_file(library / "Invoices" / "sub" / "deep.pdf"), "deep");
}

TEST_F(Library, MergeOfAnEmptyFolderRemovesIt)
{
    const fs::path library = make_library({"Empty", "Other"});
    // Having nothing to move is a success with a count of 0, and the source folder still goes.
    auto count = merge("Empty", "Other");
    ASSERT_TRUE(count.ok()) << count.error();
    EXPECT_EQ(*count, 0U);
    EXPECT_FALSE(fs::exists(library / "Empty"));
    EXPECT_TRUE(fs::is_directory(library / "Other"));
}

// The merged category's description goes with its files to a target without one; a target's own is kept.
TEST_F(Library, MergeMovesTheDescriptionToATargetWithoutOne)
{
    const fs::path library = make_library({"Bills", "Receipts", "Invoices", "Other"});
    // Loading, changing and saving keeps the main folder and the categories that make_library
    // recorded.
    auto config = zenfold::config::load_config_record(app);
    ASSERT_TRUE(config.ok()) << config.error();
    // Invoices has no description and Other has one, so the two merges below cover both outcomes.
    config->category_hints = {{"Bills", "bills to pay"}, {"Receipts", "card slips"}, {"Other", "the rest"}};
    ASSERT_TRUE(zenfold::config::save_config_to_file(*config, *zenfold::config::get_config_path(app)).ok());

    ASSERT_TRUE(merge("Bills", "Invoices").ok());
    ASSERT_TRUE(merge("Receipts", "Other").ok());

    // Read again from disk, because the merges change the saved file; config still holds the state
    // before them.
    auto merged = zenfold::config::load_config_record(app);
    ASSERT_TRUE(merged.ok()) << merged.error();
    // Both source entries are gone: "bills to pay" now belongs to Invoices, while "card slips" is
    // dropped because Other had its own.
    EXPECT_EQ(merged->category_hints,
              (std::map<std::string, std::string>{{"Invoices", "bills to pay"}, {"Other", "the rest"}}));
    // All four names stay in the list, the merged Bills and Receipts included.
    EXPECT_EQ(merged->categories, config->categories) << "the list is the settings window's to change";
}

TEST_F(Library, MergeRefusals)
{
    const fs::path library = make_library({"Only"});
    write_file(library / "Only" / "x.txt", "x");
    struct Case
    {
        std::string source;
        std::string target;
        std::string error;
    };
    // The first case lacks both folders and shows that the source is reported first. "./Only"
    // would lead to the same folder as "Only" without being the same name, and is refused for its
    // slash. The NUL case needs an explicit length, or the string would end after "a"; the message
    // shows that byte as a backslash and a zero.
    const std::vector<Case> cases = {
        {"Gone", "Also gone", "Source directory does not exist: " + (library / "Gone").string()},
        {"Only", "Missing", "Target directory does not exist: " + (library / "Missing").string()},
        {"Only", "Only", "Cannot merge a category into itself: Only"},
        // Names that would reach outside the library folder or into the intake folder; nothing is touched.
        {"Only", "./Only", "Invalid category name \"./Only\": a name cannot contain \"/\""},
        {"Only", "..", "Invalid category name \"..\": \".\" and \"..\" are not names"},
        {"Only", ".", "Invalid category name \".\": \".\" and \"..\" are not names"},
        {"Only", "", "Invalid category name \"\": a category needs a name"},
        {"Only", ".tmp", "Invalid category name \".tmp\": a name cannot start with \".\""},
        {"Only", std::string("a\0b", 3), "Invalid category name \"a\\0b\": a name cannot contain a NUL character"},
        {"..", "Only", "Invalid category name \"..\": \".\" and \"..\" are not names"},
    };
    for (const auto& c : cases) {
        auto count = merge(c.source, c.target);
        ASSERT_FALSE(count.ok()) << c.source << " -> " << c.target;
        EXPECT_EQ(count.error(), c.error);
        // Checked after each refusal. As nothing changes, the cases can share one library.
        EXPECT_EQ(entry_names(library / "Only"), std::set<std::string>{"x.txt"});
    }
}

TEST_F(Library, MergeWithABrokenConfigTouchesNothing)
{
    const fs::path library = make_library({"A", "B"});
    write_file(library / "A" / "x.txt", "x");
    // Well-formed JSON, but with a number where the folder's path, a string, belongs.
    write_file(temp.app_data() / "config.json", "{\"mainDirectory\": 3}");
    auto count = merge("A", "B");
    ASSERT_FALSE(count.ok());
    // The configuration is loaded (and checked) as load_config does, whose error comes back unchanged.
    EXPECT_TRUE(count.error().starts_with("Invalid config format: ")) << count.error();
    EXPECT_TRUE(fs::exists(library / "A" / "x.txt"));
    EXPECT_TRUE(fs::is_empty(library / "B"));
}

} // namespace
