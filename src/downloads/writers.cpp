#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "downloads/detail.hpp"
#include "lib/unique_fd.hpp"

namespace zenfold::downloads::detail {
namespace {

bool all_digits(const char* name)
{
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

// The access mode of descriptor `fd` of the process whose /proc folder is `process`, from the "flags:" line of its
// fdinfo (octal); none when it cannot be read (the descriptor was closed meanwhile).
std::optional<int> access_mode(int process, const char* fd)
{
    const std::string path = std::string("fdinfo/") + fd;
    UniqueFd info(openat(process, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (info.get() < 0) {
        return std::nullopt;
    }
    char text[512];
    const ssize_t length = read(info.get(), text, sizeof text - 1);
    if (length <= 0) {
        return std::nullopt;
    }
    text[length] = '\0';
    const char* flags = std::strstr(text, "flags:");
    if (flags == nullptr) {
        return std::nullopt;
    }
    return static_cast<int>(std::strtol(flags + 6, nullptr, 8)) & O_ACCMODE;
}

} // namespace

std::set<FileKey> open_for_writing(const std::set<FileKey>& files)
{
    std::set<FileKey> written;
    if (files.empty()) {
        return written;
    }
    DIR* processes = opendir("/proc");
    if (processes == nullptr) {
        return written;
    }
    while (const dirent* process_entry = readdir(processes)) {
        if (!all_digits(process_entry->d_name)) {
            continue;
        }
        UniqueFd process(openat(dirfd(processes), process_entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (process.get() < 0) {
            continue;
        }
        // Readable only for processes this one may trace: the user's own.
        const int fds_fd = openat(process.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fds_fd < 0) {
            continue;
        }
        DIR* fds = fdopendir(fds_fd);
        if (fds == nullptr) {
            close(fds_fd);
            continue;
        }
        while (const dirent* fd_entry = readdir(fds)) {
            if (!all_digits(fd_entry->d_name)) {
                continue;
            }
            struct stat target
            {};
            // Following the descriptor's link gives the open file itself, whatever its name now.
            if (fstatat(dirfd(fds), fd_entry->d_name, &target, 0) != 0 || !S_ISREG(target.st_mode)) {
                continue;
            }
            const FileKey key{target.st_dev, target.st_ino};
            if (!files.contains(key) || written.contains(key)) {
                continue;
            }
            if (auto mode = access_mode(process.get(), fd_entry->d_name); mode && *mode != O_RDONLY) {
                written.insert(key);
            }
        }
        closedir(fds);
    }
    closedir(processes);
    return written;
}

} // namespace zenfold::downloads::detail
