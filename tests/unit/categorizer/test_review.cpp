#include "categorizer/review.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "categorizer/filing.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"
#include "review_fixture.hpp"

namespace zenfold::categorizer::review_test {
namespace {

using testing::names_in;
using testing::read_file;
using testing::write_file;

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
                                              "duplicate_of", "same_as_waiting", "proposed_name", "since"}));
    EXPECT_EQ(read_file(place() / proposal["id"].get<std::string>() / "document" / "report.pdf"), "report");
    const fs::path decision = home_.intake() / ".review" / proposal["id"].get<std::string>() / "proposal.json";
    EXPECT_EQ(fs::status(decision).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A new process reads the same proposal back, decision and origin included.
    auto again = list_proposals(restarted());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *listed);
}

// The review's own files and a file's numbered name are names a user's file may have too: each is kept as itself,
// across a restart, and filed or returned with its own bytes.
TEST_F(Review, AFileNamedAsTheReviewsOwnFilesIsKeptFiledAndReturnedAsItself)
{
    // ".review" first, while the intake folder has no review place yet, so the file stands where the place goes.
    const std::vector<std::string> names{".review", "proposal.json", "index.json", "a.txt", "a (1).txt"};
    auto bytes = [](const std::string& name, const std::string& round) { return round + " bytes of " + name; };
    for (const std::string round : {"filed", "returned"}) {
        SCOPED_TRACE(round);
        std::set<std::string> contents;
        for (const std::string& name : names) {
            const fs::path arrived = drop(name, bytes(name, round));
            auto proposed = review::propose(app_, config_, arrived, Decision{"Work", false, "rules", std::nullopt});
            ASSERT_TRUE(proposed) << name << ": " << proposed.error();
            contents.insert(bytes(name, round));
        }
        // Kept as themselves across a restart.
        AppHandle again = restarted();
        const auto by_name = ids(again);
        ASSERT_EQ(by_name.size(), names.size());
        std::vector<std::string> all;
        for (const auto& [name, id] : by_name) {
            all.push_back(id);
        }
        if (round == "filed") {
            const Json done = accept_in(again, all);
            ASSERT_EQ(done["filed"].size(), names.size()) << done.dump();
            std::set<std::string> filed_contents;
            for (const auto& filed : done["filed"]) {
                filed_contents.insert(read_file(filed["path"].get<std::string>()));
            }
            EXPECT_EQ(filed_contents, contents);
            EXPECT_EQ(journal::list_filings(again, 20, 0)->size(), names.size());
        } else {
            for (const std::string& name : names) {
                fs::remove(downloads() / name);
            }
            auto returned = return_proposals(again, all);
            ASSERT_TRUE(returned) << returned.error();
            ASSERT_EQ((*returned)["returned"].size(), names.size()) << returned->dump();
            for (const std::string& name : names) {
                EXPECT_EQ(read_file(downloads() / name), bytes(name, round)) << name;
            }
        }
        EXPECT_TRUE(ids(again).empty());
        EXPECT_EQ(names_in(place()), std::vector<std::string>{}) << "nothing of the proposals is left behind";
        EXPECT_EQ(names_in(home_.intake()), std::vector<std::string>{".review"});
    }
}

// A pile's own copies: a proposal with the bytes of another waiting one says which, and once that one is filed it
// is a copy of a filed file like any other (said on its row, and on its record once filed, with Move to Trash).
TEST_F(Review, AProposalWithTheBytesOfAnotherWaitingOneSaysSo)
{
    propose("IMG_2007.jpg", "photo bytes", "Other");
    propose("IMG_2007 (1).jpg", "photo bytes", "Other");
    propose("budget.xlsx", "sheet bytes", "Work");
    propose("budget copy.xlsx", "sheet bytes", "Work");
    propose("IMG_2008.jpg", "photo bytez", "Other"); // the same size, other bytes
    auto same_as = [](const AppHandle& app) {
        std::map<std::string, Json> by_name;
        const auto listed = list_proposals(app);
        for (const auto& proposal : listed ? *listed : Json::array()) {
            by_name[proposal["name"]] = proposal["same_as_waiting"];
        }
        return by_name;
    };
    const std::map<std::string, Json> expected{{"IMG_2007.jpg", nullptr},
                                               {"IMG_2007 (1).jpg", "IMG_2007.jpg"},
                                               {"IMG_2008.jpg", nullptr},
                                               {"budget.xlsx", nullptr},
                                               {"budget copy.xlsx", "budget.xlsx"}};
    EXPECT_EQ(same_as(app_), expected);
    // Known after a restart, from the index, or learnt again from the files without it.
    EXPECT_EQ(same_as(restarted()), expected);
    fs::remove(place() / "index.json");
    EXPECT_EQ(same_as(restarted()), expected);

    const fs::path filed = home_.library() / "Other" / "IMG_2007.jpg";
    ASSERT_EQ(accept({ids()["IMG_2007.jpg"]})["filed"].size(), 1U);
    const auto listed = list_proposals(app_);
    ASSERT_TRUE(listed);
    for (const auto& proposal : *listed) {
        SCOPED_TRACE(proposal.dump());
        const bool copy = proposal["name"] == "IMG_2007 (1).jpg";
        EXPECT_EQ(proposal["same_as_waiting"], proposal["name"] == "budget copy.xlsx" ? Json("budget.xlsx") : Json());
        EXPECT_EQ(proposal["duplicate_of"], copy ? Json(filed.string()) : Json());
    }
    ASSERT_EQ(accept({ids()["IMG_2007 (1).jpg"]})["filed"].size(), 1U);
    EXPECT_EQ((*journal::list_filings(app_, 1, 0))[0]["duplicate_of"], filed.string());
}

// With review off, copies within a pile are filed as a copy of a filed file is, also when filed at the same moment.
TEST_F(Review, WithReviewOffCopiesFiledTogetherAreFiledAsCopies)
{
    config_.review_before_filing = false;
    testing::store_config(app_, config_);
    // Awaited as a result that can be made empty, which a future needs.
    auto filing = [](AppHandle app, config::Config config,
                     fs::path source) -> boost::asio::awaitable<std::optional<Result<detail::Filed>>> {
        detail::FilingRequest request{source, Decision{"Other", false, "rules", std::nullopt}, std::nullopt,
                                      std::nullopt};
        co_return co_await detail::file_decided(app, config, std::move(request));
    };
    std::vector<std::future<std::optional<Result<detail::Filed>>>> filings;
    for (int pair = 0; pair < 4; ++pair) {
        const std::string stem = "IMG_200" + std::to_string(pair);
        for (const std::string& name : std::vector<std::string>{stem + ".jpg", stem + " (1).jpg"}) {
            const fs::path arrived = drop(name, "photo " + std::to_string(pair));
            filings.push_back(
                boost::asio::co_spawn(app_.runtime(), filing(app_, config_, arrived), boost::asio::use_future));
        }
    }
    for (auto& filed : filings) {
        auto outcome = *filed.get();
        ASSERT_TRUE(outcome) << outcome.error();
    }
    auto records = journal::list_filings(app_, 20, 0);
    ASSERT_TRUE(records && records->size() == 8U);
    std::size_t copies = 0;
    for (const auto& record : *records) {
        if (!record["duplicate_of"].is_null()) {
            ++copies;
            EXPECT_NE(record["duplicate_of"], record["path"]);
            EXPECT_EQ(read_file(record["duplicate_of"].get<std::string>()),
                      read_file(record["path"].get<std::string>()));
        }
    }
    EXPECT_EQ(copies, 4U);
}

TEST_F(Review, AcceptingFilesAsTodayAndAnotherCategoryIsACorrection)
{
    propose("Globex_notes.pdf", "globex", "Legal");
    propose("plain.pdf", "plain", "Work");
    auto by_name = ids();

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

// Accepting reads the configuration (and writes the learnt rules) on the pool for file work: with a runtime of one
// thread and a configuration that takes as long to read as it likes, other work on the runtime goes on.
TEST_F(Review, AcceptingWaitsForNoFileOnTheRuntime)
{
    AppHandle::Options options;
    options.runtime_threads = 1;
    AppHandle app = AppHandle::create(options);
    testing::store_config(app, config_);
    const fs::path arrived = drop_in(app, "Globex_notes.pdf", "globex");
    ASSERT_TRUE(review::propose(app, config_, arrived, Decision{"Work", false, "rules", std::nullopt}));
    const std::string id = ids(app)["Globex_notes.pdf"];

    // The configuration becomes a pipe that gives its text only when this test writes it.
    const fs::path config = *config::get_config_path(app);
    const std::string text = read_file(config);
    fs::remove(config);
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    auto accepting = std::async(std::launch::async, [&] { return run(app, accept_proposals(app, {id}, "Legal")); });
    // Once the call is reading it (held open for writing, so the read waits), the runtime is asked for other work.
    int writer = -1;
    ASSERT_TRUE(testing::wait_until([&] {
        writer = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }));
    std::promise<void> ran;
    boost::asio::post(app.runtime(), [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(writer);

    // Fed to every reader until the call is done, then a file again.
    while (accepting.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        const int pipe = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (pipe >= 0) {
            EXPECT_EQ(::write(pipe, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(pipe);
        }
    }
    fs::remove(config);
    write_file(config, text);
    auto done = accepting.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["filed"].size(), 1U) << done->dump();
}

TEST_F(Review, EachRefusalNamesItsFileAndTheOthersGoThrough)
{
    propose("changed.pdf", "changed", "Work");
    propose("gone.pdf", "gone", "Work");
    propose("removed.pdf", "removed", "Travel"); // a category no longer configured
    propose("fine.pdf", "fine", "Work");
    auto by_name = ids();
    write_file(place() / by_name["changed.pdf"] / "document" / "changed.pdf", "changed since, longer");
    fs::remove(place() / by_name["gone.pdf"] / "document" / "gone.pdf");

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
    EXPECT_EQ(ids().size(), 2U);
    EXPECT_EQ(accept({by_name["removed.pdf"]}, "Other")["filed"].size(), 1U);
}

TEST_F(Review, ReturnPutsTheFileBackWhereItWasDroppedNeverOverAnother)
{
    propose("a.pdf", "first", "Work");
    write_file(home_.home() / "Downloads" / "a.pdf", "a new file of the same name");
    auto returned = return_proposals(app_, {ids()["a.pdf"]});
    ASSERT_TRUE(returned) << returned.error();
    ASSERT_EQ((*returned)["returned"].size(), 1U) << returned->dump();
    EXPECT_EQ(read_file(home_.home() / "Downloads" / "a (1).pdf"), "first");
    EXPECT_EQ(read_file(home_.home() / "Downloads" / "a.pdf"), "a new file of the same name");
    EXPECT_TRUE(ids().empty());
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
    for (const auto& [name, id] : ids()) {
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
    auto by_name = ids();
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
    const std::string id = ids()["scan0001.pdf"];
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
} // namespace zenfold::categorizer::review_test
