#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/app_handle.hpp"

namespace zenfold {

// Runs a blocking call (a copy of a large file, an HTTP exchange, reading a slow device) on the application's pool
// for blocking work and resumes the awaiting coroutine with its result, so that neither the event loop nor a
// runtime thread waits on it. An exception of `work` reaches the awaiting coroutine.
//
// GCC 12 destroys a temporary twice when it is passed by value to a coroutine inside a co_await expression, so
// callers pass `work` as a named object and every object taking part in the co_await below is named first.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(const AppHandle& app, Work work)
{
    using Value = std::invoke_result_t<Work&>;
    // The hand-over needs a default value, which a result type may not have.
    using Outcome = std::optional<Value>;
    auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<Outcome> { co_return work(); };
    auto spawned = boost::asio::co_spawn(app.blocking_pool(), std::move(task), boost::asio::use_awaitable);
    Outcome outcome = co_await std::move(spawned);
    co_return std::move(*outcome);
}

} // namespace zenfold
