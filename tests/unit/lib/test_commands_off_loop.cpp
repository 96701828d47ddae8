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

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "lib/blocking.hpp"
#include "lib/dispatcher.hpp"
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

} // namespace
} // namespace zenfold
