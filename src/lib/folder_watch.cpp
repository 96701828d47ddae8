/*
 * Polls an inotify descriptor together with a stop descriptor and turns what arrives into calls on
 * the loop's callbacks. A round goes timeout_ms, poll, running, queued events, settle, all on the
 * calling thread. The stop descriptor is not read here; it just wakes the poll, and running()
 * decides whether the loop ends.
 */
#include "lib/folder_watch.hpp"

#include <array>
#include <cerrno>
#include <cstddef>

#include <poll.h>
#include <unistd.h>

namespace zenfold {

FolderWatchEnd run_folder_watch(const FolderWatchLoop& loop)
{
    // Event records are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) std::array<char, std::size_t{64} * 1024> buffer{};
    while (loop.running()) {
        std::array<pollfd, 2> waits{{{loop.inotify, POLLIN, 0}, {loop.stop_fd, POLLIN, 0}}};
        const int ready = ::poll(waits.data(), waits.size(), loop.timeout_ms());
        // An interrupted wait goes on with ready at -1: no events are read, but settle still runs.
        if (ready < 0 && errno != EINTR) {
            return FolderWatchEnd::PollFailed;
        }
        if (!loop.running()) {
            break;
        }
        if (ready > 0 && (waits[0].revents & POLLIN) != 0) {
            // Reads until the queue is empty, which needs a non-blocking descriptor; a blocking
            // one would hang here without seeing the stop.
            while (true) {
                const ssize_t length = ::read(loop.inotify, buffer.data(), buffer.size());
                if (length <= 0) {
                    if (length < 0 && errno != EAGAIN && errno != EINTR) {
                        loop.read_failed(errno);
                    }
                    break;
                }
                for (ssize_t offset = 0; offset < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
                    // A record is the header plus len bytes of name, so the step differs from
                    // event to event.
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    if ((event->mask & IN_Q_OVERFLOW) != 0) {
                        loop.overflowed();
                    } else if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                        return FolderWatchEnd::FolderGone;
                    } else if (event->len > 0 && (event->mask & IN_ISDIR) == 0) {
                        loop.handle(*event);
                    }
                }
            }
        }
        loop.settle();
    }
    return FolderWatchEnd::Stopped;
}

} // namespace zenfold
