#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold {

// Runs `work` (a blocking call that returns a Result: hashing, an HTTP exchange, a large copy) on the application's
// pool for blocking work and resumes the calling coroutine with its result, so no runtime thread waits on it. A
// `work` that ends by an exception gives "Blocking task failed: {error}".
//
// Pass `work` as a named object, never as a lambda written in the call: GCC 12 destroys a temporary twice when it
// is a by-value argument of a coroutine inside co_await, which releases what it captured once too often.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on_blocking_pool(const AppHandle& app, Work work)
{
    using Outcome = std::invoke_result_t<Work&>;
    // Wrapped in an optional because the hand-over needs a default value, which a Result has not.
    using Held = std::optional<Outcome>;
    std::string error;
    try {
        auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<Held> { co_return work(); };
        auto spawned = boost::asio::co_spawn(app.blocking_pool(), std::move(task), boost::asio::use_awaitable);
        Held outcome = co_await std::move(spawned);
        co_return std::move(*outcome);
    } catch (const std::exception& caught) {
        error = caught.what();
    }
    co_return fail("Blocking task failed: " + error);
}

} // namespace zenfold
