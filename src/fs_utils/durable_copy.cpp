#include "fs_utils/detail.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "lib/os_error.hpp"
#include "lib/random_name.hpp"
#include "lib/unique_fd.hpp"
#include "lib/utf8.hpp"

namespace zenfold::fs_utils {

namespace fs = std::filesystem;

namespace detail {
namespace {

// Records a partial file as being written for as long as it lives.
class PartialInFlight
{
public:
    explicit PartialInFlight(PartialsInFlight& partials) : partials_(partials) {}
    PartialInFlight(const PartialInFlight&) = delete;
    PartialInFlight& operator=(const PartialInFlight&) = delete;
    ~PartialInFlight() { reset(); }

    // True when `path` was not yet in flight (a fresh random name always is not).
    bool hold(const fs::path& path)
    {
        reset();
        std::lock_guard lock(partials_.mutex);
        if (!partials_.names.insert(path.filename().string()).second) {
            return false;
        }
        name_ = path.filename().string();
        return true;
    }
    void reset()
    {
        if (name_.empty()) {
            return;
        }
        std::lock_guard lock(partials_.mutex);
        partials_.names.erase(name_);
        name_.clear();
    }

private:
    PartialsInFlight& partials_;
    std::string name_;
};

bool in_flight(PartialsInFlight& partials, const fs::path& path)
{
    std::lock_guard lock(partials.mutex);
    return partials.names.contains(path.filename().string());
}

bool copy_unsupported(int code)
{
    return code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == EINVAL || code == EPERM;
}

// Copies the whole of `in` (of `size` bytes when copying started) to the empty `out`, both at offset 0, with the
// kernel's copy where the file systems offer it. Returns 0 or an errno.
int copy_contents(int in, int out, off_t size)
{
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    off_t copied = 0;
    for (;;) {
        const ssize_t count = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
        if (count > 0) {
            copied += count;
            // The size seen when the copy started is the file; a later writer's bytes would belong to a file
            // that is still being written, which the caller could not delete safely anyway.
            if (copied >= size) {
                return 0;
            }
            continue;
        }
        if (count == 0) {
            // Some virtual file systems report end of file at once; only trust the kernel's copy when it
            // delivered the whole file.
            if (copied >= size) {
                return 0;
            }
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (copied == 0 && copy_unsupported(errno)) {
            break;
        }
        return errno;
    }

    // Start over with the plain copy.
    if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) != 0) {
        return errno;
    }
    for (;;) {
        const ssize_t count = ::sendfile(out, in, nullptr, kChunk);
        if (count > 0) {
            continue;
        }
        if (count == 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS) {
            break;
        }
        return errno;
    }
    if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) != 0) {
        return errno;
    }
    std::array<char, 128 * 1024> buffer{};
    for (;;) {
        const ssize_t count = ::read(in, buffer.data(), buffer.size());
        if (count == 0) {
            return 0;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        ssize_t written = 0;
        while (written < count) {
            const ssize_t step = ::write(out, buffer.data() + written, static_cast<std::size_t>(count - written));
            if (step < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            written += step;
        }
    }
}

// Writes a copy of `source` (content, permission bits, access and modification times) to a new partial file in
// `folder` and starts writing it to the disk. Returns the partial file's path, recorded in `held` while it is in
// flight; on failure nothing is left behind.
Result<fs::path> write_partial_copy(const fs::path& source, const fs::path& folder, PartialInFlight& held)
{
    // Non-blocking so that a FIFO among the sources cannot hang the call; it is refused below.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in.valid()) {
        return fail(os_error(errno));
    }
    struct stat info
    {};
    if (::fstat(in.get(), &info) != 0) {
        return fail(os_error(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return fail(os_error(EISDIR));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail("not a regular file");
    }

    fs::path partial;
    int out_fd = -1;
    for (int attempt = 0; attempt < 16 && out_fd < 0; ++attempt) {
        partial = folder / (std::string(kPartialPrefix) + random_suffix());
        if (!held.hold(partial)) {
            continue;
        }
        out_fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
        if (out_fd < 0 && errno != EEXIST) {
            return fail(os_error(errno));
        }
    }
    if (out_fd < 0) {
        return fail(os_error(EEXIST));
    }
    UniqueFd out(out_fd);

    int code = copy_contents(in.get(), out.get(), info.st_size);
    // Created with the source's permission bits; the process's mask may have dropped some, and only then is
    // the extra inode update paid.
    struct stat created
    {};
    if (code == 0 && ::fstat(out.get(), &created) != 0) {
        code = errno;
    }
    if (code == 0 && (created.st_mode & 07777) != (info.st_mode & 07777) &&
        ::fchmod(out.get(), info.st_mode & 07777) != 0) {
        code = errno;
    }
    if (code == 0) {
        const std::array<timespec, 2> times{info.st_atim, info.st_mtim};
        if (::futimens(out.get(), times.data()) != 0) {
            code = errno;
        }
    }
    // The copy must be on the disk before its source can go; start writing it now, the caller waits for it later
    // (once for a whole batch).
    if (code == 0) {
        (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    const int closed = out.close();
    if (code == 0) {
        code = closed;
    }
    if (code != 0) {
        ::unlink(partial.c_str());
        return fail(os_error(code));
    }
    return partial;
}

// Renames `partial` onto `folder/name`, or the first free numbered name, without ever replacing a file.
Result<fs::path> publish(const fs::path& partial, const fs::path& folder, const std::string& name)
{
    for (unsigned number = 0; number < kMaxNumberedNames; ++number) {
        const fs::path candidate = folder / numbered_name(name, number);
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            return candidate;
        }
        int code = errno;
        if (code == EINVAL || code == ENOSYS) {
            // File systems without the no-replace rename: a hard link fails on an existing name just as atomically.
            if (::link(partial.c_str(), candidate.c_str()) == 0) {
                ::unlink(partial.c_str());
                return candidate;
            }
            code = errno;
        }
        if (code != EEXIST) {
            return fail(os_error(code));
        }
    }
    return fail("no free name for " + name + " in " + folder.string());
}

} // namespace

void crash_point([[maybe_unused]] const char* name)
{
#ifdef ZENFOLD_TEST_HOOKS
    const char* at = std::getenv("ZENFOLD_TEST_CRASH_AT");
    if (at != nullptr && std::strcmp(at, name) == 0) {
        ::kill(::getpid(), SIGKILL);
    }
#endif
}

// A leading-dot name such as `.bashrc` has no extension, so it becomes `.bashrc (1)`. A numbered name that would
// exceed the file system's limit gets a shorter stem.
std::string numbered_name(const std::string& name, unsigned number)
{
    if (number == 0) {
        return name;
    }
    const fs::path as_path(name);
    const std::string stem = as_path.stem().string();
    const std::string extension = as_path.extension().string();
    const std::string mark = " (" + std::to_string(number) + ")";
    std::string candidate = stem + mark + extension;
    if (candidate.size() > NAME_MAX && mark.size() + extension.size() < NAME_MAX) {
        candidate = std::string(utf8::byte_prefix(stem, NAME_MAX - mark.size() - extension.size())) + mark + extension;
    }
    return candidate;
}

MoveOutcome copy_and_publish(Moves& moves, const fs::path& source, const fs::path& folder, const std::string& name)
{
    MoveOutcome outcome;
    PartialInFlight held(moves.state().partials);
    auto partial = write_partial_copy(source, folder, held);
    if (!partial) {
        outcome.error = MoveError{MoveStep::Copy, partial.error()};
        return outcome;
    }
    crash_point("after-copy");
    auto published = publish(*partial, folder, name);
    if (!published) {
        ::unlink(partial->c_str());
        outcome.error = MoveError{MoveStep::Copy, published.error()};
        return outcome;
    }
    outcome.path = std::move(*published);
    return outcome;
}

MoveOutcome copy_into(Moves& moves, const fs::path& source, const fs::path& folder, const std::string& name)
{
    MoveOutcome outcome = copy_and_publish(moves, source, folder, name);
    if (!outcome.ok()) {
        return outcome;
    }
    if (const int synced = make_durable({outcome.path}, folder); synced != 0) {
        // The copy is there but perhaps not yet on the disk: the source stays.
        outcome.error = MoveError{MoveStep::Remove, os_error(synced)};
        return outcome;
    }
    crash_point("before-unlink");
    if (::unlink(source.c_str()) != 0) {
        outcome.error = MoveError{MoveStep::Remove, os_error(errno)};
    }
    return outcome;
}

} // namespace detail

bool is_partial_name(std::string_view file_name)
{
    return file_name.starts_with(kPartialPrefix);
}

Result<std::size_t> remove_partial_leftovers(Moves& moves, const fs::path& folder)
{
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        return fail(os_error(error));
    }
    std::vector<fs::path> leftovers;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (is_partial_name(it->path().filename().string()) && !detail::in_flight(moves.state().partials, it->path())) {
            leftovers.push_back(it->path());
        }
    }
    if (error) {
        return fail(os_error(error));
    }
    std::size_t removed = 0;
    for (const auto& path : leftovers) {
        if (::unlink(path.c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}

} // namespace zenfold::fs_utils
