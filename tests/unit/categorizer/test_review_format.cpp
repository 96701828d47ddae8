/*
 * Checks what is accepted when a kept proposal is read back: the decision itself, and the origin
 * it names. One proposal is written to text and read back unchanged, then altered case by case,
 * each expecting a path inside its folder or no proposal at all. Origins are judged against real
 * directories, since one case goes through a symlink.
 */
#include "categorizer/review_format.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zenfold::categorizer::review {
namespace {

namespace fs = std::filesystem;

// A decision read back names a file of its own folder, in either layout, and nothing else.
TEST(ReviewFormat, ADecisionNamesOnlyAFileOfItsOwnFolder)
{
    const fs::path folder = "/library/.tmp/.review/abc123";
    Proposal kept;
    kept.id = "abc123";
    kept.name = "proposal.json";
    kept.category = "Work";
    kept.stamp = {4, 5};
    kept.folder = folder;
    // Differs from the shown name so that the path check below proves file() uses the stored one.
    // The name proposal.json is allowed here because the document lies in its own subfolder, apart
    // from the decision.
    kept.stored_as = "proposal (1).json";
    // What is written is read back the same.
    auto again = proposal_from(Json::parse(decision_text(kept)), folder);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->file(), folder / "document" / "proposal (1).json");
    EXPECT_EQ(recorded(*again), recorded(kept));

    struct Case
    {
        const char* what;
        Json change;
        std::optional<fs::path> file; // none: not a decision of ours
    };
    const std::vector<Case> cases{
        {"beside its decision, as kept before", {{"stored_as", nullptr}, {"name", "a.pdf"}}, folder / "a.pdf"},
        {"the decision's own name beside it", {{"stored_as", nullptr}}, std::nullopt},
        {"the document folder's name beside it", {{"stored_as", nullptr}, {"name", "document"}}, std::nullopt},
        {"a decision's temporary name beside it",
         {{"stored_as", nullptr}, {"name", ".proposal.json.abcd.tmp"}},
         std::nullopt},
        {"a stored name that climbs", {{"stored_as", "../index.json"}}, std::nullopt},
        {"a stored name of dots", {{"stored_as", ".."}}, std::nullopt},
        {"a stored name that is not text", {{"stored_as", 7}}, std::nullopt},
        {"a name with a slash", {{"name", "a/b"}}, std::nullopt},
        {"another folder's id", {{"id", "xyz789"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json value = recorded(kept);
        for (const auto& [key, changed] : c.change.items()) {
            // A null stored_as stands for a missing key, the layout where the document lies beside
            // its decision: with name a.pdf the file is then folder/a.pdf.
            if (changed.is_null() && key == "stored_as") {
                value.erase(key);
            } else {
                value[key] = changed;
            }
        }
        auto read = proposal_from(value, folder);
        // Stops the test on a mismatch, so c.file is dereferenced below only when it holds a path.
        ASSERT_EQ(read.has_value(), c.file.has_value());
        if (read) {
            EXPECT_EQ(read->file(), *c.file);
        }
    }
}

TEST(ReviewFormat, AnOriginIsSoundOnlyWhenAbsoluteAndOutsideTheIntakeFolder)
{
    const fs::path intake = fs::temp_directory_path() / "zenfold-origin-test" / ".tmp";
    fs::create_directories(intake / "inner");
    const fs::path outside = fs::temp_directory_path() / "zenfold-origin-test" / "Downloads";
    fs::create_directories(outside);
    // A link left by an interrupted run would make creating it again throw; remove takes the link,
    // not its target.
    fs::remove(outside / "into-intake");
    fs::create_directory_symlink(intake, outside / "into-intake");
    // Comparing text alone would not do: Downloads/../.tmp/a.pdf does not begin with the intake
    // path, yet lies in it.
    const std::vector<std::pair<std::string, bool>> cases{
        {(outside / "a.pdf").string(), true},
        {(outside / "gone" / "a.pdf").string(), true}, // a folder since removed: the return goes to the library
        {"Downloads/a.pdf", false},
        {"", false},
        {(intake / "a.pdf").string(), false},
        {(intake / "inner" / "a.pdf").string(), false},
        {(outside / ".." / ".tmp" / "a.pdf").string(), false},
        {(outside / "into-intake" / "a.pdf").string(), false},
        {outside.string() + "/", false},
        {"/", false},
    };
    for (const auto& [origin, sound] : cases) {
        EXPECT_EQ(is_sound_origin(origin, intake), sound) << origin;
    }
    fs::remove_all(intake.parent_path());
}

} // namespace
} // namespace zenfold::categorizer::review
