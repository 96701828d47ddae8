#include "categorizer/review_index.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "review_fixture.hpp"

namespace zenfold::categorizer::review_test {
namespace {

using testing::names_in;
using testing::read_file;
using testing::write_file;

TEST_F(Review, LeftoversOfAnInterruptedProposalAreSettledAtTheNextLoad)
{
    const fs::path place = this->place();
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
    const fs::path place = this->place();
    const fs::path index = place / "index.json";
    propose("a.pdf", "a", "Work");
    propose("b.pdf", "b", "Legal");
    const std::string before_c = read_file(index); // as a process killed right after proposing c leaves it
    propose("c.pdf", "c", "Other");
    auto by_name = ids();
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
        std::vector<std::string> names;
        for (const auto& [name, id] : ids(restarted())) {
            names.push_back(name);
        }
        EXPECT_EQ(names, c.listed);
        EXPECT_EQ(log.count("A file to review is no longer in the review place"), c.gone_lines);
        // Written again as the folders have it: a third process reads the same list from the index alone.
        auto again = ids(restarted());
        EXPECT_EQ(again.size(), c.listed.size());
        auto value = Json::parse(read_file(index), nullptr, false);
        ASSERT_TRUE(value.is_object());
        EXPECT_EQ(value["proposals"].size(), c.listed.size());
    }

    // Once nothing is left to review, the index goes too.
    AppHandle last = restarted();
    std::vector<std::string> all;
    for (const auto& [name, id] : ids(last)) {
        all.push_back(id);
    }
    ASSERT_TRUE(return_proposals(last, all));
    EXPECT_TRUE(names_in(place).empty());
}

// Proposals kept before the document had a folder of its own lie beside their decision: they still load, from
// the index or from their folders, and are filed and returned as before.
TEST_F(Review, ProposalsKeptBesideTheirDecisionStillLoad)
{
    const fs::path downloads = this->downloads();
    fs::create_directories(downloads);
    auto keep = [&](const std::string& id, const std::string& name) {
        write_file(place() / id / name, "bytes of " + name);
        const auto stamp = review::stamp_of(place() / id / name);
        const std::string decision =
            R"({"id": ")" + id + R"(", "name": ")" + name +
            R"(", "category": "Work", "decided_by": "rules", "reason": "r", "summary": null, "origin": ")" +
            (downloads / name).string() + R"(", "duplicate_of": null, "proposed_name": null, "since": 1.5, "size": )" +
            std::to_string(stamp->size) + R"(, "mtime_ns": )" + std::to_string(stamp->mtime_ns) + "}";
        write_file(place() / id / "proposal.json", decision);
        return decision;
    };
    const std::string first = keep("aaaa1111", "report.pdf");
    const std::string second = keep("bbbb2222", "letter.pdf");
    for (const bool with_index : {true, false}) {
        SCOPED_TRACE(with_index ? "from the index" : "from the folders");
        if (with_index) {
            write_file(place() / "index.json", R"({"proposals": [)" + first + "," + second + "]}");
        } else {
            fs::remove(place() / "index.json");
        }
        AppHandle again = restarted();
        EXPECT_EQ(ids(again),
                  (std::map<std::string, std::string>{{"letter.pdf", "bbbb2222"}, {"report.pdf", "aaaa1111"}}));
    }
    AppHandle again = restarted();
    ASSERT_EQ(accept_in(again, {"aaaa1111"})["filed"].size(), 1U);
    EXPECT_EQ(read_file(home_.library() / "Work" / "report.pdf"), "bytes of report.pdf");
    auto returned = return_proposals(again, {"bbbb2222"});
    ASSERT_TRUE(returned && (*returned)["returned"].size() == 1U);
    EXPECT_EQ(read_file(downloads / "letter.pdf"), "bytes of letter.pdf");
    EXPECT_TRUE(names_in(place()).empty());
}

// What a hand or another program may leave in the review place never holds the store: each load answers within a
// second with a line that says what it found, the sound proposals stay, and filing and returning go on.
TEST_F(Review, AHostileReviewPlaceIsReadWithinASecondAndNothingElseStops)
{
    struct Case
    {
        const char* what;
        std::function<void()> make;
        const char* line;
        bool origin_kept = true; // else the proposals go back to the library folder, and are recorded from nowhere
        bool stray_back = false; // a file without a usable decision goes back to the intake folder
    };
    const fs::path index = place() / "index.json";
    const std::vector<std::string> names{"good.pdf", "kept.pdf"};
    std::map<std::string, std::string> id_of;
    auto rewrite_origins = [&](const std::function<std::string(const std::string&)>& origin_of) {
        for (const std::string& name : names) {
            for (const fs::path& file : {place() / id_of[name] / "proposal.json", index}) {
                std::string text = read_file(file);
                const std::string from = (downloads() / name).string();
                text.replace(text.find(from), from.size(), origin_of(name));
                write_file(file, text);
            }
        }
    };
    const fs::path stray = place() / "zzzz9999";
    auto stray_folder = [&](const std::function<void(const fs::path&)>& make_decision) {
        write_file(stray / "document" / "stray.pdf", "stray");
        make_decision(stray / "proposal.json");
    };
    auto pipe_at = [](const fs::path& path) {
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    };
    auto zero_at = [](const fs::path& path) {
        fs::remove(path);
        fs::create_symlink("/dev/zero", path);
    };
    const std::vector<Case> cases{
        {"a named pipe as the index", [&] { pipe_at(index); },
         "The index of the files to review cannot be read (not a regular file)"},
        {"a link to /dev/zero as the index", [&] { zero_at(index); },
         "The index of the files to review cannot be read (not a regular file (a link))"},
        {"an index of 1 GB", [&] { fs::resize_file(index, std::uintmax_t{1} << 30); },
         "The index of the files to review cannot be read (larger than"},
        {"a torn index", [&] { fs::resize_file(index, fs::file_size(index) / 2); },
         "The index of the files to review is unreadable"},
        {"a named pipe as a decision", [&] { stray_folder(pipe_at); },
         "The decision of a file to review cannot be used (not a regular file)", true, true},
        {"a link to /dev/zero as a decision", [&] { stray_folder(zero_at); },
         "The decision of a file to review cannot be used (not a regular file (a link))", true, true},
        {"a torn decision",
         [&] { stray_folder([](const fs::path& decision) { write_file(decision, R"({"id": "zzzz99)"); }); },
         "The decision of a file to review cannot be used (not a decision of ours", true, true},
        {"an origin inside the intake folder",
         [&] { rewrite_origins([&](const std::string& name) { return (home_.intake() / name).string(); }); },
         "names an origin that is not a folder outside the intake folder", false},
        {"an origin that is not absolute",
         [&] { rewrite_origins([](const std::string& name) { return "Downloads/" + name; }); },
         "names an origin that is not a folder outside the intake folder", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh review place with two sound proposals, and the hostile thing.
        fs::remove_all(place());
        fs::remove_all(downloads());
        fs::remove_all(home_.library() / "Work");
        fs::remove(home_.intake() / "stray.pdf");
        {
            AppHandle before = restarted();
            for (const std::string& name : names) {
                const fs::path arrived = drop_in(before, name, "bytes of " + name);
                ASSERT_TRUE(review::propose(before, config_, arrived, Decision{"Work", false, "rules", std::nullopt}));
            }
            id_of = ids(before);
        }
        c.make();

        testing::LogCapture log;
        AppHandle app = restarted();
        std::promise<std::map<std::string, std::string>> answer;
        auto listed = answer.get_future();
        std::thread listing([&] { answer.set_value(ids(app)); });
        const bool in_time = listed.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
        if (!in_time) {
            // Lets a reader stuck on a pipe go, so the test ends.
            ::close(::open(index.c_str(), O_WRONLY | O_NONBLOCK));
            ::close(::open((stray / "proposal.json").c_str(), O_WRONLY | O_NONBLOCK));
        }
        listing.join();
        EXPECT_TRUE(in_time);
        EXPECT_EQ(listed.get(), id_of);
        EXPECT_EQ(fs::exists(home_.intake() / "stray.pdf"), c.stray_back);

        // Nothing else stops: a proposal is filed, another returned, a new one kept.
        ASSERT_EQ(accept_in(app, {id_of["kept.pdf"]})["filed"].size(), 1U);
        auto records = journal::list_filings(app, 1, 0);
        ASSERT_TRUE(records && records->size() == 1U);
        EXPECT_EQ((*records)[0]["origin"], c.origin_kept ? Json((downloads() / "kept.pdf").string()) : Json());
        fs::remove(downloads() / "good.pdf");
        auto returned = return_proposals(app, {id_of["good.pdf"]});
        ASSERT_TRUE(returned && (*returned)["returned"].size() == 1U);
        const fs::path back = (c.origin_kept ? downloads() : home_.library()) / "good.pdf";
        EXPECT_EQ(read_file(back), "bytes of good.pdf");
        fs::remove(back);
        const fs::path arrived = drop_in(app, "later.pdf", "later");
        EXPECT_TRUE(review::propose(app, config_, arrived, Decision{"Work", false, "rules", std::nullopt}));
        // Said once, or once for each proposal handled with an origin it does not follow.
        EXPECT_EQ(log.count(c.line), c.origin_kept ? 1U : 2U) << log.lines();
    }
}

} // namespace
} // namespace zenfold::categorizer::review_test
