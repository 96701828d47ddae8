#include "categorizer/review.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "journal/journal.hpp"
#include "pipeline_support.hpp"

namespace zenfold::categorizer {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::write_file;
using Json = nlohmann::ordered_json;

// Runs a command's coroutine on the runtime and waits for its result.
Result<Json> run(const AppHandle& app, boost::asio::awaitable<Result<Json>> work)
{
    auto wrapped =
        [](boost::asio::awaitable<Result<Json>> inner) -> boost::asio::awaitable<std::optional<Result<Json>>> {
        co_return co_await std::move(inner);
    };
    return *boost::asio::co_spawn(app.runtime(), wrapped(std::move(work)), boost::asio::use_future).get();
}

class Review : public ::testing::Test
{
protected:
    Review() : app_(AppHandle::create({}))
    {
        auto config = testing::library_config(home_, {"Work", "Legal", "Other"});
        config.review_before_filing = true;
        testing::store_config(app_, config);
        config_ = config;
    }

    // Drops a file as the main window does and makes it a proposal for `category`, to be filed as `proposed_name`
    // when given.
    void propose(const std::string& name, const std::string& content, const std::string& category,
                 std::optional<std::string> proposed_name = std::nullopt)
    {
        const fs::path source = home_.home() / "Downloads" / name;
        write_file(source, content);
        auto moved = journal::move_files_remembering_origins(app_, {source.string()}, home_.intake().string());
        ASSERT_TRUE(moved) << moved.error();
        Decision decision{category, true, std::nullopt, "a summary"};
        decision.name = std::move(proposed_name);
        auto proposed = review::propose(app_, config_, moved->at(0), decision);
        ASSERT_TRUE(proposed) << proposed.error();
    }

    std::map<std::string, std::string> ids(const AppHandle& app)
    {
        auto listed = list_proposals(app);
        EXPECT_TRUE(listed) << listed.error();
        std::map<std::string, std::string> by_name;
        for (const auto& proposal : *listed) {
            by_name[proposal["name"]] = proposal["id"];
        }
        return by_name;
    }

    Json accept(std::vector<std::string> list, std::optional<std::string> category = std::nullopt,
                std::optional<std::string> name = std::nullopt)
    {
        auto done = run(app_, accept_proposals(app_, std::move(list), std::move(category), std::move(name)));
        EXPECT_TRUE(done) << done.error();
        return done ? *done : Json();
    }

    testing::TempHome home_;
    testing::LogCapture log_;
    AppHandle app_;
    config::Config config_;
};

TEST_F(Review, AProposalWaitsInTheReviewPlaceAndIsKeptAcrossARestart)
{
    propose("report.pdf", "report", "Work");
    EXPECT_EQ(names_in(home_.intake()), std::vector<std::string>{".review"});
    auto listed = list_proposals(app_);
    ASSERT_TRUE(listed && listed->size() == 1U);
    const Json& proposal = (*listed)[0];
    EXPECT_EQ(proposal["category"], "Work");
    EXPECT_EQ(proposal["decided_by"], "model");
    EXPECT_EQ(proposal["summary_available"], true);
    std::vector<std::string> keys;
    for (const auto& [key, value] : proposal.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "category", "decided_by", "reason", "summary_available",
                                              "duplicate_of", "proposed_name", "since"}));
    EXPECT_EQ(read_file(home_.intake() / ".review" / proposal["id"].get<std::string>() / "report.pdf"), "report");
    const fs::path decision = home_.intake() / ".review" / proposal["id"].get<std::string>() / "proposal.json";
    EXPECT_EQ(fs::status(decision).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A new process reads the same proposal back, decision and origin included.
    AppHandle restarted = AppHandle::create({});
    testing::store_config(restarted, config_);
    auto again = list_proposals(restarted);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *listed);
}

TEST_F(Review, LeftoversOfAnInterruptedProposalAreSettledAtTheNextLoad)
{
    const fs::path place = home_.intake() / ".review";
    // A decision whose file never arrived (killed between the two): dropped with a line.
    write_file(place / "aaaa" / "proposal.json",
               R"({"id":"aaaa","name":"gone.pdf","category":"Work","decided_by":"rules","reason":null,)"
               R"("summary":null,"origin":null,"duplicate_of":null,"since":1,"size":1,"mtime_ns":1})");
    // A file without a readable decision: back to the intake folder, to be decided again.
    write_file(place / "bbbb" / "proposal.json", "{\"id\": tor");
    write_file(place / "bbbb" / "orphan.pdf", "orphan");
    // Killed while a decision was being written: its temporary file is ours, and goes.
    write_file(place / "cccc" / ".proposal.json.abcdefgh.tmp", "{\"id\":");
    write_file(place / "cccc" / "half.pdf", "half");
    auto listed = list_proposals(app_);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(read_file(home_.intake() / "orphan.pdf"), "orphan");
    EXPECT_EQ(read_file(home_.intake() / "half.pdf"), "half");
    EXPECT_FALSE(fs::exists(home_.intake() / ".proposal.json.abcdefgh.tmp"));
    EXPECT_TRUE(names_in(place).empty());
    EXPECT_EQ(log_.count("A file to review is no longer in the review place"), 1U);
}

// The index spares a new process reading every folder of the review place; the folders stay the truth. Whatever
// state a crash or a hand leaves the index in, a restart lists what the folders hold, and writes the index again.
TEST_F(Review, TheIndexOfTheReviewPlaceIsReconciledWithItsFolders)
{
    const fs::path place = home_.intake() / ".review";
    const fs::path index = place / "index.json";
    propose("a.pdf", "a", "Work");
    propose("b.pdf", "b", "Legal");
    const std::string before_c = read_file(index); // as a process killed right after proposing c leaves it
    propose("c.pdf", "c", "Other");
    auto by_name = ids(app_);
    const std::string full = read_file(index);

    struct Case
    {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> listed;
        std::size_t gone_lines;
    };
    const std::vector<Case> cases{
        {"the same index", [] {}, {"a.pdf", "b.pdf", "c.pdf"}, 0},
        {"no index", [&] { fs::remove(index); }, {"a.pdf", "b.pdf", "c.pdf"}, 0},
        {"a torn index", [&] { write_file(index, full.substr(0, full.size() / 2)); }, {"a.pdf", "b.pdf", "c.pdf"}, 0},
        {"an index without the newest", [&] { write_file(index, before_c); }, {"a.pdf", "b.pdf", "c.pdf"}, 0},
        // An entry naming a folder outside the review place is not ours: the folders are read instead.
        {"an entry that is not an id",
         [&] {
             auto value = Json::parse(full);
             value["proposals"][0]["id"] = "..";
             write_file(index, value.dump());
         },
         {"a.pdf", "b.pdf", "c.pdf"},
         0},
        {"a folder removed by hand", [&] { fs::remove_all(place / by_name["b.pdf"]); }, {"a.pdf", "c.pdf"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(index, full);
        c.change();
        testing::LogCapture log;
        AppHandle restarted = AppHandle::create({});
        testing::store_config(restarted, config_);
        std::vector<std::string> names;
        for (const auto& [name, id] : ids(restarted)) {
            names.push_back(name);
        }
        EXPECT_EQ(names, c.listed);
        EXPECT_EQ(log.count("A file to review is no longer in the review place"), c.gone_lines);
        // Written again as the folders have it: a third process reads the same list from the index alone.
        AppHandle third = AppHandle::create({});
        testing::store_config(third, config_);
        auto again = ids(third);
        EXPECT_EQ(again.size(), c.listed.size());
        auto value = Json::parse(read_file(index), nullptr, false);
        ASSERT_TRUE(value.is_object());
        EXPECT_EQ(value["proposals"].size(), c.listed.size());
    }

    // Once nothing is left to review, the index goes too.
    AppHandle last = AppHandle::create({});
    testing::store_config(last, config_);
    std::vector<std::string> all;
    for (const auto& [name, id] : ids(last)) {
        all.push_back(id);
    }
    ASSERT_TRUE(return_proposals(last, all));
    EXPECT_TRUE(names_in(place).empty());
}

TEST_F(Review, AcceptingFilesAsTodayAndAnotherCategoryIsACorrection)
{
    propose("Globex_notes.pdf", "globex", "Legal");
    propose("plain.pdf", "plain", "Work");
    auto by_name = ids(app_);

    auto done = accept({by_name["Globex_notes.pdf"]}, "Work");
    ASSERT_EQ(done["filed"].size(), 1U) << done.dump();
    auto records = journal::list_filings(app_, 10, 0);
    ASSERT_TRUE(records && records->size() == 1U);
    const Json& record = (*records)[0];
    EXPECT_EQ(record["path"], (home_.library() / "Work" / "Globex_notes.pdf").string());
    EXPECT_EQ(record["corrected_from"], "Legal");
    EXPECT_EQ(record["decided_by"], "model");
    EXPECT_EQ(record["summary"], "a summary");
    EXPECT_EQ(record["origin"], (home_.home() / "Downloads" / "Globex_notes.pdf").string());
    auto rules = load_user_rules(app_);
    ASSERT_TRUE(rules);
    EXPECT_EQ(*rules, (std::vector<UserRule>{{"globex", "Work"}}));
    auto corrections = journal::recent_corrections(app_, 10);
    ASSERT_TRUE(corrections && corrections->size() == 1U);

    // Into its own category: no correction. The proposal is gone, its folder too.
    ASSERT_EQ(accept({by_name["plain.pdf"]})["filed"].size(), 1U);
    EXPECT_EQ(read_file(home_.library() / "Work" / "plain.pdf"), "plain");
    EXPECT_EQ((*journal::list_filings(app_, 1, 0))[0]["corrected_from"], nullptr);
    EXPECT_TRUE(names_in(home_.intake() / ".review").empty());
}

TEST_F(Review, EachRefusalNamesItsFileAndTheOthersGoThrough)
{
    propose("changed.pdf", "changed", "Work");
    propose("gone.pdf", "gone", "Work");
    propose("removed.pdf", "removed", "Travel"); // a category no longer configured
    propose("fine.pdf", "fine", "Work");
    auto by_name = ids(app_);
    write_file(home_.intake() / ".review" / by_name["changed.pdf"] / "changed.pdf", "changed since, longer");
    fs::remove(home_.intake() / ".review" / by_name["gone.pdf"] / "gone.pdf");

    auto done = run(app_, accept_all_proposals(app_));
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ((*done)["filed"].size(), 1U) << done->dump();
    EXPECT_EQ((*done)["filed"][0]["name"], "fine.pdf");
    std::map<std::string, std::string> reasons;
    for (const auto& refused : (*done)["refused"]) {
        reasons[refused["name"]] = refused["reason"];
    }
    // gone.pdf left the list when it was listed for "all".
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                           {"changed.pdf", "Cannot file \"changed.pdf\": the file was changed since it was proposed"},
                           {"removed.pdf", "Cannot file \"removed.pdf\": \"Travel\" is not one of your categories"}}));
    // The refused ones stay, and the one whose category is gone can still go into a configured one.
    EXPECT_EQ(ids(app_).size(), 2U);
    EXPECT_EQ(accept({by_name["removed.pdf"]}, "Other")["filed"].size(), 1U);
}

TEST_F(Review, ReturnPutsTheFileBackWhereItWasDroppedNeverOverAnother)
{
    propose("a.pdf", "first", "Work");
    write_file(home_.home() / "Downloads" / "a.pdf", "a new file of the same name");
    auto returned = return_proposals(app_, {ids(app_)["a.pdf"]});
    ASSERT_TRUE(returned) << returned.error();
    ASSERT_EQ((*returned)["returned"].size(), 1U) << returned->dump();
    EXPECT_EQ(read_file(home_.home() / "Downloads" / "a (1).pdf"), "first");
    EXPECT_EQ(read_file(home_.home() / "Downloads" / "a.pdf"), "a new file of the same name");
    EXPECT_TRUE(ids(app_).empty());
    EXPECT_TRUE(journal::list_filings(app_, 10, 0)->empty());
}

TEST_F(Review, AReviewPlaceThatCannotBeWrittenLeavesTheFileInTheIntakeFolderAndSaysWhy)
{
    std::vector<nlohmann::json> faults;
    std::mutex faults_mutex;
    app_.listen([&](const std::string& name, const nlohmann::json& payload) {
        std::lock_guard lock(faults_mutex);
        if (name == review::kReviewFaultEvent) {
            faults.push_back(payload);
        }
    });
    // A file where the review place belongs (as root, permissions would not stop the folder).
    write_file(home_.intake() / ".review", "in the way");
    write_file(home_.intake() / "kept.pdf", "kept");
    auto proposed = review::propose(app_, config_, home_.intake() / "kept.pdf", Decision{"Work", false, "r", {}});
    ASSERT_FALSE(proposed);
    EXPECT_TRUE(proposed.error().starts_with("Failed to keep the file for review: ")) << proposed.error();
    EXPECT_EQ(read_file(home_.intake() / "kept.pdf"), "kept");
    std::lock_guard lock(faults_mutex);
    ASSERT_EQ(faults.size(), 1U);
    EXPECT_EQ(faults[0]["name"], "kept.pdf");
}

TEST_F(Review, TwoCallsNamingTheSameFilesAtOnceFileEachOnce)
{
    std::vector<std::string> all;
    for (int i = 0; i < 12; ++i) {
        propose("doc" + std::to_string(i) + ".pdf", "content " + std::to_string(i), "Work");
    }
    for (const auto& [name, id] : ids(app_)) {
        all.push_back(id);
    }
    auto first = std::async(std::launch::async, [&] { return run(app_, accept_proposals(app_, all, std::nullopt)); });
    auto second = std::async(std::launch::async, [&] { return return_proposals(app_, all); });
    auto accepted = first.get();
    auto returned = second.get();
    ASSERT_TRUE(accepted && returned);
    EXPECT_EQ((*accepted)["filed"].size() + (*returned)["returned"].size(), 12U);
    EXPECT_EQ((*accepted)["refused"].size() + (*returned)["refused"].size(), 12U);
    EXPECT_EQ(names_in(home_.library() / "Work").size(), (*accepted)["filed"].size());
    EXPECT_EQ(journal::list_filings(app_, 100, 0)->size(), (*accepted)["filed"].size());
}

// A name typed in review: refused in the naming rules' words with the proposal left as it was, else the file goes
// under it, recorded as the user's and offered to the prompt as one of their names.
TEST_F(Review, ATypedNameIsRefusedInWordsOrFilesTheFileUnderItAsTheUsers)
{
    propose("scan0001.pdf", "invoice", "Work", "2026-03-02 Northwind invoice.pdf");
    propose("scan0002.pdf", "letter", "Work", "2026-03-05 Contoso letter.pdf");
    auto by_name = ids(app_);
    const std::string scan = by_name["scan0001.pdf"];
    const auto listed_before = list_proposals(app_);

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"Northwind/invoice", "A name cannot contain '/'"},
        {"  ", "A name cannot be empty"},
        {"..", "A name cannot be only dots or spaces"},
        {".invoice", "A name cannot start with '.'"},
        {"invoice\x01march", "A name cannot contain control characters"},
        {"PDF", "A name needs more than its extension"},
    };
    for (const auto& [typed, words] : refused) {
        SCOPED_TRACE(typed);
        const Json done = accept({scan}, std::nullopt, typed);
        EXPECT_TRUE(done["filed"].empty());
        ASSERT_EQ(done["refused"].size(), 1U) << done.dump();
        EXPECT_EQ(done["refused"][0]["reason"], "Cannot file \"scan0001.pdf\": " + words);
    }
    EXPECT_EQ(*list_proposals(app_), *listed_before);
    EXPECT_TRUE(names_in(home_.library() / "Work").empty());
    // A name goes with one file.
    auto two = run(app_, accept_proposals(app_, {scan, by_name["scan0002.pdf"]}, std::nullopt, "Name"));
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "A name can be given for one file at a time");

    // NFC, and the file's own extension whatever the user typed.
    const std::string decomposed = std::string("Northwind gas bill Mare\xcc\x81") + "e.txt";
    const Json done = accept({scan}, "Legal", decomposed);
    ASSERT_EQ(done["filed"].size(), 1U) << done.dump();
    const fs::path filed = home_.library() / "Legal" / (std::string("Northwind gas bill Mar\xc3\xa9") + "e.txt.pdf");
    EXPECT_EQ(done["filed"][0]["path"], filed.string());
    EXPECT_EQ(read_file(filed), "invoice");
    // The proposal's own name typed again is no edit of the user's.
    ASSERT_EQ(accept({by_name["scan0002.pdf"]}, std::nullopt, "2026-03-05 Contoso letter")["filed"].size(), 1U);
    EXPECT_EQ(read_file(home_.library() / "Work" / "2026-03-05 Contoso letter.pdf"), "letter");

    auto records = journal::list_filings(app_, 10, 0);
    ASSERT_TRUE(records && records->size() == 2U);
    EXPECT_EQ((*records)[0]["named_by"], "model");
    EXPECT_EQ((*records)[1]["named_by"], "user");
    EXPECT_EQ((*records)[1]["original_name"], "scan0001.pdf");
    EXPECT_EQ((*records)[1]["corrected_from"], "Work");
    auto config = config_;
    config.rename_files = true;
    const ai::CategoryGuidance guidance = category_guidance(app_, config);
    ASSERT_EQ(guidance.name_examples.size(), 1U);
    EXPECT_EQ(guidance.name_examples[0].original_name, "scan0001.pdf");
    EXPECT_EQ(guidance.name_examples[0].name, filed.filename().string());
}

TEST_F(Review, TwoCallsNamingTheSameProposalFileItOnce)
{
    propose("scan0001.pdf", "invoice", "Work", "2026-03-02 Northwind invoice.pdf");
    const std::string id = ids(app_)["scan0001.pdf"];
    auto first = std::async(std::launch::async, [&] { return run(app_, accept_proposals(app_, {id}, {}, "First")); });
    auto second = std::async(std::launch::async, [&] { return run(app_, accept_proposals(app_, {id}, {}, "Second")); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)["filed"].size() + (*b)["filed"].size(), 1U) << a->dump() << b->dump();
    EXPECT_EQ((*a)["refused"].size() + (*b)["refused"].size(), 1U);
    EXPECT_EQ(names_in(home_.library() / "Work").size(), 1U);
    EXPECT_EQ(journal::list_filings(app_, 10, 0)->size(), 1U);
}

} // namespace
} // namespace zenfold::categorizer
