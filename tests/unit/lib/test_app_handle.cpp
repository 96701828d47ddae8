/*
 * Checks the application handle: a registry holding one shared value per type, event listeners,
 * directory lookup, a window list, an exit handler and two thread pools. Each test creates its own
 * handle, so registered values, listeners and windows don't pass from one test to the next. Copies
 * of a handle share one state, and the later tests depend on what happens when the last copy goes
 * while pool threads are still at work. Where tasks capture locals by reference, the test joins
 * the pools or waits for a promise before those locals end.
 */
#include "lib/app_handle.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/blocking.hpp"
#include "temp_home.hpp"

using zenfold::AppHandle;
using json = nlohmann::json;

namespace {

struct Counter
{
    int value = 0;
};

TEST(AppHandle, RegistryKeepsTheFirstValue)
{
    const AppHandle app = AppHandle::create({});
    EXPECT_EQ(app.try_state<Counter>(), nullptr);
    // The pointer is kept so that the checks below can compare identity as well as the number.
    auto first = std::make_shared<Counter>(Counter{1});
    EXPECT_TRUE(app.manage(first));
    EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));
    // Copies share one registry.
    const AppHandle copy = app;
    EXPECT_EQ(copy.state<Counter>(), first);
    EXPECT_EQ(copy.state<Counter>()->value, 1);
    // Lookup goes by type: a registered Counter doesn't make a lookup for another type succeed.
    EXPECT_EQ(app.try_state<std::string>(), nullptr);
}

TEST(AppHandle, ThreadsAskingAtOnceGetOneValue)
{
    const AppHandle app = AppHandle::create({});
    std::vector<std::future<std::shared_ptr<Counter>>> askers;
    for (int i = 0; i < 8; ++i) {
        // The async policy forces a thread for each asker; the default policy could defer the
        // calls until get() and run them one after another. Each factory offers a different
        // number, and the checks compare pointers, so a second stored value would show.
        askers.push_back(std::async(std::launch::async, [app, i] {
            return app.state_or_emplace<Counter>([i] { return std::make_shared<Counter>(Counter{i}); });
        }));
    }
    // A future gives its result once, so the first asker is read here and the loop starts at 1.
    const auto first = askers.front().get();
    for (std::size_t i = 1; i < askers.size(); ++i) {
        EXPECT_EQ(askers[i].get(), first);
    }
    EXPECT_EQ(app.state_or_emplace<Counter>(), first);
}

TEST(AppHandle, EventsReachEveryListener)
{
    const AppHandle app = AppHandle::create({});
    std::vector<std::pair<std::string, json>> first;
    std::vector<std::pair<std::string, json>> second;
    // The listeners write to local vectors that are read without any waiting, so emit has to
    // deliver on the calling thread before it returns.
    const auto id =
        app.listen([&](const std::string& name, const json& payload) { first.emplace_back(name, payload); });
    app.listen([&](const std::string& name, const json& payload) { second.emplace_back(name, payload); });

    app.emit("llama-server-status", "started on port 9753");
    app.unlisten(id);
    app.emit("model-download-progress", {{"downloaded", 1}});

    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].first, "llama-server-status");
    EXPECT_EQ(first[0].second, json("started on port 9753"));
    ASSERT_EQ(second.size(), 2U);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(second[1].second, (json{{"downloaded", 1}}));
}

TEST(AppHandle, DataDirectoryFollowsXdgThenHome)
{
    zenfold::test::TempHome temp;
    const AppHandle app = AppHandle::create({});
    EXPECT_EQ(*app.app_data_dir(), temp.data() / "com.zenfold.app");
    EXPECT_EQ(*app.home_dir(), temp.home());

    // Unset, empty or relative XDG_DATA_HOME: the home folder's default.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/path"}) {
        // One handle serves all three rounds, so the directory must be worked out from the
        // environment at each call, not stored at creation.
        if (value == nullptr) {
            ::unsetenv("XDG_DATA_HOME");
        } else {
            ::setenv("XDG_DATA_HOME", value, 1);
        }
        EXPECT_EQ(*app.app_data_dir(), temp.home() / ".local" / "share" / "com.zenfold.app");
    }
}

TEST(AppHandle, WindowsAndExitRequests)
{
    const AppHandle app = AppHandle::create({});
    app.add_window("main");
    app.add_window("settings");
    // A repeated name adds no second entry and keeps its first position, so one removal is enough
    // to take it out.
    app.add_window("main");
    EXPECT_EQ(app.windows(), (std::vector<std::string>{"main", "settings"}));
    app.remove_window("main");
    EXPECT_EQ(app.windows(), std::vector<std::string>{"settings"});

    app.request_exit(3); // no handler yet: nothing happens
    // Neither request sends -1, so a status of 0 can only come from the handler.
    int status = -1;
    app.set_exit_handler([&](int code) { status = code; });
    app.request_exit(0);
    EXPECT_EQ(status, 0);
}

TEST(AppHandle, RuntimeAndBlockingPoolRunWork)
{
    const AppHandle app = AppHandle::create({{}, 2, 2});
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
        boost::asio::post(app.runtime(), [&] { ++done; });
        boost::asio::post(app.blocking_pool(), [&] { ++done; });
    }
    // The tasks hold a reference to done, so both pools must finish before it is read or
    // destroyed: 8 rounds of 2 tasks give 16.
    app.join_runtime();
    EXPECT_EQ(done, 16);
}

// A task that holds the last copy of the handle must not destroy the pools it runs on from inside them.
TEST(AppHandle, LastCopyReleasedByARuntimeTask)
{
    // Its destructor fulfils the promise, which makes the end of the registry visible from
    // outside.
    struct Sentinel
    {
        std::promise<void> gone;
        ~Sentinel() { gone.set_value(); }
    };
    auto sentinel = std::make_shared<Sentinel>();
    // Taken before the move below, after which the local pointer is empty.
    auto gone = sentinel->gone.get_future();
    std::promise<void> dropped;
    auto main_dropped = dropped.get_future().share();
    {
        const AppHandle app = AppHandle::create({{}, 2, 2});
        // Moved in, so that no local pointer keeps the Sentinel alive after the handle's state is
        // gone.
        app.manage(std::move(sentinel));
        boost::asio::post(app.runtime(), [app, main_dropped] { main_dropped.wait(); });
    }
    // Set only after the block has released its own copy, which leaves the task's captured copy as
    // the last one.
    dropped.set_value();
    EXPECT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Work handed from the runtime to the file pool and back, with the app released as soon as the last result is in:
// each pool's threads must be done before anything they touch goes, whichever way the work goes (the
// sanitizers see a thread signalling a pool already torn down, or finishing with an executor of a freed pool).
TEST(AppHandle, WorkHandedBetweenPoolsEndsCleanlyWithTheApp)
{
    constexpr int kTasks = 8;
    for (int round = 0; round < 100; ++round) {
        // The optional lets reset() release the handle at a chosen point, while done and all_done
        // still exist.
        std::optional<AppHandle> app(AppHandle::create({{}, 2, 2}));
        boost::asio::thread_pool& files = zenfold::file_work_pool(*app)->pool();
        std::atomic<int> done{0};
        std::promise<void> all_done;
        for (int i = 0; i < kTasks; ++i) {
            boost::asio::co_spawn(
                app->runtime(),
                [&files, &done, &all_done]() -> boost::asio::awaitable<void> {
                    auto work = [] { return 1; };
                    const int got = co_await zenfold::run_on_pool(files, work);
                    // fetch_add returns the count before the addition, so only the task that moves
                    // it from 7 to 8 sets the promise; setting it twice would throw.
                    if (done.fetch_add(got) + got == kTasks) {
                        all_done.set_value();
                    }
                },
                boost::asio::detached);
        }
        all_done.get_future().wait();
        app.reset();
    }
}

} // namespace
