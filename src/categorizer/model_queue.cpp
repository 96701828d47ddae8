/*
 * Lets a limited number of coroutines hold a turn at once and suspends the others, each on a
 * channel of its own. A finished turn calls release(), which passes its place straight to the
 * first waiter or, with nobody waiting, lowers active_. Whichever of release() and withdraw()
 * takes a waiter off the list under mutex_ sends the single signal that wakes it: success or
 * operation_aborted.
 */
#include "categorizer/model_queue.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zenfold::categorizer {

ModelQueue::Turn::~Turn()
{
    // A moved-from Turn has a null queue_, so a turn is released once however often it is moved.
    if (queue_) {
        queue_->release();
    }
}

boost::asio::awaitable<std::optional<ModelQueue::Turn>> ModelQueue::wait_turn(std::string name,
                                                                              std::optional<std::uint64_t> arrival)
{
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Signal> signal;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty() && active_ < width_) {
            ++active_;
            co_return Turn(shared_from_this());
        }
        // Capacity 1: the turn can be handed over before the waiter starts waiting for it.
        signal = std::make_shared<Signal>(executor, 1);
        // Searched from the back: with 3 and 7 waiting, 5 passes 7 and stops behind 3. Equal
        // arrivals keep their order, and a waiter without an arrival is not passed.
        auto place = waiters_.end();
        if (arrival) {
            while (place != waiters_.begin()) {
                const auto before = std::prev(place);
                if (!before->arrival || *before->arrival <= *arrival) {
                    break;
                }
                place = before;
            }
        }
        waiters_.insert(place, Waiter{std::move(name), arrival, signal});
    }
    // The place was counted as active by release() when it handed the turn over; a withdrawal sends an error
    // and counts nothing.
    boost::system::error_code withdrawn;
    co_await signal->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, withdrawn));
    if (withdrawn) {
        co_return std::nullopt;
    }
    co_return Turn(shared_from_this());
}

bool ModelQueue::withdraw(const std::string& name)
{
    std::shared_ptr<Signal> signal;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.name == name; });
        // Also the case once release() has popped the waiter, even if its coroutine has not
        // resumed yet.
        if (it == waiters_.end()) {
            return false;
        }
        signal = std::move(it->signal);
        waiters_.erase(it);
    }
    signal->try_send(boost::asio::error::operation_aborted);
    return true;
}

std::vector<std::string> ModelQueue::waiting() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(waiters_.size());
    for (const auto& waiter : waiters_) {
        names.push_back(waiter.name);
    }
    return names;
}

void ModelQueue::release()
{
    std::shared_ptr<Signal> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            --active_;
            return;
        }
        // active_ stays as it is: the place changes hands, so no newcomer can take it in between.
        next = std::move(waiters_.front().signal);
        waiters_.pop_front();
    }
    next->try_send(boost::system::error_code{});
}

} // namespace zenfold::categorizer
