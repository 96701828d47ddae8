#include "file_watcher/watch_detail.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace zenfold::file_watcher::detail {

Writers open_for_writing(const std::filesystem::path& path)
{
    // Non-blocking, so that something swapped in for the file (a pipe) cannot hang the caller.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return Writers::Unknown;
    }
    // A read lease is refused with EAGAIN exactly when the file is open for writing. It is held only for the next
    // call; should a writer open the file in between, the kernel's notice comes as SIGURG, which is ignored by
    // default, instead of SIGIO, which would end the process.
    Writers writers = Writers::Unknown;
    if (fcntl(fd, F_SETSIG, SIGURG) == 0) {
        if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            writers = Writers::None;
            fcntl(fd, F_SETLEASE, F_UNLCK);
        } else if (errno == EAGAIN) {
            writers = Writers::Some;
        }
    }
    close(fd);
    return writers;
}

} // namespace zenfold::file_watcher::detail
