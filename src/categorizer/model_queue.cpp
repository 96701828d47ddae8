#include "categorizer/model_queue.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zenfold::categorizer {

ModelQueue::Turn::~Turn()
{
    if (queue_) {
        queue_->release();
    }
}

boost::asio::awaitable<ModelQueue::Turn> ModelQueue::wait_turn(std::string name)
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
        waiters_.push_back(Waiter{std::move(name), signal});
    }
    // The place was counted as active by release() when it handed the turn over.
    co_await signal->async_receive(boost::asio::use_awaitable);
    co_return Turn(shared_from_this());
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
        next = std::move(waiters_.front().signal);
        waiters_.pop_front();
    }
    next->try_send(boost::system::error_code{});
}

} // namespace zenfold::categorizer
