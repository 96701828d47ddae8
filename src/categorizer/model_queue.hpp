#pragma once

// The queue of files waiting for the model, inside the module.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace zenfold::categorizer {

// Files wait for the model in the order they arrived, and at most `width` of them are with it at once. A waiting
// file holds no thread: its coroutine is suspended on a channel of its own until its turn comes.
class ModelQueue : public std::enable_shared_from_this<ModelQueue>
{
public:
    // Ends the turn when destroyed (also when the coroutine ends by an exception), letting the next file in.
    class Turn
    {
    public:
        explicit Turn(std::shared_ptr<ModelQueue> queue) : queue_(std::move(queue)) {}
        Turn(Turn&& other) noexcept = default;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        std::shared_ptr<ModelQueue> queue_;
    };

    explicit ModelQueue(std::size_t width) : width_(width == 0 ? 1 : width) {}

    // Waits until every file ahead of it has had its turn and fewer than `width` are with the model. `name`
    // identifies the file while it waits. A file with its `arrival` (its place in the order files arrived in the
    // intake folder) waits ahead of the waiting files that arrived after it, however long their reading took; one
    // without waits behind every file already waiting. None when the file was withdrawn while it waited.
    boost::asio::awaitable<std::optional<Turn>> wait_turn(std::string name,
                                                          std::optional<std::uint64_t> arrival = std::nullopt);

    // Takes a waiting file out of the queue: its wait_turn ends at once without a turn. False when no file of
    // that name is waiting (it may already be with the model).
    bool withdraw(const std::string& name);

    // The names of the files waiting, first first.
    std::vector<std::string> waiting() const;
    std::size_t width() const { return width_; }

private:
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Waiter
    {
        std::string name;
        std::optional<std::uint64_t> arrival;
        std::shared_ptr<Signal> signal;
    };

    void release();

    const std::size_t width_;
    // Guards active_ and waiters_.
    mutable std::mutex mutex_;
    std::size_t active_ = 0;
    std::deque<Waiter> waiters_;
};

} // namespace zenfold::categorizer
