/*
 * Keeps the state that callers and the supervisor share, and prepares what a server start needs.
 * Commands go from send_command through a bounded channel to the supervisor, which reports back
 * through two atomic flags and a few values under a mutex. A stop request carries a StopReply,
 * whose channel delivers the confirmation or closes without one. initialize_channel must run
 * before the first send. The free functions supply a start's slot count, key, port and arguments.
 */
#include "ai/server/server.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/system_executor.hpp>

#include "lib/hex.hpp"

namespace zenfold::ai {
namespace asio = boost::asio;
using boost::system::error_code;

// ---- StopReply

StopReply::StopReply() : channel_(std::make_shared<Channel>(asio::system_executor(), 1)) {}

// Closes an unsent reply already held here before replacing it, so its waiter gets an error
// instead of waiting for ever. The move leaves the other object without a channel, and its
// destructor then closes nothing.
StopReply& StopReply::operator=(StopReply&& other) noexcept
{
    if (this != &other) {
        if (channel_ && !sent_) {
            channel_->close();
        }
        channel_ = std::move(other.channel_);
        sent_ = other.sent_;
    }
    return *this;
}

StopReply::~StopReply()
{
    if (channel_ && !sent_) {
        channel_->close();
    }
}

void StopReply::send()
{
    // A moved-from reply has no channel, hence the null test. The channel buffers one message, so
    // a confirmation sent before the waiter begins to receive is kept for it.
    if (channel_ && !sent_) {
        sent_ = true;
        channel_->try_send(error_code{});
    }
}

// ---- ServerManager

ServerManager::ServerManager() : shared_(std::make_shared<Shared>()) {}

// Runs when the last copy of the manager goes. The supervisor holds its own pointer to the
// channel, so dropping the sender alone would not wake it; closing ends its receive with an error,
// and it shuts down.
ServerManager::Shared::~Shared()
{
    if (sender) {
        sender->close();
    }
}

std::shared_ptr<CommandChannel> ServerManager::initialize_channel() const
{
    auto channel = std::make_shared<CommandChannel>(asio::system_executor(), kCommandChannelCapacity);
    std::shared_ptr<CommandChannel> previous;
    {
        std::lock_guard lock(shared_->sender_mutex);
        // Only the swap needs the lock. The local pointer keeps the old channel alive until it is
        // closed below.
        previous = std::exchange(shared_->sender, channel);
    }
    if (previous) {
        previous->close();
    }
    return channel;
}

void ServerManager::close_channel() const
{
    std::shared_ptr<CommandChannel> previous;
    {
        std::lock_guard lock(shared_->sender_mutex);
        previous = std::exchange(shared_->sender, nullptr);
    }
    if (previous) {
        previous->close();
    }
}

Result<void> ServerManager::send_command(ServerCommand command) const
{
    // Held until the send is over, so the channel cannot be swapped out between the test, the send
    // and the choice of error text.
    std::lock_guard lock(shared_->sender_mutex);
    if (!shared_->sender) {
        return fail("Server manager not started");
    }
    // Raised before the supervisor can see the command, so no file dropped right after it is sent finds the
    // server neither running nor starting; the supervisor lowers it when the start ends either way.
    const bool start = std::holds_alternative<StartCommand>(command);
    if (start) {
        set_starting(true);
    }
    if (!shared_->sender->try_send(error_code{}, std::move(command))) {
        // The supervisor will never see this command, so the flag raised above has to be lowered
        // here.
        if (start) {
            set_starting(false);
        }
        return fail(std::string("Failed to send command: ") +
                    (shared_->sender->is_open() ? "no available capacity" : "channel closed"));
    }
    return {};
}

bool ServerManager::starting() const
{
    return shared_->starting.load(std::memory_order_acquire);
}

void ServerManager::set_starting(bool starting) const
{
    shared_->starting.store(starting, std::memory_order_release);
}

// The supervisor stores key and port before it raises this flag, so a reader that sees true finds
// both set.
bool ServerManager::running() const
{
    return shared_->running.load(std::memory_order_acquire);
}

void ServerManager::set_running(bool running) const
{
    shared_->running.store(running, std::memory_order_release);
}

// Takes a plain number, so a port once set cannot go back to none; a stored port does not show
// that a server runs.
void ServerManager::set_port(std::uint16_t port) const
{
    std::lock_guard lock(shared_->port_mutex);
    shared_->port = port;
}

std::optional<std::uint16_t> ServerManager::get_port() const
{
    std::lock_guard lock(shared_->port_mutex);
    return shared_->port;
}

void ServerManager::set_api_key(std::string key) const
{
    std::lock_guard lock(shared_->port_mutex);
    shared_->api_key = std::move(key);
}

std::string ServerManager::get_api_key() const
{
    std::lock_guard lock(shared_->port_mutex);
    return shared_->api_key;
}

void ServerManager::set_running_on(std::string text) const
{
    std::lock_guard lock(shared_->port_mutex);
    shared_->running_on = std::move(text);
}

std::string ServerManager::get_running_on() const
{
    std::lock_guard lock(shared_->port_mutex);
    return shared_->running_on;
}

int inference_slots()
{
    // Worked out once, at the first call; later changes to the variable have no effect. "3" gives
    // 3, while "0", "5", "2x" and an empty value give the default of 1.
    static const int slots = [] {
        if (const char* value = std::getenv("ZENFOLD_INFERENCE_SLOTS"); value != nullptr) {
            char* end = nullptr;
            const long parsed = std::strtol(value, &end, 10);
            if (end != value && *end == '\0' && parsed >= 1 && parsed <= kMaxServerSlots) {
                return static_cast<int>(parsed);
            }
        }
        return kDefaultServerSlots;
    }();
    return slots;
}

std::string new_server_key()
{
    unsigned char bytes[32];
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the bytes already filled.
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without the kernel's random source there is no key to be had; an unguessable one is required.
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
    return hex_encode(bytes, sizeof bytes);
}

// ---- Paths and ports

Result<std::filesystem::path> get_pid_file_path(const AppHandle& app)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir) {
        return fail("Failed to get app data dir");
    }
    return *data_dir / kPidFileName;
}

std::optional<std::uint16_t> find_available_port(std::uint16_t first)
{
    // Keeps all 100 candidates within 16 bits: starting at 65435, the last one tried is 65534.
    if (first > 65435) {
        return std::nullopt;
    }
    for (unsigned port = first; port < static_cast<unsigned>(first) + 100; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        // As a server does: a port whose last connection lingers in TIME_WAIT counts as free.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding alone does not settle it: on Linux, sockets with SO_REUSEADDR may share a port
        // until one of them listens, so listen has to succeed too.
        const bool bound =
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
        ::close(fd);
        if (bound) {
            return static_cast<std::uint16_t>(port);
        }
    }
    return std::nullopt;
}

std::vector<std::string> server_arguments(const std::filesystem::path& model, std::uint16_t port)
{
    // One context per slot (no unified cache): every request gets kServerSlotContext tokens of its own, and
    // several requests at once cannot push each other out of a shared cache.
    const int slots = inference_slots();
    // The context size is the total over all slots: 3 slots give 3 * 2048 = 6144 tokens. The key
    // is left out because the supervisor passes it in the child's environment.
    return {"--model",        model.string(),        "--host",       "127.0.0.1",
            "--port",         std::to_string(port),  "--ctx-size",   std::to_string(slots * kServerSlotContext),
            "--parallel",     std::to_string(slots), "--batch-size", std::to_string(kServerBatchTokens),
            "--no-kv-unified"};
}

} // namespace zenfold::ai
