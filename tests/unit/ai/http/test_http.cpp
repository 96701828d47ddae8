/*
 * Checks the size limit that perform puts on an answer read whole, and that the limit leaves alone
 * an answer streamed through a callback. Each request goes to a small server on loopback, whose
 * thread accepts one connection, reads the request header and sends a chosen number of bytes. The
 * server's destructor waits for that thread, so the client has to connect once before the server
 * goes out of scope.
 */
#include "ai/http/http.hpp"

#include <cstddef>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zenfold::ai::http {
namespace {

// A server on loopback that answers one request with a body of `size` bytes, its length not announced, so only the
// client's own limit ends the transfer early.
class OneAnswerServer
{
public:
    explicit OneAnswerServer(std::size_t size)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The port is left at 0, so the kernel picks a free one and getsockname has to read it
        // back after the bind. Listening begins before the thread does, so a client may connect
        // before accept4 is reached.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, size] { answer(size); });
    }
    OneAnswerServer(const OneAnswerServer&) = delete;
    OneAnswerServer& operator=(const OneAnswerServer&) = delete;
    ~OneAnswerServer()
    {
        // After a failed setup no thread was started, and joining a thread that is not joinable
        // would throw.
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/models"; }

private:
    void answer(std::size_t size) const
    {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        std::string request;
        char buffer[4096];
        // The blank line that ends the header may be split over two reads, so the search runs over
        // all that has arrived.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(got));
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
        ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string slice(64 * 1024, 'x');
        for (std::size_t sent = 0; sent < size;) {
            // The last piece is cut to what is left: a size of 65537 takes a full slice of 65536
            // bytes and then 1 byte.
            const std::size_t piece = std::min(slice.size(), size - sent);
            // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE
            // that would end the test process.
            const ssize_t written = ::send(client, slice.data(), piece, MSG_NOSIGNAL);
            if (written <= 0) {
                break; // the client stopped reading
            }
            sent += static_cast<std::size_t>(written);
        }
        ::close(client);
    }

    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

TEST(Http, AnAnswerReadWholeIsCapped)
{
    ASSERT_TRUE(ready());
    struct Case
    {
        std::size_t size;
        bool kept;
    };
    // The limit is inclusive: exactly kMaxBodyBytes passes and one byte more fails.
    for (const Case& c : {Case{kMaxBodyBytes, true}, Case{kMaxBodyBytes + 1, false}, Case{4 * kMaxBodyBytes, false}}) {
        SCOPED_TRACE(c.size);
        OneAnswerServer server(c.size);
        Request request;
        request.url = server.url();
        request.timeout = std::chrono::seconds(30);
        Response response;
        const auto error = perform(request, response);
        if (c.kept) {
            ASSERT_FALSE(error) << error->text;
            EXPECT_EQ(response.body.size(), c.size);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->text, "the answer is larger than 8 MiB");
            EXPECT_LE(response.body.size(), kMaxBodyBytes);
        }
    }
}

// A body handed to the caller piece by piece is the caller's to bound: it is never cut.
TEST(Http, AStreamedAnswerIsNotCapped)
{
    ASSERT_TRUE(ready());
    OneAnswerServer server(kMaxBodyBytes + 1);
    Request request;
    request.url = server.url();
    Response response;
    std::size_t received = 0;
    Watch watch;
    watch.on_body = [&received](std::string_view piece) {
        received += piece.size();
        return true;
    };
    const auto error = perform(request, response, watch);
    ASSERT_FALSE(error) << error->text;
    EXPECT_EQ(received, kMaxBodyBytes + 1);
}

} // namespace
} // namespace zenfold::ai::http
