#include "model_host.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

namespace zenfold::test {
namespace {

struct Settings
{
    ModelHostFault fault;
    std::string content_range;
    std::uint64_t drop_after;
    std::size_t slow_chunk;
    std::chrono::milliseconds slow_pause;
};

// "bytes=N-" or "bytes=N-M"; anything else is served as if there were no range.
bool parse_range(const std::string& value, std::uint64_t& start)
{
    constexpr std::string_view prefix = "bytes=";
    if (value.rfind(prefix, 0) != 0) {
        return false;
    }
    // A suffix range such as "bytes=-500" has its dash right after the prefix and is refused here.
    const auto dash = value.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size()) {
        return false;
    }
    try {
        // Only the start counts: "bytes=100-199" yields 100, and the answer still runs to the end
        // of the file. Text without leading digits or a number too large throws, leaving start
        // untouched.
        start = std::stoull(value.substr(prefix.size(), dash - prefix.size()));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace

// Matches the whole name, case included; an unknown name gives nullopt, not None.
std::optional<ModelHostFault> parse_fault(std::string_view name)
{
    static const std::pair<std::string_view, ModelHostFault> kNames[] = {
        {"none", ModelHostFault::None},
        {"ignore-range", ModelHostFault::IgnoreRange},
        {"no-content-range", ModelHostFault::NoContentRange},
        {"bad-content-range", ModelHostFault::BadContentRange},
        {"no-content-length", ModelHostFault::NoContentLength},
        {"not-found", ModelHostFault::NotFound},
        {"server-error", ModelHostFault::ServerError},
        {"drop-mid-body", ModelHostFault::DropMidBody},
        {"slow", ModelHostFault::Slow},
        {"stall", ModelHostFault::Stall},
    };
    for (const auto& [text, fault] : kNames) {
        if (text == name) {
            return fault;
        }
    }
    return std::nullopt;
}

struct ModelHost::Impl
{
    // The braces fill Settings by position, so their order must follow the order of its fields.
    explicit Impl(ModelHostOptions options)
        : file(std::move(options.file)), settings{options.fault, std::move(options.content_range), options.drop_after,
                                                  options.slow_chunk, options.slow_pause}
    {}

    // Copies everything under the lock, so one request sees a single consistent set even if a
    // setter runs meanwhile.
    Settings snapshot() const
    {
        std::lock_guard lock(mutex);
        return settings;
    }

    void serve(const httplib::Request& request, httplib::Response& response);

    const std::filesystem::path file;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Atomic because stop() sets it while a stalled answer polls it on another thread.
    std::atomic<bool> stopping{false};

    // Guards settings and ranges.
    mutable std::mutex mutex;
    Settings settings;
    // One entry for each request to either route, in order of arrival; an empty string where no
    // Range header came.
    std::vector<std::string> ranges;
};

void ModelHost::Impl::serve(const httplib::Request& request, httplib::Response& response)
{
    // The server applies a request's ranges to every answer by itself; this host decides on its own what a
    // range gets, so the parsed ranges are dropped. The request object belongs to the server and is not const.
    const_cast<httplib::Request&>(request).ranges.clear();

    const std::string range = request.get_header_value("Range");
    {
        std::lock_guard lock(mutex);
        ranges.push_back(range);
    }
    // snapshot() locks the same non-recursive mutex, so the block above must have released it
    // first.
    const Settings now = snapshot();

    if (now.fault == ModelHostFault::NotFound) {
        response.status = 404;
        response.set_content("Entry not found", "text/plain");
        return;
    }
    if (now.fault == ModelHostFault::ServerError) {
        response.status = 500;
        response.set_content("Internal Error", "text/plain");
        return;
    }

    struct stat info
    {};
    if (::stat(file.c_str(), &info) != 0) {
        response.status = 404;
        return;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);

    std::uint64_t start = 0;
    const bool ranged = now.fault != ModelHostFault::IgnoreRange && parse_range(range, start);
    if (ranged && start >= size) {
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    if (ranged) {
        response.status = 206;
        if (now.fault == ModelHostFault::BadContentRange) {
            response.set_header("Content-Range", now.content_range);
        } else if (now.fault != ModelHostFault::NoContentRange) {
            // The last position is inclusive: start 400 of 1000 bytes gives "bytes 400-999/1000".
            response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) +
                                                     "/" + std::to_string(size));
        }
    } else {
        response.status = 200;
    }

    const std::uint64_t length = size - start;
    std::uint64_t limit = length;
    if (now.fault == ModelHostFault::DropMidBody || now.fault == ModelHostFault::Stall) {
        // The limit counts from start, not from the beginning of the file. With size 1000, start
        // 400 and drop_after 0, length is 600 and limit 300, so bytes 400 to 699 are sent.
        limit = now.drop_after != 0 ? std::min(now.drop_after, length) : length / 2;
    }
    const bool stall = now.fault == ModelHostFault::Stall;
    // The callback runs after serve() has returned, so it holds copies of the locals and only this
    // pointer into Impl.
    std::atomic<bool>* stopping_flag = &stopping;
    const std::size_t piece = now.fault == ModelHostFault::Slow ? now.slow_chunk : 256 * 1024;
    const bool slow = now.fault == ModelHostFault::Slow;
    const auto pause = now.slow_pause;
    const int raw_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw_fd < 0) {
        response.status = 500;
        return;
    }
    // Closed when the server lets go of the answer.
    auto fd = std::shared_ptr<int>(new int(raw_fd), [](int* held) {
        ::close(*held);
        delete held;
    });

    // Sends up to one piece from `start + offset`; false ends the connection at once.
    auto send_from = [fd, start, limit, piece, slow, pause, stall, stopping_flag](std::uint64_t offset,
                                                                                  httplib::DataSink& sink) {
        if (offset >= limit && stall) {
            // Keeps the connection open without a byte, as a dead link does.
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!stopping_flag->load() && std::chrono::steady_clock::now() < until && sink.is_writable()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return false;
        }
        // Reached by a dropped answer: fewer bytes went out than the headers promised, and false
        // cuts the connection.
        if (offset >= limit) {
            return false;
        }
        std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - offset)), '\0');
        // pread takes an absolute position, hence start is added to the offset within the answer.
        // The last piece is shorter, and a file cut short meanwhile reads 0 and ends the answer.
        const ssize_t got = ::pread(*fd, buffer.data(), buffer.size(), static_cast<off_t>(start + offset));
        if (got <= 0) {
            return false;
        }
        if (slow) {
            std::this_thread::sleep_for(pause);
        }
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
    };

    if (now.fault == ModelHostFault::NoContentLength) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [send_from, limit](std::size_t offset, httplib::DataSink& sink) {
                                                  // Without a length the end must be announced by
                                                  // done(); send_from would return false at the limit
                                                  // and break the connection instead.
                                                  if (offset >= limit) {
                                                      sink.done();
                                                      return true;
                                                  }
                                                  return send_from(offset, sink);
                                              });
        return;
    }
    // Declares the full length, not limit, which lets the client notice a body that stops early.
    response.set_content_provider(
        static_cast<std::size_t>(length), "application/octet-stream",
        [send_from](std::size_t offset, std::size_t, httplib::DataSink& sink) { return send_from(offset, sink); });
}

ModelHost::ModelHost(ModelHostOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{
    impl_->server.Get("/model.gguf", [this](const httplib::Request& request, httplib::Response& response) {
        impl_->serve(request, response);
    });
    impl_->server.Get("/redirect/model.gguf", [this](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(impl_->mutex);
            // Recorded here too, so a client that follows the redirect leaves two entries.
            impl_->ranges.push_back(request.get_header_value("Range"));
        }
        response.set_redirect("/model.gguf", 302);
    });
}

ModelHost::~ModelHost()
{
    stop();
}

// Port 0 picks any free port. Binding happens before the thread starts, so a failure is returned
// to the caller and port() is known on return.
bool ModelHost::start(int port)
{
    if (port == 0) {
        impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    } else if (impl_->server.bind_to_port("127.0.0.1", port)) {
        impl_->port = port;
    } else {
        impl_->port = -1;
    }
    if (impl_->port <= 0) {
        return false;
    }
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // A stop before the loop runs would be lost, and the loop would then never end.
    while (!impl_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void ModelHost::stop()
{
    // Not joinable when never started or already stopped, which makes a repeated call harmless.
    if (impl_->thread.joinable()) {
        // Set before the join, because a stalled answer could otherwise hold it up for as long as
        // a minute.
        impl_->stopping = true;
        impl_->server.stop();
        impl_->thread.join();
    }
}

int ModelHost::port() const
{
    return impl_->port;
}

std::string ModelHost::url() const
{
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/model.gguf";
}

// Takes effect from the next request; an answer under way keeps the settings it copied.
void ModelHost::set_fault(ModelHostFault fault)
{
    std::lock_guard lock(impl_->mutex);
    impl_->settings.fault = fault;
}

void ModelHost::set_content_range(std::string value)
{
    std::lock_guard lock(impl_->mutex);
    impl_->settings.content_range = std::move(value);
}

void ModelHost::set_drop_after(std::uint64_t bytes)
{
    std::lock_guard lock(impl_->mutex);
    impl_->settings.drop_after = bytes;
}

std::vector<std::string> ModelHost::range_headers() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->ranges;
}

} // namespace zenfold::test
