#include "lib/whole_file.hpp"

#include <cerrno>
#include <system_error>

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
    return *dir / name;
}

Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (missing != nullptr) {
        *missing = !file.valid() && errno == ENOENT;
    }
    if (!file.valid()) {
        return fail(os_error(errno));
    }
    struct stat info
    {};
    if (::fstat(file.get(), &info) != 0) {
        return fail(os_error(errno));
    }
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            text.resize(text.size() * 2);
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

Result<void> replace_whole_file(const std::filesystem::path& path, std::string_view text, mode_t mode)
{
    const std::filesystem::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + random_suffix() + ".tmp");
    Result<void> written = {};
    {
        UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!out.valid()) {
            return fail(os_error(errno));
        }
        if (const int code = write_all(out.get(), text); code != 0) {
            written = fail(os_error(code));
        } else if (::fsync(out.get()) != 0) {
            written = fail(os_error(errno));
        }
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = fail(os_error(errno));
    }
    if (!written) {
        ::unlink(temporary.c_str());
    }
    return written;
}

} // namespace zenfold
