#include "categorizer/model_queue.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace zenfold::categorizer {
namespace {

using namespace std::chrono_literals;

// Files are let in to the model in the order they asked, `width` at a time, while the others wait without a
// thread: six files on a pool of two threads.
TEST(ModelQueue, LetsFilesInInArrivalOrderAtMostWidthAtOnce)
{
    for (std::size_t width : {1U, 2U}) {
        SCOPED_TRACE(width);
        boost::asio::thread_pool pool(2);
        auto queue = std::make_shared<ModelQueue>(width);
        std::mutex mutex;
        std::vector<std::string> order;
        std::size_t inside = 0;
        std::size_t most_inside = 0;
        std::vector<std::future<void>> files;
        for (int i = 0; i < 6; ++i) {
            const std::string name = "file-" + std::to_string(i);
            files.push_back(boost::asio::co_spawn(
                pool,
                [&, name]() -> boost::asio::awaitable<void> {
                    auto turn = co_await queue->wait_turn(name);
                    {
                        std::lock_guard lock(mutex);
                        order.push_back(name);
                        most_inside = std::max(most_inside, ++inside);
                    }
                    boost::asio::steady_timer timer(pool, 30ms);
                    co_await timer.async_wait(boost::asio::use_awaitable);
                    std::lock_guard lock(mutex);
                    --inside;
                },
                boost::asio::use_future));
            // Each file asks after the one before it is in: let in, or waiting.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            for (;;) {
                const auto waiting = queue->waiting();
                std::unique_lock lock(mutex);
                if (std::find(order.begin(), order.end(), name) != order.end() ||
                    std::find(waiting.begin(), waiting.end(), name) != waiting.end() ||
                    std::chrono::steady_clock::now() > deadline) {
                    break;
                }
                lock.unlock();
                std::this_thread::sleep_for(1ms);
            }
        }
        if (width == 1) {
            const auto waiting = queue->waiting();
            ASSERT_FALSE(waiting.empty());
            EXPECT_EQ(waiting.back(), "file-5");
        }
        for (auto& file : files) {
            file.get();
        }
        EXPECT_EQ(order, (std::vector<std::string>{"file-0", "file-1", "file-2", "file-3", "file-4", "file-5"}));
        EXPECT_EQ(most_inside, width);
        EXPECT_TRUE(queue->waiting().empty());
        pool.join();
    }
}

// A waiting file can be taken out of the queue: its wait ends at once without a turn, the files behind it move up,
// and a file that is not waiting (with the model already, or unknown) cannot be withdrawn.
TEST(ModelQueue, WithdrawsAWaitingFile)
{
    boost::asio::thread_pool pool(2);
    auto queue = std::make_shared<ModelQueue>(1);
    std::mutex mutex;
    std::vector<std::string> got_turn;
    std::promise<void> first_inside;
    std::promise<void> let_first_go;
    auto first_done = boost::asio::co_spawn(
        pool,
        [&]() -> boost::asio::awaitable<void> {
            auto turn = co_await queue->wait_turn("first");
            first_inside.set_value();
            let_first_go.get_future().wait();
        },
        boost::asio::use_future);
    first_inside.get_future().wait();
    std::vector<std::future<bool>> waiting;
    for (const std::string name : {"second", "third"}) {
        waiting.push_back(boost::asio::co_spawn(
            pool,
            [&, name]() -> boost::asio::awaitable<bool> {
                auto turn = co_await queue->wait_turn(name);
                std::lock_guard lock(mutex);
                got_turn.push_back(name);
                co_return turn.has_value();
            },
            boost::asio::use_future));
        while (queue->waiting().empty() || queue->waiting().back() != name) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_FALSE(queue->withdraw("first"));
    EXPECT_FALSE(queue->withdraw("unknown"));
    EXPECT_TRUE(queue->withdraw("second"));
    EXPECT_FALSE(waiting[0].get());
    EXPECT_EQ(queue->waiting(), (std::vector<std::string>{"third"}));
    let_first_go.set_value();
    first_done.get();
    EXPECT_TRUE(waiting[1].get());
    EXPECT_EQ(got_turn, (std::vector<std::string>{"second", "third"}));
    pool.join();
}

// Files wait in the order they arrived in the intake folder, not the order they asked (a long document is read
// longer); a file whose arrival is not known waits behind those already waiting.
TEST(ModelQueue, WaitingFilesGoInTheOrderTheyArrived)
{
    boost::asio::thread_pool pool(2);
    auto queue = std::make_shared<ModelQueue>(1);
    std::promise<void> first_inside;
    std::promise<void> let_first_go;
    auto first_done = boost::asio::co_spawn(
        pool,
        [&]() -> boost::asio::awaitable<void> {
            auto turn = co_await queue->wait_turn("first", 0);
            first_inside.set_value();
            let_first_go.get_future().wait();
        },
        boost::asio::use_future);
    first_inside.get_future().wait();
    std::vector<std::future<void>> waiting;
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> asking{
        {"03", 3}, {"01", 1}, {"04", 4}, {"unknown", std::nullopt}, {"02", 2}};
    for (const auto& [name, arrival] : asking) {
        waiting.push_back(boost::asio::co_spawn(
            pool,
            [&queue, name, arrival]() -> boost::asio::awaitable<void> {
                auto turn = co_await queue->wait_turn(name, arrival);
            },
            boost::asio::use_future));
        while (queue->waiting().size() < waiting.size()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(queue->waiting(), (std::vector<std::string>{"01", "03", "04", "unknown", "02"}));
    let_first_go.set_value();
    first_done.get();
    for (auto& file : waiting) {
        file.get();
    }
    pool.join();
}

} // namespace
} // namespace zenfold::categorizer
