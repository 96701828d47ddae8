// File work behind the commands runs off the thread that dispatches them (the event loop), so a slow copy or a
// slow device never stops the windows from drawing; each call still gets exactly one answer.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "categorizer/categorizer.hpp"
#include "commands/commands.hpp"
#include "file_processor/file_processor.hpp"
#include "lib/blocking.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline_support.hpp"
#include "temp_home.hpp"

namespace zenfold {
namespace {

using namespace std::chrono_literals;

struct Answers
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Reply> replies;

    Dispatcher::Resolver resolver()
    {
        return [this](Reply reply) {
            std::lock_guard lock(mutex);
            replies.push_back(std::move(reply));
            changed.notify_all();
        };
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return replies.size();
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return replies.size() >= n; });
    }
};

// While the pool for file work is busy, none of the file commands can answer, because none does its work on the
// dispatching thread; once it is free, each answers once, even while the pool for blocking work is still taken
// whole (requests to a busy model server hold its threads for minutes).
TEST(CommandsOffTheLoop, FileCommandsDoTheirWorkOnAPoolOfTheirOwn)
{
    test::TempHome home;
    const AppHandle app = AppHandle::create({{}, 2, 2});
    const Dispatcher table = build_command_table();
    const std::string missing = (home.root() / "missing.txt").string();
    const std::vector<std::pair<std::string, nlohmann::json>> calls = {
        {"move_file", {{"source", missing}, {"destination", (home.root() / "x.txt").string()}}},
        {"move_files", {{"sources", {missing}}, {"destinationDir", (home.root() / "dst").string()}}},
        {"merge_category", {{"sourceCategory", "A"}, {"targetCategory", "B"}}},
        {"process_file_command", {{"filePath", missing}}},
        {"process_files_command", {{"filePaths", {missing}}}},
        {"refile", {{"id", "no-such-id"}, {"category", "B"}}},
        {"list_rules", nlohmann::json::object()},
        {"remove_rule", {{"word", "acme"}}},
        {"list_proposals", nlohmann::json::object()},
        {"accept_proposals", {{"ids", {"no-such-id"}}}},
        {"return_proposals", {{"ids", {"no-such-id"}}}},
    };

    std::promise<void> release_files;
    std::promise<void> release_blocking;
    std::shared_future<void> files_released = release_files.get_future().share();
    std::shared_future<void> blocking_released = release_blocking.get_future().share();
    for (unsigned i = 0; i < FileWorkPool::kThreads; ++i) {
        boost::asio::post(file_work_pool(app)->pool(), [files_released] { files_released.wait(); });
    }
    for (int i = 0; i < 2; ++i) {
        boost::asio::post(app.blocking_pool(), [blocking_released] { blocking_released.wait(); });
    }

    Answers answers;
    for (const auto& [name, args] : calls) {
        table.dispatch(name, args, CallContext{app, "main"}, answers.resolver());
        EXPECT_EQ(answers.count(), 0U) << name << " answered on the dispatching thread";
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(answers.count(), 0U);
    release_files.set_value();
    EXPECT_TRUE(answers.wait_for(calls.size(), 10s)) << "the file commands waited for the pool for blocking work";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answers.count(), calls.size());
    release_blocking.set_value();
    app.join_runtime();
}

// A source that could keep a reader waiting for ever (a FIFO whose writer never writes) is refused at once: the
// dispatching thread is free, and the call answers with an error instead of holding a worker until a writer comes.
TEST(CommandsOffTheLoop, ASourceThatIsNotAFileIsRefusedWithoutWaiting)
{
    test::TempHome home;
    const AppHandle app = AppHandle::create({});
    const Dispatcher table = build_command_table();
    const std::filesystem::path fifo = home.root() / "slow.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    Answers slow;
    std::atomic<bool> returned{false};
    std::thread loop([&] {
        table.dispatch("process_file_command", {{"filePath", fifo.string()}}, CallContext{app, "main"},
                       slow.resolver());
        returned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!returned && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(returned) << "process_file_command held the dispatching thread";
    ASSERT_TRUE(slow.wait_for(1, 5s)) << "the call waited for a writer";
    loop.join();
    ASSERT_EQ(slow.replies[0].kind, Reply::Kind::Error) << slow.replies[0].value;
    EXPECT_NE(slow.replies[0].value.dump().find("not a regular file"), std::string::npos) << slow.replies[0].value;
    app.join_runtime();
}

// Reading a document can take seconds (the text recognition of a scan), or its reader's whole time limit. With the
// runtime at its smallest and as many files being read as it has threads, an asynchronous command still answers
// while both files are with their readers.
TEST(CommandsOffTheLoop, FilesBeingReadHoldNoRuntimeThread)
{
    testing::TempHome home;
    const AppHandle app = AppHandle::create({{}, 2, 2});
    testing::store_config(app, testing::library_config(home, {"Work", "Other"}));
    // A reader that never answers: each file takes the whole time limit, then is filed by its name.
    const std::filesystem::path slow_reader = home.root() / "slow-reader";
    test::write_file(slow_reader, "#!/bin/sh\nexec sleep 60\n");
    std::filesystem::permissions(slow_reader, std::filesystem::perms::owner_all);
    auto readers = file_processor::readers(app);
    file_processor::ReaderSettings settings = readers->settings();
    settings.executable = slow_reader;
    settings.time_limit = 4s;
    settings.max_readers = 2;
    readers->configure(settings);

    std::vector<std::future<void>> tasks;
    for (const char* name : {"scan-1.pdf", "scan-2.pdf"}) {
        test::write_file(home.intake() / name, "%PDF-1.4 a scanned page");
        tasks.push_back(boost::asio::co_spawn(app.runtime(), categorizer::file_from_intake(app, home.intake() / name),
                                              boost::asio::use_future));
    }
    ASSERT_TRUE(testing::wait_until([&] { return readers->counts().running == 2; }));

    const Dispatcher table = build_command_table();
    Answers answers;
    table.dispatch("list_filings", {{"limit", 10}, {"offset", 0}}, CallContext{app, "main"}, answers.resolver());
    ASSERT_TRUE(answers.wait_for(1, 20s));
    const nlohmann::ordered_json reading = categorizer::list_in_progress(app);
    EXPECT_EQ(answers.replies[0].kind, Reply::Kind::Ok) << answers.replies[0].value;
    ASSERT_EQ(reading.size(), 2U) << "list_filings waited for the files being read: " << reading.dump();
    for (const auto& file : reading) {
        EXPECT_EQ(file["stage"], "reading") << reading.dump();
    }
    for (auto& task : tasks) {
        task.get();
    }
    EXPECT_EQ(testing::names_in(home.intake()), std::vector<std::string>{});
    app.join_runtime();
}

} // namespace
} // namespace zenfold
