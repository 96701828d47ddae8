/*
 * Takes an exclusive flock on a file in the application data folder and keeps its descriptor open
 * while the lock object lives. acquire starts from a default object, whose outcome is Unavailable,
 * so its early returns fill in just the error text. Moving hands over the descriptor and leaves -1
 * behind, so a single object closes it and thereby lets go of the lock.
 */
#include "lib/instance_lock.hpp"
#include "lib/os_error.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zenfold {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), outcome_(other.outcome_), error_(std::move(other.error_))
{}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    // Without this check a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        outcome_ = other.outcome_;
        error_ = std::move(other.error_);
    }
    return *this;
}

InstanceLock::~InstanceLock()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

InstanceLock InstanceLock::acquire(const AppHandle& app)
{
    InstanceLock lock;
    auto dir = app.app_data_dir();
    if (!dir) {
        lock.error_ = dir.error();
        return lock;
    }
    std::error_code error;
    // A folder that already exists is no error here.
    std::filesystem::create_directories(*dir, error);
    if (error) {
        lock.error_ = os_error(error);
        return lock;
    }
    const std::filesystem::path path = *dir / "instance.lock";
    // Close-on-exec: the inference server started later must not keep the lock alive after this process ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        lock.error_ = os_error(errno);
        return lock;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        // Saved first, because close may overwrite errno.
        const int code = errno;
        ::close(fd);
        // EWOULDBLOCK means the lock is held through another open of the file; the error text
        // stays empty then.
        if (code == EWOULDBLOCK) {
            lock.outcome_ = Outcome::AlreadyRunning;
        } else {
            lock.error_ = os_error(code);
        }
        return lock;
    }
    lock.fd_ = fd;
    lock.outcome_ = Outcome::Held;
    return lock;
}

} // namespace zenfold
