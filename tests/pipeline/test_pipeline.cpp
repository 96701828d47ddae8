// End to end through `zenfold-cli serve`: files dropped into the intake folder with `move_files` arrive in their
// category folders.

#include <chrono>
#include <map>
#include <string>
#include <thread>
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

// Drives a real host process over a temporary home: a test starts the host, which saves a
// configuration and then starts the watcher, and drops files into the intake folder. The reply to
// a drop doesn't tell that the files are filed, so the tests wait on the host's log, or on the
// folders themselves, before they compare names and contents. The home belongs to the fixture, so
// a second host started in the same test finds what the first one left behind.
class Pipeline : public ::testing::Test
{
protected:
    // The configuration is saved before the watcher starts, so the watcher begins with this test's
    // library and categories. The checks are EXPECT because gtest's ASSERT can't be used in a
    // function that returns a value; a failed start is recorded and the test still goes on with
    // the host.
    std::unique_ptr<ServeProcess> start_host(const std::vector<std::string>& categories,
                                             const std::map<std::string, std::string>& environment = {})
    {
        auto host = std::make_unique<ServeProcess>(ZENFOLD_CLI_PATH, home_.home(), environment);
        auto saved =
            host->call("save_config", {{"config", config::to_json_text(testing::library_config(home_, categories))}});
        EXPECT_TRUE(saved.contains("ok")) << saved.dump();
        auto started = host->call("start_file_watcher");
        // The id is copied from the reply itself, so this compares everything else: the reply must
        // hold a null "ok" and no further member such as "error".
        EXPECT_EQ(started, (nlohmann::json{{"id", started["id"]}, {"ok", nullptr}}));
        return host;
    }

    // Waits for the host's reply and hands it back unjudged, so each test decides what it must
    // contain. It needs a host whose output is being read, as call() has no time limit.
    nlohmann::json drop(ServeProcess& host, const std::vector<std::filesystem::path>& files)
    {
        std::vector<std::string> sources;
        for (const auto& file : files) {
            sources.push_back(file.string());
        }
        return host.call("move_files", {{"sources", sources}, {"destinationDir", home_.intake().string()}});
    }

    // Every regular file under the library's category folders (not the intake folder), by content.
    std::multimap<std::string, std::filesystem::path> filed_contents() const
    {
        // A multimap, so two files with equal content stay two entries and a duplicate is not
        // mistaken for a loss.
        std::multimap<std::string, std::filesystem::path> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.library())) {
            const auto& path = entry.path();
            // Leaves out files directly in the intake folder and those whose name begins with the
            // part-file prefix; rfind with position 0 matches only at the start of the name.
            if (entry.is_regular_file() && path.parent_path() != home_.intake() &&
                path.filename().string().rfind(".zenfold-part-", 0) != 0) {
                found.emplace(read_file(path), path);
            }
        }
        return found;
    }

    // Hosts are locals of the test bodies, so they are ended before this home is destroyed.
    testing::TempHome home_;
};

TEST_F(Pipeline, WithTheServerStoppedTheKeywordRulesFileEveryDroppedFile)
{
    auto host = start_host({"Work", "Legal", "Taxes", "Other"});
    const auto drops = home_.home() / "drops";
    write_file(drops / "Contract_2024.pdf", "%PDF-1.4 not really a pdf");
    write_file(drops / "Invoice-March.xlsx", "not really a workbook");
    write_file(drops / "mother.txt", "a letter");
    write_file(drops / "holiday.jpg", "jpeg bytes");
    write_file(drops / "second" / "holiday.jpg", "other jpeg bytes");

    auto moved = drop(*host, {drops / "Contract_2024.pdf", drops / "Invoice-March.xlsx", drops / "mother.txt",
                              drops / "holiday.jpg", drops / "second" / "holiday.jpg"});
    ASSERT_TRUE(moved.contains("ok")) << moved.dump();

    // Filing goes on after the reply to the drop, so the folders are compared only once the log
    // holds five success lines, one for each dropped file.
    ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file", 5)) << host->log();
    EXPECT_TRUE(names_in(home_.intake()).empty());
    EXPECT_EQ(read_file(home_.library() / "Legal" / "Contract_2024.pdf"), "%PDF-1.4 not really a pdf");
    EXPECT_EQ(read_file(home_.library() / "Taxes" / "Invoice-March.xlsx"), "not really a workbook");
    EXPECT_EQ(read_file(home_.library() / "Other" / "mother.txt"), "a letter");
    // Both files named holiday.jpg must survive, the later one under a numbered name. The list is
    // sorted by character, and a space comes before a dot, so "holiday (1).jpg" stands first.
    EXPECT_EQ(names_in(home_.library() / "Work"), (std::vector<std::string>{"holiday (1).jpg", "holiday.jpg"}));
    EXPECT_EQ(testing::count_of(host->log(), "Failed to get Llama client: Llama server is not running"), 5U);
    // This is the raw status from waitpid, so 0 means a normal exit with code 0; an end by a
    // signal would give another value.
    EXPECT_EQ(host->finish(), 0);
}

// "Move to..." through the host: the file moves, the rules learn its name's word and file the next such file with
// the server stopped, and the Rules page can forget it again. Refusals come back as words.
TEST_F(Pipeline, MoveToTeachesTheRulesAndARemovedRuleIsForgotten)
{
    auto host = start_host({"Legal", "Work", "Other"});
    const auto drops = home_.home() / "drops";
    write_file(drops / "Globex_agreement.pdf", "first");
    ASSERT_TRUE(drop(*host, {drops / "Globex_agreement.pdf"}).contains("ok"));
    ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file", 1)) << host->log();
    const auto filed = host->call("list_filings", {{"limit", "1"}, {"offset", "0"}});
    const std::string id = filed["ok"][0]["id"];

    // A refused move must leave the filing as it was: the next call uses the same id and still
    // reports "Legal" as the category it was corrected from.
    EXPECT_EQ(host->call("refile", {{"id", id}, {"category", "Travel"}})["error"],
              "Cannot move: \"Travel\" is not one of your categories");
    const auto moved = host->call("refile", {{"id", id}, {"category", "Work"}});
    ASSERT_TRUE(moved.contains("ok")) << moved.dump();
    EXPECT_EQ(moved["ok"]["corrected_from"], "Legal");
    EXPECT_EQ(read_file(home_.library() / "Work" / "Globex_agreement.pdf"), "first");
    // Only "globex" is learned, in lower case; the other word of the name, "agreement", makes no
    // rule.
    EXPECT_EQ(host->call("list_rules")["ok"], nlohmann::json::parse(R"([{"word":"globex","category":"Work"}])"));

    // The name holds both the learned word and "contract", which leads to Legal without a rule, so
    // arriving in Work shows that the learned rule wins.
    write_file(drops / "globex-contract.pdf", "second");
    ASSERT_TRUE(drop(*host, {drops / "globex-contract.pdf"}).contains("ok"));
    // The log is kept from the host's start, so the count is cumulative: 2 here and 3 for the next
    // drop.
    ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file", 2)) << host->log();
    EXPECT_EQ(read_file(home_.library() / "Work" / "globex-contract.pdf"), "second");

    EXPECT_EQ(host->call("remove_rule", {{"word", "globex"}})["ok"], nlohmann::json::array());
    EXPECT_EQ(host->call("remove_rule", {{"word", "globex"}})["error"], "No rule has the word \"globex\"");
    write_file(drops / "globex-contract-2.pdf", "third");
    ASSERT_TRUE(drop(*host, {drops / "globex-contract-2.pdf"}).contains("ok"));
    ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file", 3)) << host->log();
    EXPECT_EQ(read_file(home_.library() / "Legal" / "globex-contract-2.pdf"), "third");

    // A description on two lines is refused in words, and config.json keeps its text.
    auto config = testing::library_config(home_, {"Legal", "Work", "Other"});
    // Taken before the refused save and compared afterwards, so even a partial write of the bad
    // configuration would show.
    const std::string before = read_file(home_.app_data() / "config.json");
    config.category_hints = {{"Work", "my job\nand more"}};
    EXPECT_EQ(host->call("save_config", {{"config", config::to_json_text(config)}})["error"],
              "Invalid description of \"Work\": a description is one line, without line breaks");
    EXPECT_EQ(read_file(home_.app_data() / "config.json"), before);
    EXPECT_EQ(host->finish(), 0);
}

TEST_F(Pipeline, DocumentsThatBringDownTheReaderAreFiledByName)
{
    // The reader's test-only behaviours: these files make it abort and ask for more memory than its limit.
    auto host = start_host({"Work", "Legal", "Taxes", "Other"}, {{"ZENFOLD_READER_TEST_HOOKS", "1"}});
    const auto drops = home_.home() / "drops";
    // A document kind, as plain text is read without the reader.
    write_file(drops / "probe.pdf", "zenfold-reader-test:hooks");
    // Asks the reader directly, without filing anything, whether it honours the hooks. Without
    // them the files below would not bring it down and the test would prove nothing, so it is
    // skipped.
    const auto probe = host->call("process_file_command", {{"filePath", (drops / "probe.pdf").string()}});
    if (probe["ok"]["details"]["content"] != "test hooks on") {
        EXPECT_EQ(host->finish(), 0);
        GTEST_SKIP() << "the reader has no test-only behaviours in this build";
    }
    write_file(drops / "Contract_2024.pdf", "zenfold-reader-test:abort");
    write_file(drops / "Invoice-March.xlsx", "zenfold-reader-test:memory");
    write_file(drops / "mother.txt", "a letter");

    ASSERT_TRUE(
        drop(*host, {drops / "Contract_2024.pdf", drops / "Invoice-March.xlsx", drops / "mother.txt"}).contains("ok"));

    ASSERT_TRUE(
        wait_until([&] { return testing::count_of(host->log(), "Successfully processed and categorized") == 3; }, 10s))
        << host->log();
    EXPECT_TRUE(names_in(home_.intake()).empty());
    EXPECT_EQ(read_file(home_.library() / "Legal" / "Contract_2024.pdf"), "zenfold-reader-test:abort");
    EXPECT_EQ(read_file(home_.library() / "Taxes" / "Invoice-March.xlsx"), "zenfold-reader-test:memory");
    EXPECT_EQ(read_file(home_.library() / "Other" / "mother.txt"), "a letter");
    const std::string log = host->log();
    EXPECT_NE(log.find("Could not read the content of " + (home_.intake() / "Contract_2024.pdf").string() +
                       ": the reader crashed (SIGABRT); filing it by name"),
              std::string::npos)
        << log;
    // Matched only up to "the reader ", which leaves open how it ended when it ran out of memory;
    // the abort above must name its signal.
    EXPECT_NE(
        log.find("Could not read the content of " + (home_.intake() / "Invoice-March.xlsx").string() + ": the reader "),
        std::string::npos)
        << log;
    // Exactly two: the text file is read without the reader, so it must not add a third line.
    EXPECT_EQ(testing::count_of(log, "Could not read the content of "), 2U) << log;
    EXPECT_EQ(host->finish(), 0);
}

TEST_F(Pipeline, AFileWhoseCategoryFolderCannotBeMadeStaysInTheIntakeFolder)
{
    auto host = start_host({"Work", "Legal"});
    // A plain file holding the name "Legal" keeps a folder of that name from being made, so the
    // filing of contract.pdf has to fail.
    write_file(home_.library() / "Legal", "a file where the folder should be");
    const auto drops = home_.home() / "drops";
    write_file(drops / "contract.pdf", "contract");
    write_file(drops / "plain.txt", "plain");

    ASSERT_TRUE(drop(*host, {drops / "contract.pdf", drops / "plain.txt"}).contains("ok"));

    ASSERT_TRUE(host->wait_for_log("Error processing file in watcher: Failed to create category directory: "))
        << host->log();
    // The other file of the same drop must still be filed: one failure doesn't stop the batch.
    ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file"));
    EXPECT_EQ(names_in(home_.intake()), std::vector<std::string>{"contract.pdf"});
    EXPECT_EQ(read_file(home_.intake() / "contract.pdf"), "contract");
    EXPECT_EQ(read_file(home_.library() / "Work" / "plain.txt"), "plain");
}

TEST_F(Pipeline, AHostKilledDuringABatchLosesNothingAndTheNextStartFilesTheRest)
{
    // Three folders of files with the same names, dropped in three batches.
    std::map<std::string, int> expected;
    std::vector<std::vector<std::filesystem::path>> batches(3);
    for (int folder = 0; folder < 3; ++folder) {
        for (int i = 0; i < 60; ++i) {
            const auto path = home_.home() / "drops" / std::to_string(folder) / ("doc" + std::to_string(i) + ".txt");
            std::string content = "folder " + std::to_string(folder) + " file " + std::to_string(i) + "\n";
            // The first line makes each content unique, and 8 KiB of one letter follows (file 27
            // gets 'b', as 27 % 26 is 1), so a copy cut short matches no expected content.
            content += std::string(8 * 1024, static_cast<char>('a' + i % 26));
            write_file(path, content);
            batches[static_cast<std::size_t>(folder)].push_back(path);
            ++expected[content];
        }
    }

    {
        auto host = start_host({"Work"});
        for (const auto& batch : batches) {
            ASSERT_TRUE(drop(*host, batch).contains("ok"));
        }
        // Ten of the 180 files are enough to know that filing is under way; the kill then gives
        // the host no chance to run its exit handling.
        ASSERT_TRUE(host->wait_for_log("Moved file to category", 10));
        host->kill_now();
    }
    {
        auto host = start_host({"Work"});
        ASSERT_TRUE(wait_until(
            [&] {
                for (const auto& name : names_in(home_.intake())) {
                    // Part files don't count as waiting, so one left by the killed host can't hold
                    // up this loop.
                    if (name.rfind(".zenfold-part-", 0) != 0) {
                        return false;
                    }
                }
                return true;
            },
            60s))
            << host->log();
        ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file"));
        EXPECT_EQ(host->finish(), 0);
    }

    // Every file is in a category folder with its content intact; a second copy is acceptable, a loss is not.
    const auto filed = filed_contents();
    for (const auto& [content, count] : expected) {
        EXPECT_GE(filed.count(content), 1U) << content.substr(0, content.find('\n'));
    }
    // The reverse check: a filed content that was never written means a truncated or mixed copy.
    for (const auto& [content, path] : filed) {
        EXPECT_TRUE(expected.count(content)) << "damaged: " << path;
    }
}

// A client that stops reading the host's output slows nothing: the files of a drop are filed while the pipe is full,
// and once the client reads again every answer is there, with the events of the batch.
TEST_F(Pipeline, AClientThatStopsReadingStallsNoFiling)
{
    constexpr int kFiles = 200;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < kFiles; ++i) {
        files.push_back(home_.home() / "drops" / ("note-" + std::to_string(i) + ".txt"));
        write_file(files.back(), "note " + std::to_string(i));
    }
    auto host = start_host({"Work"});
    host->stop_reading();
    std::vector<std::string> sources;
    for (const auto& file : files) {
        sources.push_back(file.string());
    }
    // Posted rather than sent with drop(), which would wait without limit for a reply that nobody
    // is reading.
    const int dropped = host->post("move_files", {{"sources", sources}, {"destinationDir", home_.intake().string()}});
    std::vector<int> listed;
    // Filing goes on as long as it makes progress; the limit is on a stall, not on the whole batch.
    std::size_t filed = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (filed < static_cast<std::size_t>(kFiles)) {
        // Each round asks for one more reply, which adds to the unread output; the ids are kept to
        // collect the answers later.
        listed.push_back(host->post("list_in_progress"));
        std::this_thread::sleep_for(200ms);
        const std::size_t now = names_in(home_.library() / "Work").size();
        if (now > filed) {
            filed = now;
            last_progress = std::chrono::steady_clock::now();
        }
        ASSERT_LT(std::chrono::steady_clock::now() - last_progress, 60s)
            << filed << " of " << kFiles << " filed while nobody read the output";
    }

    // Must come before answer(), which waits for the reading thread to take the reply from the
    // pipe.
    host->resume_reading();
    EXPECT_TRUE(host->answer(dropped).contains("ok"));
    for (const int id : listed) {
        EXPECT_TRUE(host->answer(id).contains("ok")) << id;
    }
    // The replies may all be in before the last events, so the events are counted only after the
    // batch is reported done.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& event : host->events()) {
                if (event["event"] == "batch-done") {
                    return true;
                }
            }
            return false;
        },
        60s));
    std::size_t left = 0;
    for (const auto& event : host->events()) {
        left += event["event"] == "file-left" ? 1 : 0;
    }
    EXPECT_EQ(left, static_cast<std::size_t>(kFiles));
    EXPECT_EQ(host->finish(), 0);
}

} // namespace
} // namespace zenfold
