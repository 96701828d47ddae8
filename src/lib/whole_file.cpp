/*
 * Reads small files into one string and replaces them through a temporary file and a rename, with
 * thin wrappers for the application's own files. Both readers size their buffer from fstat but go
 * on until read returns 0, so the reported size is a starting point and not a limit. Writing goes
 * through write_whole_file, which creates, fills, syncs and closes the new file before it takes
 * the final name; that order is what keeps a half-written file from being seen under that name.
 */
#include "lib/whole_file.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/os_error.hpp"
#include "lib/random_name.hpp"
#include "lib/unique_fd.hpp"

namespace zenfold {

Result<std::filesystem::path> app_data_file(const AppHandle& app, std::string_view name)
{
    auto dir = app.app_data_dir();
    if (!dir) {
        return fail(dir);
    }
    std::error_code error;
    std::filesystem::create_directories(*dir, error);
    if (error) {
        return fail(os_error(error));
    }
    // `name` must be relative: joining an absolute path would discard the folder.
    return *dir / name;
}

Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing, FileStep* failed_at)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // errno means something only after a failed open, so the descriptor is tested first.
    if (missing != nullptr) {
        *missing = !file.valid() && errno == ENOENT;
    }
    auto failed = [failed_at](FileStep step, int code) -> Result<std::string> {
        if (failed_at != nullptr) {
            *failed_at = step;
        }
        return fail(os_error(code));
    };
    if (!file.valid()) {
        return failed(FileStep::Open, errno);
    }
    struct stat info
    {};
    if (::fstat(file.get(), &info) != 0) {
        return failed(FileStep::Read, errno);
    }
    // The spare byte lets the end be found without growing: 10 bytes get a buffer of 11, and the
    // second read asks for 1 and gets 0. It also keeps the size above zero, since doubling 0 would
    // never make room.
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        // There must be room before each read, because a read of 0 bytes returns 0 and would pass
        // for the end of the file.
        if (used == text.size()) {
            text.resize(text.size() * 2);
        }
        const ssize_t got = ::read(file.get(), text.data() + used, text.size() - used);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failed(FileStep::Read, errno);
        }
        if (got == 0) {
            text.resize(used);
            return text;
        }
        used += static_cast<std::size_t>(got);
    }
}

Result<std::string> read_bounded_regular_file(const std::filesystem::path& path, std::size_t max_bytes, bool* missing)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (missing != nullptr) {
        *missing = !file.valid() && errno == ENOENT;
    }
    if (!file.valid()) {
        // With O_NOFOLLOW a link as the last component fails with ELOOP, so that code gets its own
        // words.
        return fail(errno == ELOOP ? std::string("not a regular file (a link)") : os_error(errno));
    }
    struct stat info
    {};
    if (::fstat(file.get(), &info) != 0) {
        return fail(os_error(errno));
    }
    // The check is made on the open descriptor, so it holds for the very file that is read, even
    // if the path is renamed meanwhile.
    if (!S_ISREG(info.st_mode)) {
        return fail("not a regular file");
    }
    const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        return fail(too_large);
    }
    // One byte more than the cap is asked for, so a file that grows past it meanwhile is seen to.
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            // With a cap of 100 and a file of 60, the buffer goes from 61 to 101. Exactly 100
            // bytes leave one free and the next read finds the end; a 101st byte fills it and is
            // refused here.
            if (used > max_bytes) {
                return fail(too_large);
            }
            text.resize(std::min(text.size() * 2, max_bytes + 1));
        }
        const ssize_t got = ::read(file.get(), text.data() + used, text.size() - used);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error(errno));
        }
        if (got == 0) {
            text.resize(used);
            return text;
        }
        used += static_cast<std::size_t>(got);
    }
}

Result<bool> write_whole_file(const std::filesystem::path& path, std::string_view text, mode_t mode, Existing existing,
                              FileStep* failed_at)
{
    // It sits in the target's folder because a rename cannot cross file systems.
    const std::filesystem::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + random_suffix() + ".tmp");
    auto failed = [failed_at](FileStep step, int code) -> Result<bool> {
        if (failed_at != nullptr) {
            *failed_at = step;
        }
        return fail(os_error(code));
    };
    // The first error is kept here and stops the later steps, so every failure after creation
    // reaches the same unlink below.
    int code = 0;
    {
        UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!out.valid()) {
            return failed(FileStep::Open, errno);
        }
        code = write_all(out.get(), text);
        // Synced before the rename, or a crash could leave the final name on a file whose bytes
        // never reached the disk.
        if (code == 0 && ::fsync(out.get()) != 0) {
            code = errno;
        }
    }
    // RENAME_NOREPLACE tests for the target and renames in one step, so a file created at the last
    // moment is kept too.
    if (code == 0 && ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(),
                                 existing == Existing::Keep ? RENAME_NOREPLACE : 0) != 0) {
        code = errno;
    }
    if (code == 0) {
        return true;
    }
    ::unlink(temporary.c_str());
    // For Existing::Keep a taken name is an answer and not a failure, so `failed_at` stays
    // untouched.
    if (code == EEXIST && existing == Existing::Keep) {
        return false;
    }
    return failed(FileStep::Write, code);
}

Result<void> replace_whole_file(const std::filesystem::path& path, std::string_view text, mode_t mode)
{
    // The bool can be dropped: with Existing::Replace a success is always true.
    if (auto written = write_whole_file(path, text, mode); !written) {
        return fail(written);
    }
    return {};
}

Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path)
{
    bool missing = false;
    auto text = read_whole_file(path, &missing);
    // Tested before the error, since a missing file also makes the read fail.
    if (missing) {
        return std::optional<std::string>();
    }
    if (!text) {
        return fail(text);
    }
    return std::optional<std::string>(std::move(*text));
}

Result<void> replace_own_file(const std::filesystem::path& path, std::string_view text)
{
    return replace_whole_file(path, text, kOwnFileMode);
}

Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& path)
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    char date[16] = {};
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    const std::string base = path.filename().string() + ".corrupt-" + date;
    for (int number = 0; number < 1000; ++number) {
        const std::filesystem::path aside =
            path.parent_path() / (number == 0 ? base : base + " (" + std::to_string(number) + ")");
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return aside;
        }
        // Only a taken name is worth another number; other errors, such as a missing source, end
        // the search at once.
        if (errno != EEXIST) {
            return fail(os_error(errno));
        }
    }
    return fail("every name for it is taken");
}

} // namespace zenfold
