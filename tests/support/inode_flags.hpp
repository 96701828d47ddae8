#pragma once

// Files and folders that refuse changes even to root, which ignores permissions: the inode flags append-only and
// immutable, set for the life of an object. Header-only; for the unit tests.

#include <filesystem>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zenfold::test {

// Sets `flag` (FS_APPEND_FL: a folder keeps its entries, a file takes only appends; FS_IMMUTABLE_FL: nothing
// changes) on `path` until destroyed. active() is false where the file system or the process cannot set it.
class InodeFlag
{
public:
    InodeFlag(std::filesystem::path path, int flag) : path_(std::move(path)), flag_(flag) { active_ = change(true); }
    InodeFlag(const InodeFlag&) = delete;
    InodeFlag& operator=(const InodeFlag&) = delete;
    ~InodeFlag()
    {
        if (active_) {
            change(false);
        }
    }
    bool active() const { return active_; }

private:
    bool change(bool set) const
    {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool changed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (changed) {
            flags = set ? flags | flag_ : flags & ~flag_;
            changed = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return changed;
    }

    std::filesystem::path path_;
    int flag_;
    bool active_ = false;
};

// Makes a folder refuse the deletion of its entries: write permission taken away, or for root (which ignores
// permissions) the append-only flag. Undone on destruction so the tree can be cleaned up.
class FolderWithoutDeletions
{
public:
    explicit FolderWithoutDeletions(std::filesystem::path folder) : folder_(std::move(folder))
    {
        ::chmod(folder_.c_str(), 0555);
        if (::access(folder_.c_str(), W_OK) != 0) {
            active_ = true;
            return;
        }
        append_only_.emplace(folder_, FS_APPEND_FL);
        active_ = append_only_->active();
    }
    FolderWithoutDeletions(const FolderWithoutDeletions&) = delete;
    FolderWithoutDeletions& operator=(const FolderWithoutDeletions&) = delete;
    ~FolderWithoutDeletions()
    {
        append_only_.reset();
        ::chmod(folder_.c_str(), 0755);
    }
    bool active() const { return active_; }

private:
    std::filesystem::path folder_;
    std::optional<InodeFlag> append_only_;
    bool active_ = false;
};

} // namespace zenfold::test
