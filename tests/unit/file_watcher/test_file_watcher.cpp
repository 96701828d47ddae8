#include "file_watcher/file_watcher.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "categorizer/categorizer.hpp"
#include "categorizer/in_progress.hpp"
#include "fs_utils/fs_utils.hpp"
#include "pipeline_support.hpp"

namespace zenfold::file_watcher {
namespace {

using namespace std::chrono_literals;
using testing::names_in;
using testing::read_file;
using testing::wait_until;
using testing::write_file;

TEST(FileQueue, HandsPathsOverInOrderAtOnceAndWakesOnRequest)
{
    FileQueue queue;
    queue.push_all({"a", "b"});
    queue.push("c");
    EXPECT_EQ(queue.take(0ms), std::filesystem::path("a"));
    EXPECT_EQ(queue.take(0ms), std::filesystem::path("b"));
    EXPECT_EQ(queue.take(0ms), std::filesystem::path("c"));
    EXPECT_EQ(queue.take(0ms), std::nullopt);

    // A waiting taker gets a path as soon as it is pushed, not at the end of its timeout.
    const auto start = std::chrono::steady_clock::now();
    std::thread pusher([&] {
        std::this_thread::sleep_for(20ms);
        queue.push("d");
    });
    EXPECT_EQ(queue.take(5s), std::filesystem::path("d"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    pusher.join();

    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        queue.wake();
    });
    EXPECT_EQ(queue.take(5s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    waker.join();
}

class Watcher : public ::testing::Test
{
protected:
    Watcher() : app_(AppHandle::create({})) {}

    ~Watcher() override
    {
        auto states = watcher_states(app_);
        stop_file_watcher(app_);
        // Both threads of every pair let go of their state once they have ended.
        EXPECT_TRUE(wait_until([&] {
            for (const auto& state : states) {
                if (!state.expired()) {
                    return false;
                }
            }
            return true;
        }));
        app_.join_runtime();
    }

    void configure(std::vector<std::string> categories)
    {
        testing::store_config(app_, testing::library_config(home_, std::move(categories)));
    }

    std::filesystem::path work(const std::string& name) const { return home_.library() / "Work" / name; }

    bool filed(const std::string& name) const
    {
        return wait_until([&] { return std::filesystem::exists(work(name)); });
    }

    testing::TempHome home_;
    testing::LogCapture log_;
    AppHandle app_;
};

TEST_F(Watcher, StartRefusesALibraryFolderThatIsNotSet)
{
    testing::store_config(app_, config::Config{});
    auto started = start_file_watcher(app_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Main directory not set in config");
    EXPECT_FALSE(std::filesystem::exists(home_.library()));
    EXPECT_TRUE(watcher_states(app_).empty());
}

TEST_F(Watcher, StartUpScanQueuesTheFilesAlreadyThereAndNothingElse)
{
    configure({"Work"});
    for (const char* name : {"a.txt", "b.txt", "c.txt", ".hidden"}) {
        write_file(home_.intake() / name, name);
    }
    write_file(home_.intake() / "sub" / "inner.txt", "inner");
    write_file(home_.intake() / ".zenfold-part-123-a.txt", "partial");

    ASSERT_TRUE(start_file_watcher(app_));

    for (const char* name : {"a.txt", "b.txt", "c.txt", ".hidden"}) {
        ASSERT_TRUE(filed(name)) << name;
        EXPECT_EQ(read_file(work(name)), name);
    }
    ASSERT_TRUE(log_.wait_for("Successfully processed and categorized file", 4));
    EXPECT_EQ(log_.count("Processing file: "), 4U);
    // The leftover of an interrupted move into the intake folder is removed, never filed.
    EXPECT_EQ(names_in(home_.intake()), (std::vector<std::string>{"sub"}));
    EXPECT_EQ(read_file(home_.intake() / "sub" / "inner.txt"), "inner");
}

// Leftovers of moves that a crash interrupted are removed at start-up wherever moves write them: the category
// folders and the library folder too, not only the intake folder. Nothing without the reserved prefix is touched.
TEST_F(Watcher, StartUpRemovesLeftoverPartialCopiesFromEveryFolderMovesWriteTo)
{
    configure({"Work", "Tax Ü", "..", "Unmade"});
    const std::vector<std::filesystem::path> folders = {home_.library() / "Work", home_.library() / "Tax Ü",
                                                        home_.library()};
    for (const auto& folder : folders) {
        write_file(folder / ".zenfold-part-crashed1", "half a copy");
        write_file(folder / "kept.pdf", "a document");
        write_file(folder / ".zenfold-partial-not-ours", "a user's file");
    }
    write_file(home_.library() / "Work" / "sub" / ".zenfold-part-deeper", "not a folder moves write to");
    write_file(home_.home() / ".zenfold-part-outside", "outside the library");

    // The sweep runs on the watcher's thread, not the caller's.
    ASSERT_TRUE(start_file_watcher(app_));

    for (const auto& folder : folders) {
        EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(folder / ".zenfold-part-crashed1"); })) << folder;
        EXPECT_EQ(read_file(folder / "kept.pdf"), "a document") << folder;
        EXPECT_TRUE(std::filesystem::exists(folder / ".zenfold-partial-not-ours")) << folder;
    }
    EXPECT_TRUE(std::filesystem::exists(home_.library() / "Work" / "sub" / ".zenfold-part-deeper"));
    EXPECT_TRUE(std::filesystem::exists(home_.home() / ".zenfold-part-outside"));
}

TEST_F(Watcher, StartCreatesAMissingIntakeFolder)
{
    configure({"Work"});
    ASSERT_TRUE(start_file_watcher(app_));
    EXPECT_TRUE(std::filesystem::is_directory(home_.intake()));
    EXPECT_EQ(watcher_states(app_).size(), 1U);
}

TEST_F(Watcher, FilesArrivingCompleteAreFiledAndSubFoldersAreNeverLookedAt)
{
    configure({"Work", "Legal"});
    ASSERT_TRUE(start_file_watcher(app_));

    // Written in place (closed after writing), renamed in, and a folder with a file inside.
    write_file(home_.intake() / "written.txt", "written");
    write_file(home_.home() / "outside.pdf", "%PDF contract");
    std::filesystem::rename(home_.home() / "outside.pdf", home_.intake() / "contract.pdf");
    write_file(home_.intake() / "folder" / "inner.txt", "inner");

    ASSERT_TRUE(filed("written.txt")) << log_.lines() << log_.errors();
    EXPECT_EQ(read_file(work("written.txt")), "written");
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(home_.library() / "Legal" / "contract.pdf"); }));
    ASSERT_TRUE(log_.wait_for("Successfully processed and categorized file", 2));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log_.count("Processing file: "), 2U);
    EXPECT_EQ(read_file(home_.intake() / "folder" / "inner.txt"), "inner");
}

TEST_F(Watcher, AFileIsNotMovedWhileItsWriterStillHasItOpen)
{
    configure({"Work"});
    ASSERT_TRUE(start_file_watcher(app_));

    const std::string first(64 * 1024, 'a');
    const std::string second(64 * 1024, 'b');
    {
        std::ofstream writer(home_.intake() / "slow.txt", std::ios::binary);
        writer << first << std::flush;
        // Longer than the settle time of a file that appeared by a creation alone.
        std::this_thread::sleep_for(kCreateSettleTime + 700ms);
        EXPECT_EQ(log_.count("Processing file: "), 0U);
        EXPECT_FALSE(std::filesystem::exists(work("slow.txt")));
        writer << second;
    }
    ASSERT_TRUE(filed("slow.txt"));
    ASSERT_TRUE(log_.wait_for("Successfully processed and categorized file"));
    EXPECT_EQ(read_file(work("slow.txt")), first + second);
}

// A large drop holds only a few files in flight; the rest wait as paths. Files whose writers still have them
// open keep their tasks waiting, so the number of tasks started shows the bound.
TEST_F(Watcher, OnlyAFewFilesAreInFlightAtOnceAndTheRestWaitAsPaths)
{
    configure({"Work"});
    constexpr std::size_t kFiles = kMaxFilesInFlight + 4;
    std::vector<int> writers;
    for (std::size_t i = 0; i < kFiles; ++i) {
        const auto path = home_.intake() / ("held-" + std::to_string(i) + ".txt");
        write_file(path, "held " + std::to_string(i));
        writers.push_back(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_GE(writers.back(), 0);
    }
    ASSERT_TRUE(start_file_watcher(app_));

    ASSERT_TRUE(log_.wait_for("Processing file: ", kMaxFilesInFlight));
    std::this_thread::sleep_for(kQueuePollInterval * 2);
    EXPECT_EQ(log_.count("Processing file: "), kMaxFilesInFlight) << log_.lines();

    for (int writer : writers) {
        ::close(writer);
    }
    for (std::size_t i = 0; i < kFiles; ++i) {
        EXPECT_TRUE(filed("held-" + std::to_string(i) + ".txt")) << i;
    }
}

TEST_F(Watcher, AHardLinkThatAppearsByACreationAloneIsFiledOnceSettled)
{
    configure({"Work"});
    write_file(home_.home() / "original.txt", "linked");
    ASSERT_TRUE(start_file_watcher(app_));

    std::filesystem::create_hard_link(home_.home() / "original.txt", home_.intake() / "link.txt");

    std::this_thread::sleep_for(kCreateSettleTime / 2);
    EXPECT_FALSE(std::filesystem::exists(work("link.txt")));
    ASSERT_TRUE(filed("link.txt")) << log_.lines() << log_.errors();
    EXPECT_EQ(read_file(work("link.txt")), "linked");
}

// A file dropped under the name of one whose filing has not yet ended is another file: the first one's end takes
// neither its row nor ends the batch, and its own task files it.
TEST_F(Watcher, TheEndOfAFilingLeavesANewFileOfTheSameNameListed)
{
    configure({"Work"});
    std::mutex mutex;
    std::vector<std::string> batches_done;
    app_.listen([&](const std::string& name, const nlohmann::json& payload) {
        if (name == "batch-done") {
            std::lock_guard lock(mutex);
            batches_done.push_back(payload.dump());
        }
    });
    const auto path = home_.intake() / "a.txt";
    write_file(path, "first");
    categorizer::note_queued(app_, path);
    auto tracker = app_.state<categorizer::InProgress>();
    const categorizer::RulesClaim claim = tracker->order_rules("a.txt");
    ASSERT_EQ(claim.order, categorizer::RulesOrder::Claimed);
    // The claimed filing has moved the first file; a second "a.txt" arrives before that filing ends.
    std::filesystem::create_directories(home_.library() / "Work");
    std::filesystem::rename(path, work("a.txt"));
    write_file(path, "second");
    categorizer::note_queued(app_, path);
    tracker->left(claim.key, categorizer::Outcome::Rules);

    const auto listed = categorizer::list_in_progress(app_);
    ASSERT_EQ(listed.size(), 1U) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "a.txt");
    EXPECT_EQ(listed[0]["stage"], "waiting");
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(batches_done.empty()) << batches_done.front();
    }

    boost::asio::co_spawn(app_.runtime(), process_and_categorize_file(app_, path), boost::asio::use_future).get();
    EXPECT_EQ(read_file(home_.library() / "Work" / "a (1).txt"), "second");
    EXPECT_TRUE(categorizer::list_in_progress(app_).empty());
    std::lock_guard lock(mutex);
    ASSERT_EQ(batches_done.size(), 1U);
    EXPECT_NE(batches_done[0].find("\"filed\":2"), std::string::npos) << batches_done[0];
}

TEST_F(Watcher, TwoPairsBothSeeANewFileAndItIsFiledOnce)
{
    configure({"Work"});
    ASSERT_TRUE(start_file_watcher(app_));
    ASSERT_TRUE(start_file_watcher(app_));
    EXPECT_EQ(watcher_states(app_).size(), 2U);

    write_file(home_.intake() / "once.txt", "once");

    ASSERT_TRUE(filed("once.txt"));
    std::this_thread::sleep_for(300ms);
    // The second pair queues the file too, unless the first pair has already moved it by the time it looks.
    EXPECT_EQ(log_.count("Processing file: "), 1 + log_.count("No longer in the intake folder: ")) << log_.lines();
    EXPECT_EQ(names_in(home_.library() / "Work"), std::vector<std::string>{"once.txt"});
    EXPECT_EQ(log_.count("Moved file to category: Work"), 1U);
}

TEST_F(Watcher, TasksForTheSamePathRunOneAfterAnotherAndFileItOnce)
{
    configure({"Work"});
    write_file(home_.intake() / "twice.txt", "twice");

    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(boost::asio::co_spawn(
            app_.runtime(), process_and_categorize_file(app_, home_.intake() / "twice.txt"), boost::asio::use_future));
    }
    for (auto& task : tasks) {
        task.get();
    }

    EXPECT_EQ(names_in(home_.library() / "Work"), std::vector<std::string>{"twice.txt"});
    EXPECT_EQ(log_.count("Moved file to category: Work"), 1U);
    EXPECT_EQ(log_.count("No longer in the intake folder: "), 2U) << log_.lines();
}

// A file that "File by rules now" claimed before its task came belongs to that filing: the tasks that come for it
// meanwhile leave it where it is, and its row and its place in the batch stay until that filing ends.
TEST_F(Watcher, TasksLeaveAFileClaimedByTheRulesToThatFiling)
{
    configure({"Work"});
    const auto path = home_.intake() / "claimed.txt";
    write_file(path, "claimed");
    categorizer::note_queued(app_, path);
    // Held just after the claim, before the rules' filing moves the file.
    auto tracker = app_.state<categorizer::InProgress>();
    const categorizer::RulesClaim claim = tracker->order_rules("claimed.txt");
    ASSERT_EQ(claim.order, categorizer::RulesOrder::Claimed);

    for (int i = 0; i < 2; ++i) {
        boost::asio::co_spawn(app_.runtime(), process_and_categorize_file(app_, path), boost::asio::use_future).get();
    }

    EXPECT_EQ(names_in(home_.intake()), std::vector<std::string>{"claimed.txt"});
    const auto listed = categorizer::list_in_progress(app_);
    ASSERT_EQ(listed.size(), 1U) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "claimed.txt");
    EXPECT_EQ(listed[0]["stage"], "filing");

    tracker->left(claim.key, categorizer::Outcome::Rules);
    EXPECT_EQ(categorizer::in_progress_batch(app_)["by_rules"], 1);
}

TEST_F(Watcher, FilesOfTheSameNameDroppedTogetherBothArrive)
{
    configure({"Work"});
    ASSERT_TRUE(start_file_watcher(app_));
    write_file(home_.home() / "one" / "same.txt", "one");
    write_file(home_.home() / "two" / "same.txt", "two");

    ASSERT_TRUE(fs_utils::move_files(*fs_utils::moves(app_), {(home_.home() / "one" / "same.txt").string()},
                                     home_.intake().string()));
    ASSERT_TRUE(fs_utils::move_files(*fs_utils::moves(app_), {(home_.home() / "two" / "same.txt").string()},
                                     home_.intake().string()));

    // Wait for the final names: while the second is being published, the folder also holds its temporary file.
    const std::vector<std::string> both{"same (1).txt", "same.txt"};
    ASSERT_TRUE(wait_until([&] { return names_in(home_.library() / "Work") == both; }))
        << log_.lines() << log_.errors();
    std::vector<std::string> contents{read_file(work("same.txt")), read_file(work("same (1).txt"))};
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(wait_until([&] { return names_in(home_.intake()).empty(); }));
}

// A file whose text cannot be read is filed by its name, as an image is, and never left in the hidden intake folder.
TEST_F(Watcher, AFileWhoseTextCannotBeReadIsFiledByName)
{
    struct Case
    {
        std::string name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"prices.csv", "caf\xe9;cr\xe8me br\xfbl\xe9"
                       "e;4,50\n"},                                            // Windows-1252
        {"feed.xml", std::string("\xff\xfe<\0r\0/\0>\0", 10)},                 // UTF-16 with its mark
        {"damaged.pdf", "%PDF-1.7\n1 0 obj garbage"},                          // a PDF no reader can open
        {std::string("r\xe9sum\xe9.txt"), "a name in Latin-1, text in UTF-8"}, // a name that is not UTF-8
    };
    configure({"Work"});
    ASSERT_TRUE(start_file_watcher(app_));
    for (const auto& c : cases) {
        write_file(home_.intake() / c.name, c.content);
    }
    for (const auto& c : cases) {
        EXPECT_TRUE(filed(c.name)) << c.name;
        EXPECT_EQ(read_file(work(c.name)), c.content) << c.name;
    }
    EXPECT_TRUE(wait_until([&] { return names_in(home_.intake()).empty(); }));
    EXPECT_TRUE(log_.wait_for("Text not read from ", 3));
}

TEST_F(Watcher, StopEndsThePairPromptlyAndLaterFilesStay)
{
    configure({"Work"});
    ASSERT_TRUE(start_file_watcher(app_));
    auto states = watcher_states(app_);

    const auto start = std::chrono::steady_clock::now();
    stop_file_watcher(app_);
    ASSERT_TRUE(log_.wait_for("File watcher stopped, exiting file processing thread\n", 1, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
    EXPECT_TRUE(wait_until([&] { return states.front().expired(); }, 2s));

    write_file(home_.intake() / "late.txt", "late");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(names_in(home_.intake()), std::vector<std::string>{"late.txt"});
    EXPECT_EQ(log_.count("Processing file: "), 0U);

    // Stopping again, with nothing running, is harmless.
    stop_file_watcher(app_);
}

} // namespace
} // namespace zenfold::file_watcher
