#pragma once

#include <cerrno>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace zenfold {

// Owns one open file descriptor and closes it on every path out, unless it was closed (and checked) before.
class UniqueFd
{
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { close(); }

    int get() const { return fd_; }
    // Hands the descriptor to a new owner.
    int release() { return std::exchange(fd_, -1); }
    bool valid() const { return fd_ >= 0; }

    // Closes now; returns 0, or the errno of a failed close (some file systems report write errors only here).
    // Closing an empty owner does nothing and returns 0.
    int close()
    {
        const int fd = std::exchange(fd_, -1);
        if (fd < 0) {
            return 0;
        }
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Writes all of `text` to `fd`, going on after short writes and interruptions. Returns 0, or the errno of the
// write that failed.
inline int write_all(int fd, std::string_view text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

} // namespace zenfold
