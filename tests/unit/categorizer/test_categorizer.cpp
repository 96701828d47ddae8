/*
 * Tests how a file gets its category and reaches its folder when no model server answers. The
 * first tests call the pure functions with tables of names: the fixed keywords, the words worth
 * learning from a name, and the learnt rules that come before the fixed ones. The fixture tests
 * then use a temporary home, where configuration, rules file, journal and folders are shared state
 * on disk. Their order is: store a configuration, write a file into the intake folder, run the
 * filing coroutine to its end, and look at disk and log. A correction needs an earlier filing,
 * because it starts from that filing's journal id.
 */
#include "categorizer/categorizer.hpp"

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "journal/journal.hpp"
#include "pipeline_support.hpp"

namespace zenfold::categorizer {
namespace {

using testing::count_of;
using testing::names_in;
using testing::read_file;
using testing::write_file;

struct HeuristicCase
{
    // The extension is a field of its own because the function does not derive it from the name: a
    // row can pass "TS" and see that no keyword row matches it.
    std::string file_name;
    std::string extension;
    // The order counts: when neither the table nor the substring rule finds a category, the first
    // entry is the answer, and an empty list gives "misc".
    std::vector<std::string> categories;
    std::string expected;
};

// Two ways lead to a match. "tax-2023.xls" reaches "Taxes" through a table row, since "taxes" is
// not in the name; "mother.txt" reaches "Other" because the lower-cased category is a part of the
// name.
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
        // A non-fatal check, so one wrong row still lets the others run; the streamed name tells
        // which row failed.
        EXPECT_EQ(categorize_with_heuristics(c.file_name, c.extension, "Unknown", c.categories), c.expected)
            << c.file_name;
    }
}

// Words come out lower-case, in the order of the name. "GlobexPayslip-globex" splits into globex,
// payslip, globex, and the repeat is dropped. "体检报告单" has five letters and is kept; "发票" takes six
// bytes but has two letters, and makes no word.
TEST(DistinctiveWords, LettersOnlyOfFourOrMoreThatNoListHasAlready)
{
    struct Case
    {
        std::string name;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases{
        {"Acme_Rechnung_2024-03.pdf", {"acme", "rechnung"}},
        // Fixed keywords (also inside a word), stop words, months, numbers and short words make none.
        {"scan_Invoice-march 2024 (1).pdf", {}},
        {"taxes_copy_of_the_final.pdf", {}},
        {"Kontoauszug März.pdf", {"kontoauszug"}},
        // A capital after a small letter starts a word; each word once.
        {"GlobexPayslip-globex.xlsx", {"globex", "payslip"}},
        {"体检报告单_2024.pdf", {"体检报告单"}},
        {"发票.pdf", {}},
        {"report.v2.final.txt", {"report"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(distinctive_words(c.name), c.words) << c.name;
    }
}

// Rules are listed oldest first, and the last one that fits wins. "ACME-payslip.pdf" holds both
// words: "acme" last appears third and "payslip" fourth, so the answer is "Work" and not
// "Invoices".
TEST(CategorizeWithHeuristics, TheNewestUserRuleOfAWordInTheNameComesFirst)
{
    // "Legal" stands first, so it is also the fallback: "globex.pdf" has a rule for the unlisted
    // "Gone" and no fixed keyword, and ends there.
    const std::vector<std::string> categories{"Legal", "Work", "Invoices", "Other"};
    const std::vector<UserRule> rules{{"acme", "Legal"}, {"globex", "Gone"}, {"acme", "Invoices"}, {"payslip", "Work"}};
    struct Case
    {
        std::string name;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {"acme_contract.pdf", "Invoices"},  // newest rule of "acme", before the fixed "contract"
             {"ACME-payslip.pdf", "Work"},       // "payslip" was learnt last
             {"acmecorp_contract.pdf", "Legal"}, // a word, not a part of one
             {"globex.pdf", "Legal"},            // a rule's category no longer listed: the fixed lists
             {"payslip.docx", "Work"},
         }) {
        // Each row passes "pdf" as the extension, "payslip.docx" too: there the learnt word
        // settles the category.
        EXPECT_EQ(categorize_with_heuristics(c.name, "pdf", "Unknown", categories, rules), c.expected) << c.name;
    }
}

// GoogleTest builds a new fixture for each test, so rules learnt in one test are not there in the
// next.
class UserRules : public ::testing::Test
{
protected:
    std::filesystem::path rules_file() const { return home_.app_data() / kUserRulesFileName; }

    // Members are built in this order and destroyed in reverse: the home and the log capture exist
    // before the app handle is created and are still there when it goes.
    testing::TempHome home_;
    testing::LogCapture log_;
    AppHandle app_ = AppHandle::create({});
};

TEST_F(UserRules, LearntRemovedAndKeptOwnerOnly)
{
    // Nothing has been learnt in this home yet: that is a success with an empty list, not an
    // error.
    auto none = load_user_rules(app_);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());

    // Each distinctive word of the name becomes one rule, in the order of the name; the number and
    // the extension give none.
    auto learnt = learn_user_rules(app_, "Acme_Payslip_2024.pdf", "Work");
    ASSERT_TRUE(learnt) << learnt.error();
    EXPECT_EQ(*learnt, (std::vector<UserRule>{{"acme", "Work"}, {"payslip", "Work"}}));
    // A word learnt again moves to its new category and becomes the newest.
    ASSERT_TRUE(learn_user_rules(app_, "acme.pdf", "Invoices"));
    EXPECT_EQ(*load_user_rules(app_), (std::vector<UserRule>{{"payslip", "Work"}, {"acme", "Invoices"}}));
    struct stat info
    {};
    // Fatal on failure, because the mode checked next means nothing unless stat filled the struct.
    ASSERT_EQ(::stat(rules_file().c_str(), &info), 0);
    // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(config::load_config(app_)->find("acme"), std::string::npos) << "not in config.json";

    auto left = remove_user_rule(app_, "payslip");
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(*left, (std::vector<UserRule>{{"acme", "Invoices"}}));
    // Removing a word a second time is an error that names the word, not a silent success.
    auto refused = remove_user_rule(app_, "payslip");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No rule has the word \"payslip\"");
}

TEST_F(UserRules, ACorruptFileIsSetAsideWithTheDateAndTheFixedRulesGoOn)
{
    // Three kinds of damage: text that is not JSON, a rule whose word is a number, and an array at
    // the top level. Each must give an empty list and free the file's place for the next round.
    for (const std::string text : {"{not json", R"({"rules": [{"word": 1}]})", "[]"}) {
        write_file(rules_file(), text);
        auto rules = load_user_rules(app_);
        ASSERT_TRUE(rules) << rules.error();
        EXPECT_TRUE(rules->empty());
        EXPECT_FALSE(std::filesystem::exists(rules_file()));
    }
    // Three files set aside on one day: the date, then numbered.
    const auto aside = names_in(home_.app_data());
    // At least three, not exactly three: the folder may hold other files of the app, which the
    // prefix check below filters out.
    ASSERT_GE(aside.size(), 3U);
    std::vector<std::string> kept;
    for (const auto& name : aside) {
        if (name.starts_with("rules.json.corrupt-")) {
            kept.push_back(name);
        }
    }
    ASSERT_EQ(kept.size(), 3U);
    // Just the length is compared, so the date in the literal is a sample and the test holds on
    // any day. The index also relies on the unnumbered name being listed before the numbered ones.
    EXPECT_EQ(kept[0].size(), std::string("rules.json.corrupt-2026-01-01").size()) << kept[0];
    // The first damaged text is still under the first name, so the later ones did not overwrite
    // it.
    EXPECT_EQ(read_file(home_.app_data() / kept[0]), "{not json");
    EXPECT_TRUE(kept[1].ends_with(" (1)")) << kept[1];
    // One line for each load so far. This has to come before the filing below, which meets a
    // corrupt file a fourth time.
    EXPECT_EQ(log_.count("The user rules file could not be read ("), 3U);

    // A corrupt file does not stop filing: the fixed rules decide.
    testing::store_config(app_, testing::library_config(home_, {"Work", "Legal"}));
    write_file(rules_file(), "{not json");
    write_file(home_.intake() / "contract.pdf", "c");
    file_processor::ProcessedFile file;
    file.path = (home_.intake() / "contract.pdf").string();
    file.details.file_name = "contract.pdf";
    file.details.file_extension = "pdf";
    file.details.file_size = 1;
    // The coroutine runs on the app's runtime, and get() blocks the test until it has ended, so
    // the file is in place before the next check reads it.
    ASSERT_TRUE(
        boost::asio::co_spawn(app_.runtime(), categorize_and_move_file(app_, file), boost::asio::use_future).get());
    EXPECT_EQ(read_file(home_.library() / "Legal" / "contract.pdf"), "c");
}

class CategorizerFlow : public ::testing::Test
{
protected:
    CategorizerFlow() : app_(AppHandle::create({})) {}

    // Builds the record of a processed file by hand and files it, turning the coroutine into a
    // plain blocking call. Without `content` the file is filed as one with no extracted text.
    Result<void> file(const std::filesystem::path& path, std::string extension,
                      std::optional<std::string> content = std::nullopt)
    {
        file_processor::ProcessedFile processed;
        processed.path = path.string();
        processed.details.file_name = path.filename().string();
        processed.details.file_extension = std::move(extension);
        // This overload throws when the path does not exist, so a test has to write the file
        // before it calls the helper.
        processed.details.file_size = std::filesystem::file_size(path);
        processed.details.content = std::move(content);
        auto done =
            boost::asio::co_spawn(app_.runtime(), categorize_and_move_file(app_, processed), boost::asio::use_future);
        // Waiting here also keeps the local `processed` alive until the coroutine has finished
        // with it.
        return done.get();
    }

    testing::TempHome home_;
    testing::LogCapture log_;
    AppHandle app_;
};

// The fixture starts no server, so asking for the client fails, which is logged and not returned
// as an error. The keyword "contract" then gives "Legal", and the folder is made on the way.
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

// "Work" is the one category, so the fallback leads there whatever the name. The number goes
// before the extension: "report (1).txt".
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

// For an empty list categorize_with_heuristics would answer "misc", but filing does not get that
// far: the file stays and the call still succeeds.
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
    // rfind with position 0 can match at the very start alone, so this tests the beginning of the
    // message and leaves the system's own reason open.
    EXPECT_EQ(filed.error().rfind("Failed to create category directory: ", 0), 0U) << filed.error();
    EXPECT_EQ(read_file(home_.intake() / "a.txt"), "a");

    // A configuration that does not parse.
    write_file(*config::get_config_path(app_), "{\"mainDirectory\": 1}");
    // The text is well-formed JSON but is refused as a configuration, so filing has to fail before
    // it touches the file.
    filed = file(home_.intake() / "a.txt", "txt");
    ASSERT_FALSE(filed);
    EXPECT_EQ(read_file(home_.intake() / "a.txt"), "a");
}

// A configuration written before names were checked still files every file, and never outside the library folder
// or back into the intake folder: a category with such a name files into the library folder itself.
TEST_F(CategorizerFlow, ACategoryWhoseNameLeavesTheLibraryFilesIntoTheLibraryFolder)
{
    // The tested name is the whole category list, so the fallback has to pick it in each round.
    for (const std::string name : {"..", "../Escape", ".tmp", "", ".", "a/b"}) {
        testing::store_config(app_, testing::library_config(home_, {name}));
        // The name is also the content, so reading the file back shows that it came from this
        // round.
        write_file(home_.intake() / "kept.bin", name);
        auto filed = file(home_.intake() / "kept.bin", "bin");
        ASSERT_TRUE(filed) << name << ": " << filed.error();
        EXPECT_EQ(read_file(home_.library() / "kept.bin"), name) << name;
        EXPECT_TRUE(names_in(home_.intake()).empty()) << name;
        EXPECT_FALSE(std::filesystem::exists(home_.home() / "kept.bin")) << name;
        // Otherwise the next round's file would find the name taken and be numbered, and the check
        // of "kept.bin" would read the old one.
        std::filesystem::remove(home_.library() / "kept.bin");
    }
}

// With the model out of reach, a corrected file's name pattern wins over the fixed keywords: "Move to..." teaches
// the rules a word of the name, and the next file holding it follows the correction.
TEST_F(CategorizerFlow, ACorrectedFilesNamePatternWinsOverTheFixedKeywordsWhenTheServerIsDown)
{
    // "agreement" is a fixed keyword for "Legal", so the first file lands there and gives the
    // correction something to change.
    testing::store_config(app_, testing::library_config(home_, {"Legal", "Taxes", "Work", "Other"}));
    write_file(home_.intake() / "Globex_agreement_march.pdf", "first");
    ASSERT_TRUE(file(home_.intake() / "Globex_agreement_march.pdf", "pdf"));
    ASSERT_TRUE(std::filesystem::exists(home_.library() / "Legal" / "Globex_agreement_march.pdf"));
    // One entry from offset 0 is the newest filing; the same call further down has to return the
    // second file's entry.
    auto filings = journal::list_filings(app_, 1, 0);
    ASSERT_TRUE(filings);

    // The correction is made by journal id. Of the three words in the name, "agreement" is a fixed
    // keyword and "march" a month, so "globex" alone becomes a rule.
    auto corrected = refile(app_, (*filings)[0]["id"], "Work");
    ASSERT_TRUE(corrected) << corrected.error();
    EXPECT_EQ((*corrected)["corrected_from"], "Legal");
    EXPECT_EQ(*load_user_rules(app_), (std::vector<UserRule>{{"globex", "Work"}}));
    EXPECT_EQ(log_.count("Learnt 1 rule(s) from a correction\n"), 1U) << "no word of the name outside debug mode";

    // The name holds both "globex" and "contract": the fixed keyword would say "Legal", the learnt
    // rule says "Work".
    write_file(home_.intake() / "globex-contract-2025.pdf", "second");
    ASSERT_TRUE(file(home_.intake() / "globex-contract-2025.pdf", "pdf"));
    EXPECT_EQ(read_file(home_.library() / "Work" / "globex-contract-2025.pdf"), "second");
    filings = journal::list_filings(app_, 1, 0);
    // The journal calls a learnt rule "rules" as well; it has no separate value here.
    EXPECT_EQ((*filings)[0]["decided_by"], "rules");
    // A name without the word still follows the fixed lists.
    write_file(home_.intake() / "initech-contract.pdf", "third");
    ASSERT_TRUE(file(home_.intake() / "initech-contract.pdf", "pdf"));
    EXPECT_EQ(read_file(home_.library() / "Legal" / "initech-contract.pdf"), "third");
}

TEST_F(CategorizerFlow, TheGuidanceHoldsValidDescriptionsAndTheRecentCorrections)
{
    auto record = testing::library_config(home_, {"Legal", "Work"});
    // The second description contains a line break, which makes it invalid: it must be missing
    // from the guidance while the valid one stays.
    record.category_hints = {{"Work", "payslips and contracts of my job"}, {"Legal", "two\nlines"}};
    testing::store_config(app_, record);
    write_file(home_.intake() / "acme_agreement.pdf", "a");
    ASSERT_TRUE(file(home_.intake() / "acme_agreement.pdf", "pdf"));
    auto filings = journal::list_filings(app_, 1, 0);
    // This correction is the source of the one example below: "agreement" filed the file under
    // "Legal", which becomes `wrong`, and "Work" becomes `right`.
    ASSERT_TRUE(refile(app_, (*filings)[0]["id"], "Work"));

    const auto guidance = category_guidance(app_, record);
    EXPECT_EQ(guidance.hints, (std::map<std::string, std::string>{{"Work", "payslips and contracts of my job"}}));
    ASSERT_EQ(guidance.examples.size(), 1U);
    EXPECT_EQ(guidance.examples[0].file_name, "acme_agreement.pdf");
    EXPECT_EQ(guidance.examples[0].right, "Work");
    EXPECT_EQ(guidance.examples[0].wrong, "Legal");
    // Once for the filing, once here; never with its text.
    EXPECT_EQ(log_.count("A category description is left out of the prompt"), 2U);
    EXPECT_EQ(log_.count("two"), 0U);
}

TEST(MoveFile, ReportsTheCopyFailureWithBothPathsAndWritesNothing)
{
    testing::TempHome home;
    const auto source = home.home() / "missing.txt";
    const auto destination = home.home() / "Work" / "missing.txt";
    // The folder exists, so the missing source is what makes the copy fail, and the folder can be
    // listed afterwards.
    std::filesystem::create_directories(destination.parent_path());

    fs_utils::Moves moves;
    auto moved = move_file(moves, source, destination);

    ASSERT_FALSE(moved);
    // The text after the second colon comes from the system and can differ, so the check stops at
    // this prefix.
    const std::string prefix = "Failed to copy file from " + source.string() + " to " + destination.string() + ": ";
    EXPECT_EQ(moved.error().rfind(prefix, 0), 0U) << moved.error();
    // Not even an empty or partial file may remain at the destination after the failed copy.
    EXPECT_TRUE(names_in(destination.parent_path()).empty());
}

} // namespace
} // namespace zenfold::categorizer
