#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold {

// Runs a blocking call on `pool` and resumes the awaiting coroutine with its result, so that neither the event
// loop nor a runtime thread waits on it. An exception of `work` reaches the awaiting coroutine.
//
// GCC 12 destroys a temporary twice when it is passed by value to a coroutine inside a co_await expression, so
// callers pass `work` as a named object and every object taking part in the co_await below is named first.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on_pool(boost::asio::thread_pool& pool, Work work)
{
    using Value = std::invoke_result_t<Work&>;
    // The hand-over needs a default value, which a result type may not have.
    using Outcome = std::optional<Value>;
    auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<Outcome> { co_return work(); };
    auto spawned = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_awaitable);
    Outcome outcome = co_await std::move(spawned);
    co_return std::move(*outcome);
}

// On the application's pool for blocking work (HTTP exchanges, hashing).
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(const AppHandle& app, Work work)
{
    co_return co_await run_on_pool(app.blocking_pool(), std::move(work));
}

// A pool of threads of its own, joined when it goes. The application, and with it this pool, may be released last
// by a task on this very pool (a task holding the handle). A pool cannot be joined from its own thread, so it is
// then joined and destroyed on a thread of its own, once that task has returned.
class OwnPool
{
public:
    explicit OwnPool(unsigned threads) : pool_(std::make_unique<boost::asio::thread_pool>(threads)) {}
    ~OwnPool()
    {
        if (pool_->get_executor().running_in_this_thread()) {
            std::thread([pool = pool_.release()] { delete pool; }).detach();
        }
    }
    OwnPool(const OwnPool&) = delete;
    OwnPool& operator=(const OwnPool&) = delete;

    boost::asio::thread_pool& pool() { return *pool_; }

private:
    std::unique_ptr<boost::asio::thread_pool> pool_;
};

// The threads of the commands' file work (moves, merges, extraction). A pool of their own: the pool for blocking
// work can be taken whole by requests to a busy model server or by a long hash, and a drop must not wait on them.
class FileWorkPool : public OwnPool
{
public:
    static constexpr unsigned kThreads = 4;
    FileWorkPool() : OwnPool(kThreads) {}
};

// The threads that read arrived documents. Each waits on a reader process for as long as the document takes (the
// text recognition of a scan takes seconds), so they are apart from the commands' file work: a pile of scans being
// read never holds up a listing, an Undo or a move. As many as the readers can be at most.
class ReadingPool : public OwnPool
{
public:
    static constexpr unsigned kThreads = 4;
    ReadingPool() : OwnPool(kThreads) {}
};

inline std::shared_ptr<FileWorkPool> file_work_pool(const AppHandle& app)
{
    return app.state_or_emplace<FileWorkPool>();
}

// On the pool of the commands' file work. The pool lives as long as the application.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_file_pool(const AppHandle& app, Work work)
{
    auto pool = file_work_pool(app);
    co_return co_await run_on_pool(pool->pool(), std::move(work));
}

// On the pool that reads arrived documents (and looks at them while their writer may still be busy). The pool
// lives as long as the application.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_reading_pool(const AppHandle& app, Work work)
{
    auto pool = app.state_or_emplace<ReadingPool>();
    co_return co_await run_on_pool(pool->pool(), std::move(work));
}

// On the application's pool for blocking work, for a `work` that returns a Result: one that ends by an exception
// gives "Blocking task failed: {error}" instead.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on_blocking_pool(const AppHandle& app, Work work)
{
    std::string error;
    try {
        co_return co_await run_on_pool(app.blocking_pool(), std::move(work));
    } catch (const std::exception& caught) {
        error = caught.what();
    }
    co_return fail("Blocking task failed: " + error);
}

} // namespace zenfold
