// Review before filing, end to end through `zenfold-cli serve` with the server stopped (the keyword rules decide):
// decided files wait as proposals, survive a restart and a kill, and are filed or returned on the user's word.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "pipeline_support.hpp"
#include "serve_process.hpp"

namespace zenfold {
namespace {

using namespace std::chrono_literals;
using testing::names_in;
using testing::read_file;
using testing::ServeProcess;
using testing::wait_until;
using testing::write_file;
namespace fs = std::filesystem;

// This text is both a log line and the reason stored with each decision. These tests never start
// the llama server, so each decision by the keyword rules writes it once. Counting it in a host's
// log therefore tells how many files that host decided itself.
constexpr const char* kDecided = "Failed to get Llama client: Llama server is not running";

// Each test gets its own home, and the hosts it starts one after another share it, which is how
// the tests observe what outlives a process. A test drops files, waits on a log line because
// filing runs in the background, then compares three views: the host's answers, the folders on
// disk and the journal. A host has to be ended, by finish() or kill_now(), before the next one is
// started on the same home.
class PipelineReview : public ::testing::Test
{
protected:
    // Saves the settings before the watcher starts, so the first file is already handled under the
    // wanted review mode. With review off, files go straight into their category. The checks are
    // EXPECT because gtest's ASSERT macros need a function returning void. Every call saves the
    // configuration again, also on a home that an earlier host used.
    std::unique_ptr<ServeProcess> start_host(bool review = true)
    {
        auto host = std::make_unique<ServeProcess>(ZENFOLD_CLI_PATH, home_.home());
        auto config = testing::library_config(home_, {"Work", "Legal", "Taxes", "Other"});
        config.review_before_filing = review;
        auto saved = host->call("save_config", {{"config", config::to_json_text(config)}});
        EXPECT_TRUE(saved.contains("ok")) << saved.dump();
        EXPECT_TRUE(host->call("start_file_watcher").contains("ok"));
        return host;
    }

    fs::path drops() const { return home_.home() / "drops"; }

    // Writes the files outside the intake and has the host move them in with one call, so that the
    // drops folder becomes their recorded origin. It returns the host's answer without waiting for
    // any decision; callers wait for the log line that fits their mode. The same name can be
    // dropped again later, since the move has taken the first copy away.
    nlohmann::json drop(ServeProcess& host, const std::map<std::string, std::string>& files)
    {
        std::vector<std::string> sources;
        for (const auto& [name, content] : files) {
            write_file(drops() / name, content);
            sources.push_back((drops() / name).string());
        }
        return host.call("move_files", {{"sources", sources}, {"destinationDir", home_.intake().string()}});
    }

    // Every regular file of the category folders, by content.
    std::multimap<std::string, fs::path> filed_contents() const
    {
        // Keyed by content and not by name, so a file filed twice, even under a changed name,
        // shows up as two entries.
        std::multimap<std::string, fs::path> found;
        for (const char* category : {"Work", "Legal", "Taxes", "Other"}) {
            for (const auto& name : names_in(home_.library() / category)) {
                // With a start position of 0, rfind can match only at the beginning of the name,
                // which makes this a prefix test. Such part files are not counted as filed.
                if (name.rfind(".zenfold-part-", 0) != 0) {
                    found.emplace(read_file(home_.library() / category / name), home_.library() / category / name);
                }
            }
        }
        return found;
    }

    // The proposals by name.
    std::map<std::string, nlohmann::json> proposals(ServeProcess& host)
    {
        auto listed = host.call("list_proposals");
        EXPECT_TRUE(listed.contains("ok")) << listed.dump();
        // Proposals sharing a name would collapse into one entry, so the size of this map is a
        // true count only while the dropped names are distinct, as they are in these tests.
        std::map<std::string, nlohmann::json> by_name;
        for (const auto& proposal : listed["ok"]) {
            by_name[proposal["name"].get<std::string>()] = proposal;
        }
        return by_name;
    }

    // Proposals are kept below the intake, in `.review`, so that folder does not count as work
    // left over, and neither do part files. The result can thus be true while a file is still on
    // its way to becoming a proposal.
    bool intake_empty() const
    {
        for (const auto& name : names_in(home_.intake())) {
            if (name != ".review" && name.rfind(".zenfold-part-", 0) != 0) {
                return false;
            }
        }
        return true;
    }

    // Hosts are locals of the test bodies, so they are destroyed before this home is.
    testing::TempHome home_;
};

// Names and contents are all different, so either one identifies a file in the checks.
const std::map<std::string, std::string> kSix = {{"Contract_2024.pdf", "contract"}, {"Invoice-March.xlsx", "invoice"},
                                                 {"Globex_notes.txt", "globex"},    {"holiday.jpg", "holiday"},
                                                 {"tax-return.pdf", "tax"},         {"letter.txt", "letter"}};

// Follows six files through every outcome: two accepted with a correction, one returned, three
// accepted as proposed. That leaves five files in the library and five journal records.
TEST_F(PipelineReview, NothingMovesIntoACategoryUntilAcceptedAndEveryChoiceIsRemembered)
{
    auto host = start_host();
    ASSERT_TRUE(drop(*host, kSix).contains("ok"));
    ASSERT_TRUE(host->wait_for_log("Kept for review", 6)) << host->log();
    EXPECT_TRUE(filed_contents().empty());
    EXPECT_TRUE(intake_empty());

    auto listed = host->call("list_proposals")["ok"];
    ASSERT_EQ(listed.size(), 6U) << listed.dump();
    // Compares neighbours and allows equal times, since several files can be kept at nearly the
    // same moment.
    for (std::size_t i = 1; i < listed.size(); ++i) {
        EXPECT_LE(listed[i - 1]["since"].get<double>(), listed[i]["since"].get<double>()); // oldest first
    }
    // The number of fields in a proposal object; adding or removing a field means changing this
    // number.
    EXPECT_EQ(listed[0].size(), 10U) << listed[0].dump();
    auto by_name = proposals(*host);
    EXPECT_EQ(by_name["Contract_2024.pdf"]["category"], "Legal");
    EXPECT_EQ(by_name["Contract_2024.pdf"]["decided_by"], "rules");
    EXPECT_EQ(by_name["Contract_2024.pdf"]["reason"], kDecided);
    // Events with smaller counts may come first, so it is enough that one of them reports all six.
    bool counted = false;
    for (const auto& event : host->events()) {
        counted = counted || (event["event"] == "proposals-changed" && event["payload"]["count"] == 6);
    }
    EXPECT_TRUE(counted);

    // Two into another category: corrections, as "Move to..." makes them.
    const std::string contract = by_name["Contract_2024.pdf"]["id"];
    const std::string globex = by_name["Globex_notes.txt"]["id"];
    // The unknown id does not fail the call: the answer is still "ok", with the outcome listed per
    // id under "filed" and "refused".
    auto accepted = host->call("accept_proposals", {{"ids", {contract, globex, "no-such-id"}}, {"category", "Taxes"}});
    ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
    EXPECT_EQ(accepted["ok"]["filed"].size(), 2U);
    ASSERT_EQ(accepted["ok"]["refused"].size(), 1U);
    EXPECT_EQ(accepted["ok"]["refused"][0]["reason"],
              "No file to review has the id no-such-id (already filed, returned or gone)");
    EXPECT_EQ(read_file(home_.library() / "Taxes" / "Contract_2024.pdf"), "contract");
    // Handled already: refused in words naming nothing else, the others of the call go through.
    auto again = host->call("accept_proposals", {{"ids", {contract}}});
    EXPECT_EQ(again["ok"]["refused"].size(), 1U) << again.dump();
    // A category that is not configured is refused, naming the file.
    const std::string letter = by_name["letter.txt"]["id"];
    auto travel = host->call("accept_proposals", {{"ids", {letter}}, {"category", "Travel"}});
    EXPECT_EQ(travel["ok"]["refused"][0]["reason"],
              "Cannot file \"letter.txt\": \"Travel\" is not one of your categories");

    // One returned where it was dropped from.
    const std::string holiday = by_name["holiday.jpg"]["id"];
    auto returned = host->call("return_proposals", {{"ids", {holiday}}});
    ASSERT_EQ(returned["ok"]["returned"].size(), 1U) << returned.dump();
    EXPECT_EQ(read_file(drops() / "holiday.jpg"), "holiday");

    // The rest with "all".
    auto all = host->call("accept_all_proposals");
    // Six less the two corrected and the one returned. The letter is among these three, because
    // its refusal above left it a proposal.
    ASSERT_EQ(all["ok"]["filed"].size(), 3U) << all.dump();
    EXPECT_TRUE(host->call("list_proposals")["ok"].empty());
    EXPECT_EQ(filed_contents().size(), 5U);
    // No category was given to the call, so the letter must be in the one its proposal named.
    EXPECT_EQ(read_file(home_.library() / by_name["letter.txt"]["category"].get<std::string>() / "letter.txt"),
              "letter");

    // The journal: one record per filed file, as decided, the corrections marked; the rules learnt the word.
    auto filings = host->call("list_filings", {{"limit", 10}, {"offset", 0}})["ok"];
    ASSERT_EQ(filings.size(), 5U) << filings.dump();
    std::map<std::string, nlohmann::json> records;
    for (const auto& record : filings) {
        records[fs::path(record["path"].get<std::string>()).filename().string()] = record;
        // A correction changes the category but not who decided: the two files moved to Taxes
        // still carry the rules' decision and reason.
        EXPECT_EQ(record["decided_by"], "rules");
        EXPECT_EQ(record["reason"], kDecided);
    }
    EXPECT_EQ(records["Contract_2024.pdf"]["corrected_from"], "Legal");
    EXPECT_EQ(records["Contract_2024.pdf"]["origin"], (drops() / "Contract_2024.pdf").string());
    EXPECT_EQ(records["letter.txt"]["corrected_from"], nullptr);
    auto rules = host->call("list_rules")["ok"];
    // The search in the dumped text works because nlohmann::json writes object keys in sorted
    // order and without spaces. The word comes from Globex_notes.txt, in lower case.
    EXPECT_NE(rules.dump().find(R"({"category":"Taxes","word":"globex"})"), std::string::npos) << rules.dump();
    // And an accepted file is undone as any other.
    auto undone = host->call("undo_filing", {{"id", records["letter.txt"]["id"]}});
    ASSERT_TRUE(undone.contains("ok")) << undone.dump();
    EXPECT_EQ(read_file(drops() / "letter.txt"), "letter");
    EXPECT_EQ(host->finish(), 0);
}

// The first host is killed, not finished, so whatever the second one lists must already have been
// on disk.
TEST_F(PipelineReview, ProposalsSurviveARestartWithoutBeingDecidedAgain)
{
    {
        auto host = start_host();
        ASSERT_TRUE(drop(*host, kSix).contains("ok"));
        ASSERT_TRUE(host->wait_for_log("Kept for review", 6)) << host->log();
        EXPECT_EQ(testing::count_of(host->log(), kDecided), 6U);
        host->kill_now();
    }
    auto host = start_host();
    // Asked without waiting for a log line: the kept proposals have to be listed as soon as the
    // host answers.
    auto by_name = proposals(*host);
    EXPECT_EQ(by_name.size(), 6U);
    EXPECT_EQ(by_name["tax-return.pdf"]["category"], "Taxes");
    // Nothing was decided again.
    EXPECT_EQ(testing::count_of(host->log(), kDecided), 0U) << host->log();

    // A file taken out of the review place by hand is dropped from the list, with one line.
    const std::string id = by_name["letter.txt"]["id"];
    // A proposal's file lies at `.review/<id>/document/<name>`; only the file goes, its folders
    // stay.
    fs::remove(home_.intake() / ".review" / id / "document" / "letter.txt");
    EXPECT_EQ(proposals(*host).size(), 5U);
    // The second listing shows that the line about the missing file is not logged again each time.
    EXPECT_EQ(proposals(*host).size(), 5U);
    EXPECT_EQ(testing::count_of(host->log(), "A file to review is no longer in the review place"), 1U);
    EXPECT_EQ(host->finish(), 0);
}

// SIGKILL while files become proposals and while they are accepted: after the next start every file is a
// proposal or filed, once, and nothing is lost.
TEST_F(PipelineReview, AKillWhileProposingOrAcceptingLeavesEachFileAProposalOrFiledOnce)
{
    std::map<std::string, std::string> files;
    for (int i = 0; i < 40; ++i) {
        // The number comes first so that eight characters tell the files apart: "file 1xx", "file
        // 10x", "file 17x". The padding makes a cut-off copy differ from the whole content.
        files["doc" + std::to_string(i) + ".txt"] = "file " + std::to_string(i) + std::string(4096, 'x');
    }
    {
        auto host = start_host();
        ASSERT_TRUE(drop(*host, files).contains("ok"));
        // Waiting for 5 of the 40 puts the kill in the middle of the run, with files both kept and
        // still to do.
        ASSERT_TRUE(host->wait_for_log("Kept for review", 5)) << host->log();
        host->kill_now();
    }
    {
        auto host = start_host();
        ASSERT_TRUE(wait_until([&] { return intake_empty(); }, 60s)) << host->log();
        // An empty intake is not enough, as files on their way into the review place are not seen
        // by that check.
        ASSERT_TRUE(wait_until([&] { return proposals(*host).size() + filed_contents().size() >= 40; }, 30s));
        // The answer is not waited for, so the kill below can strike while files are still being
        // accepted.
        host->post("accept_all_proposals");
        ASSERT_TRUE(host->wait_for_log("Moved file to category", 3)) << host->log();
        host->kill_now();
    }
    auto host = start_host();
    ASSERT_TRUE(wait_until([&] { return intake_empty(); }, 60s)) << host->log();
    const auto listed = proposals(*host);
    const auto filed = filed_contents();
    // Multisets, so that a file which is both a proposal and filed counts twice instead of being
    // merged.
    std::multiset<std::string> seen;
    std::multimap<std::string, std::string> where;
    for (const auto& [name, proposal] : listed) {
        const auto path = home_.intake() / ".review" / proposal["id"].get<std::string>() / "document" / name;
        // Reads the bytes from the review place, since a listed proposal whose file is missing or
        // cut short would be a loss too.
        seen.insert(read_file(path));
        where.emplace(read_file(path).substr(0, 8), path.string());
    }
    for (const auto& [content, path] : filed) {
        seen.insert(content);
        where.emplace(content.substr(0, 8), path.string());
    }
    // Repeats the check for doubles by the first eight characters, only to name the paths when it
    // fails.
    for (const auto& [start, path] : where) {
        EXPECT_EQ(where.count(start), 1U) << start << " at " << path;
    }
    for (const auto& [name, content] : files) {
        // A count of 0 means lost or damaged, 2 means present twice.
        EXPECT_EQ(seen.count(content), 1U) << name;
    }
    // Together with the check above, this rules out extra files such as partial copies, whose
    // content matches none of the originals.
    EXPECT_EQ(seen.size(), files.size());
    // The rest is filed by "all", and the journal has one record per file.
    ASSERT_TRUE(host->call("accept_all_proposals").contains("ok"));
    // Checked right after the answer, so the call must have filed everything before it returns.
    EXPECT_EQ(filed_contents().size(), files.size());
    EXPECT_EQ(host->finish(), 0);
}

// Runs with review off: the second copy is filed under a numbered name, not refused or merged, and
// only its record points to the other file.
TEST_F(PipelineReview, AFileTheLibraryAlreadyHoldsIsFiledAsTodayAndCanGoToTheTrash)
{
    {
        auto host = start_host(false);
        ASSERT_TRUE(drop(*host, {{"invoice.pdf", "the same bytes"}}).contains("ok"));
        ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file", 1)) << host->log();
        ASSERT_TRUE(drop(*host, {{"invoice.pdf", "the same bytes"}}).contains("ok"));
        ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file", 2)) << host->log();
        // The newest record comes first, so index 0 is the second copy.
        auto filings = host->call("list_filings", {{"limit", 2}, {"offset", 0}})["ok"];
        ASSERT_EQ(filings.size(), 2U);
        // Filed as today, side by side, and the newer record names the older file.
        EXPECT_EQ(filings[0]["path"], (home_.library() / "Taxes" / "invoice (1).pdf").string());
        EXPECT_EQ(filings[0]["duplicate_of"], (home_.library() / "Taxes" / "invoice.pdf").string());
        EXPECT_EQ(filings[1]["duplicate_of"], nullptr);

        // "Move to Trash": into the desktop's trash, recorded; nothing deleted outright.
        const auto trashed = host->call("trash_filing", {{"id", filings[0]["id"]}});
        ASSERT_TRUE(trashed.contains("ok")) << trashed.dump();
        EXPECT_EQ(trashed["ok"]["trashed"], true);
        EXPECT_FALSE(fs::exists(home_.library() / "Taxes" / "invoice (1).pdf"));
        EXPECT_EQ(read_file(home_.home() / "data" / "Trash" / "files" / "invoice (1).pdf"), "the same bytes");
        // The record stays in the journal, marked as trashed, and that mark is what the next two
        // calls are refused for.
        EXPECT_EQ(host->call("list_filings", {{"limit", 1}, {"offset", 0}})["ok"][0]["trashed"], true);
        EXPECT_EQ(host->call("trash_filing", {{"id", filings[0]["id"]}})["error"],
                  "Cannot move to the Trash: the file is already in the Trash");
        EXPECT_EQ(host->call("undo_filing", {{"id", filings[0]["id"]}})["error"],
                  "Cannot undo: the file was moved to the Trash");
        EXPECT_EQ(host->finish(), 0);
    }
}

// The library is filled by a first host with review off; a second host on the same home must then
// recognise the bytes, so the match cannot rest on the memory of one process.
TEST_F(PipelineReview, AProposalOfBytesTheLibraryHoldsNamesTheFiledFile)
{
    {
        auto host = start_host(false);
        ASSERT_TRUE(drop(*host, {{"invoice.pdf", "the same bytes"}}).contains("ok"));
        ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file", 1)) << host->log();
        EXPECT_EQ(host->finish(), 0);
    }
    auto host = start_host(true);
    ASSERT_TRUE(drop(*host, {{"invoice.pdf", "the same bytes"}, {"other.pdf", "other bytes...."}}).contains("ok"));
    ASSERT_TRUE(host->wait_for_log("Kept for review", 2)) << host->log();
    auto by_name = proposals(*host);
    EXPECT_EQ(by_name["invoice.pdf"]["duplicate_of"], (home_.library() / "Taxes" / "invoice.pdf").string());
    // The second file shows that the field stays null for content the library does not hold.
    EXPECT_EQ(by_name["other.pdf"]["duplicate_of"], nullptr);
    EXPECT_EQ(host->finish(), 0);
}

} // namespace
} // namespace zenfold
