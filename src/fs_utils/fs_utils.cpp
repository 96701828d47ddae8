#include "fs_utils/fs_utils.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"
#include "lib/random_name.hpp"
#include "lib/unique_fd.hpp"
#include "lib/utf8.hpp"

namespace zenfold::fs_utils {
namespace {

namespace fs = std::filesystem;

// Upper bound on numbered names tried for one file; reaching it means something other than ordinary collisions.
constexpr unsigned kMaxNumberedNames = 100000;

// A batch of copies across file systems is made durable and its sources deleted once it holds this many files or
// bytes: few flushes for many small files, and few files in two places should the process end half way.
constexpr std::size_t kCopiesPerBatch = 256;
constexpr std::uint64_t kBytesPerBatch = std::uint64_t{256} << 20;

bool stat_path(const fs::path& path, struct stat& info)
{
    return ::stat(path.c_str(), &info) == 0;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Named points of a move where a test build can have the process killed (ZENFOLD_TEST_CRASH_AT=<name>), to
// prove that a crash there loses nothing. Compiled out of the product.
void crash_point([[maybe_unused]] const char* name)
{
#ifdef ZENFOLD_TEST_HOOKS
    const char* at = std::getenv("ZENFOLD_TEST_CRASH_AT");
    if (at != nullptr && std::strcmp(at, name) == 0) {
        ::kill(::getpid(), SIGKILL);
    }
#endif
}

// Makes the folder's entries (a new name, a removed one) durable. Returns 0 or an errno.
int sync_folder(const fs::path& folder)
{
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        return errno;
    }
    if (::fsync(dir.get()) != 0) {
        return errno;
    }
    return dir.close();
}

// How long the background flush of folders waits for a burst of renames to end.
constexpr std::chrono::milliseconds kFlushDelay{50};

// Flushes folders that renames changed, in the background and coalesced: a rename moves the file in one step
// (after a power loss it is under its old name or its new one), so nothing waits on the flush, and a thousand
// renames into one folder cost one flush instead of a thousand journal commits.
class FolderSyncer
{
public:
    void request(const fs::path& folder)
    {
        {
            std::lock_guard lock(mutex_);
            const bool idle = folders_.empty();
            folders_.insert(folder.string());
            if (started_ && !idle) {
                // Already asked for; the flush to come covers this rename too.
                return;
            }
            if (!started_) {
                started_ = true;
                try {
                    std::thread([this] { run(); }).detach();
                } catch (const std::system_error&) {
                    started_ = false;
                }
            }
            if (!started_) {
                // No thread to be had: flush here and now.
                folders_.clear();
                (void)sync_folder(folder);
                return;
            }
        }
        requested_.notify_one();
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        while (true) {
            requested_.wait(lock, [this] { return !folders_.empty(); });
            // Let a burst of renames finish first: a flush in the middle of one makes every rename after it wait
            // for the journal.
            requested_.wait_for(lock, kFlushDelay, [] { return false; });
            std::set<std::string> folders;
            folders.swap(folders_);
            lock.unlock();
            for (const std::string& folder : folders) {
                (void)sync_folder(folder);
            }
            lock.lock();
        }
    }

    // Guards folders_ and started_.
    std::mutex mutex_;
    std::condition_variable requested_;
    std::set<std::string> folders_;
    bool started_ = false;
};

void sync_folder_later(const fs::path& folder)
{
    // Never destroyed: its thread may still be flushing while the process ends.
    static auto* syncer = new FolderSyncer;
    syncer->request(folder);
}

// Makes published copies and the entries of their folder durable. One copy: its data, then the folder. Several:
// the whole file system at once (syncfs, as `sync` after `cp`), which costs one journal commit where a flush per
// file would cost one each. Returns 0 or the errno of the first failure.
int make_durable(const std::vector<fs::path>& copies, const fs::path& folder)
{
    if (copies.size() > 1) {
        UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) {
            return errno;
        }
        if (::syncfs(dir.get()) != 0) {
            return errno;
        }
        return dir.close();
    }
    for (const fs::path& copy : copies) {
        UniqueFd file(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!file.valid()) {
            return errno;
        }
        if (::fsync(file.get()) != 0) {
            return errno;
        }
    }
    return sync_folder(folder);
}

// The partial files this process is writing right now, so that sweeping leftovers of a crash never takes a copy
// that a move running meanwhile is about to publish. Kept by name alone (the random part makes it unique), so that
// however the sweep spells the folder, it recognises them.
struct PartialsInFlight
{
    // Guards names.
    std::mutex mutex;
    std::set<std::string> names;
};

PartialsInFlight& partials_in_flight()
{
    static PartialsInFlight partials;
    return partials;
}

// Records a partial file as being written for as long as it lives.
class PartialInFlight
{
public:
    PartialInFlight() = default;
    PartialInFlight(const PartialInFlight&) = delete;
    PartialInFlight& operator=(const PartialInFlight&) = delete;
    ~PartialInFlight() { reset(); }

    // True when `path` was not yet in flight (a fresh random name always is not).
    bool hold(const fs::path& path)
    {
        reset();
        auto& partials = partials_in_flight();
        std::lock_guard lock(partials.mutex);
        if (!partials.names.insert(path.filename().string()).second) {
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
        auto& partials = partials_in_flight();
        std::lock_guard lock(partials.mutex);
        partials.names.erase(name_);
        name_.clear();
    }

private:
    std::string name_;
};

bool in_flight(const fs::path& path)
{
    auto& partials = partials_in_flight();
    std::lock_guard lock(partials.mutex);
    return partials.names.contains(path.filename().string());
}

// `name`, then `stem (1).ext`, `stem (2).ext`, ... A leading-dot name such as `.bashrc` has no extension, so it
// becomes `.bashrc (1)`. A numbered name that would exceed the file system's limit gets a shorter stem.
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

enum class Renamed
{
    Done,       // the file is in `folder`, or a failure after it got there is in the outcome
    CopyNeeded, // the rename cannot move this file (another file system, a folder that refuses it)
};

// Renames `source` onto `folder/name`, or the next free numbered name, never replacing a file; the folder is then
// flushed in the background. File systems without the no-replace rename get a hard link and the removal of the source,
// which fail on a taken name just as atomically.
Renamed rename_into(const fs::path& source, const fs::path& folder, const std::string& name, MoveOutcome& outcome)
{
    for (unsigned number = 0; number < kMaxNumberedNames; ++number) {
        const fs::path candidate = folder / numbered_name(name, number);
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            outcome.path = candidate;
            sync_folder_later(folder);
            return Renamed::Done;
        }
        int code = errno;
        if (code == EINVAL || code == ENOSYS) {
            if (::link(source.c_str(), candidate.c_str()) == 0) {
                outcome.path = candidate;
                if (const int synced = sync_folder(folder); synced != 0) {
                    outcome.error = MoveError{MoveStep::Remove, os_error(synced)};
                    return Renamed::Done;
                }
                if (::unlink(source.c_str()) != 0) {
                    outcome.error = MoveError{MoveStep::Remove, os_error(errno)};
                }
                return Renamed::Done;
            }
            code = errno;
        }
        if (code != EEXIST) {
            // EXDEV above all; a folder that refuses the rename (permissions, an append-only folder) gets the
            // copy too, whose own steps then say what failed, as they always did.
            return Renamed::CopyNeeded;
        }
    }
    return Renamed::CopyNeeded;
}

// Across file systems, the first half: copy to a partial file and publish it under `name` or the next free numbered
// name. The source is untouched; it may go once the copy is durable (make_durable).
MoveOutcome copy_and_publish(const fs::path& source, const fs::path& folder, const std::string& name)
{
    MoveOutcome outcome;
    PartialInFlight held;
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

// Across file systems: copy and publish, flush the copy and the folder, and only then delete the source. A crash at
// any point leaves the source or a complete, durable copy.
MoveOutcome copy_into(const fs::path& source, const fs::path& folder, const std::string& name)
{
    MoveOutcome outcome = copy_and_publish(source, folder, name);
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

// The move under one rule for every caller: a rename where source and folder share a file system (instant, the
// same file), a durable copy where they do not. Symbolic links and other non-regular sources take the copy,
// which files the content a link points to and refuses the rest.
MoveOutcome move_as(const fs::path& source, const fs::path& folder, const std::string& name)
{
    struct stat info
    {};
    if (::lstat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        MoveOutcome outcome;
        if (rename_into(source, folder, name, outcome) == Renamed::Done) {
            return outcome;
        }
    }
    return copy_into(source, folder, name);
}

// True when `source` lies directly in the folder described by `folder_info` (the same folder, however it is spelt).
bool lies_in(const fs::path& source, const struct stat& folder_info)
{
    const fs::path parent = source.has_parent_path() ? source.parent_path() : fs::path(".");
    struct stat parent_info
    {};
    return stat_path(parent, parent_info) && same_file(parent_info, folder_info);
}

} // namespace

bool is_partial_name(std::string_view file_name)
{
    return file_name.starts_with(kPartialPrefix);
}

MoveOutcome move_into_folder(const fs::path& source, const fs::path& folder)
{
    const fs::path name = source.filename();
    if (name.empty() || name == "." || name == "..") {
        return MoveOutcome{{}, MoveError{MoveStep::Copy, "the path names no file: " + source.string()}};
    }
    struct stat folder_info
    {};
    if (stat_path(folder, folder_info) && lies_in(source, folder_info)) {
        return MoveOutcome{source, std::nullopt};
    }
    return move_as(source, folder, name.string());
}

MoveOutcome move_into_folder_as(const fs::path& source, const fs::path& folder, const std::string& name)
{
    const fs::path as(name);
    if (name.empty() || as != as.filename() || name == "." || name == "..") {
        return MoveOutcome{{}, MoveError{MoveStep::Copy, "not a file name: " + name}};
    }
    struct stat folder_info
    {};
    if (stat_path(folder, folder_info) && lies_in(source, folder_info) && source.filename() == as) {
        return MoveOutcome{source, std::nullopt};
    }
    return move_as(source, folder, name);
}

Result<std::size_t> remove_partial_leftovers(const fs::path& folder)
{
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        return fail(os_error(error));
    }
    std::vector<fs::path> leftovers;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (is_partial_name(it->path().filename().string()) && !in_flight(it->path())) {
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

bool directory_exists(const std::string& path)
{
    struct stat info
    {};
    return stat_path(path, info) && S_ISDIR(info.st_mode);
}

Result<void> create_directory(const std::string& path)
{
    struct stat info
    {};
    if (!stat_path(path, info)) {
        std::error_code error;
        fs::create_directories(path, error);
        if (error) {
            return fail("Failed to create directory: " + os_error(error));
        }
        return {};
    }
    if (S_ISDIR(info.st_mode)) {
        return {};
    }
    return fail("Path exists but is not a directory: " + path);
}

Result<std::string> get_app_data_dir(const AppHandle& app)
{
    auto dir = app.app_data_dir();
    if (!dir) {
        return fail("Failed to get app data directory: " + dir.error());
    }
    std::error_code error;
    fs::create_directories(*dir, error);
    if (error) {
        return fail("Failed to create app data directory: " + os_error(error));
    }
    std::string text = dir->string();
    if (!utf8::valid_utf8(text)) {
        return fail("Failed to convert path to string");
    }
    return text;
}

Result<void> move_file(const std::string& source, const std::string& destination)
{
    struct stat source_info
    {};
    if (!stat_path(source, source_info)) {
        return fail("Source file does not exist: " + source);
    }
    const fs::path target(destination);
    if (target.has_parent_path()) {
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        if (error) {
            return fail("Failed to create destination directory: " + os_error(error));
        }
    }

    // The source itself (or a link to it) at the destination: the file is where it should be.
    struct stat target_info
    {};
    const bool target_exists = stat_path(target, target_info);
    if (target_exists && same_file(source_info, target_info)) {
        return {};
    }
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == ".." || (target_exists && S_ISDIR(target_info.st_mode))) {
        return fail("Failed to copy file: " + os_error(EISDIR));
    }

    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const MoveOutcome outcome = move_as(source, folder, name.string());
    if (outcome.ok()) {
        return {};
    }
    if (outcome.error->step == MoveStep::Copy) {
        return fail("Failed to copy file: " + outcome.error->error);
    }
    return fail("Failed to remove original file: " + outcome.error->error);
}

bool is_same_or_inside(const fs::path& path, const fs::path& folder)
{
    std::error_code error;
    const fs::path resolved_path = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error) {
        return false;
    }
    const fs::path resolved_folder = fs::weakly_canonical(fs::absolute(folder, error), error);
    if (error) {
        return false;
    }
    const auto folder_end =
        std::mismatch(resolved_folder.begin(), resolved_folder.end(), resolved_path.begin(), resolved_path.end()).first;
    // A trailing separator leaves an empty last component on the folder's side.
    return folder_end == resolved_folder.end() ||
           (std::next(folder_end) == resolved_folder.end() && folder_end->empty());
}

namespace {

// A dropped folder's name as the user knows it ("Scans" of "/home/ada/Scans/"), else the path as passed ("/").
std::string shown_folder_name(const std::string& source)
{
    const fs::path folder(source);
    std::string shown = (folder.filename().empty() ? folder.parent_path().filename() : folder.filename()).string();
    if (shown.empty() || shown == "." || shown == "..") {
        return source;
    }
    return shown;
}

} // namespace

Result<void> refuse_folders_in_library(const AppHandle& app, const std::vector<std::string>& sources)
{
    std::optional<fs::path> library;
    for (const std::string& source : sources) {
        if (!directory_exists(source)) {
            continue;
        }
        if (!library) {
            auto config = config::load_config_record(app);
            if (!config || config->main_directory.empty()) {
                return {};
            }
            library = config->main_directory;
        }
        if (is_same_or_inside(source, *library)) {
            return fail("Cannot file the folder '" + shown_folder_name(source) + "': it is inside the library folder " +
                        library->string() +
                        ", where filed files go, so its files would be filed again and again in a loop");
        }
    }
    return {};
}

Result<DropPlan> plan_moves(const std::vector<std::string>& sources, const std::string& destination_dir)
{
    DropPlan plan;
    plan.files.reserve(sources.size());
    for (const std::string& source : sources) {
        struct stat info
        {};
        if (!stat_path(source, info) || !S_ISDIR(info.st_mode)) {
            plan.files.push_back(source);
            continue;
        }
        const fs::path folder(source);
        const std::string shown = shown_folder_name(source);
        if (is_same_or_inside(destination_dir, folder)) {
            std::string refusal = "Cannot file the folder '" + shown + "': the files are filed into ";
            refusal += destination_dir;
            refusal += ", which is inside it, so they would go round in a loop";
            return fail(std::move(refusal));
        }
        std::vector<std::string> found;
        std::error_code error;
        // The entry looked at last: when descending into it fails, it is the folder that cannot be read.
        fs::path where = folder;
        for (fs::recursive_directory_iterator walk(folder, error), end; !error && walk != end; walk.increment(error)) {
            const fs::directory_entry& entry = *walk;
            where = entry.path();
            if (entry.path().filename().native().starts_with('.')) {
                walk.disable_recursion_pending();
                continue;
            }
            // Links are neither followed nor filed: what they point to is somewhere else.
            std::error_code status_error;
            if (fs::is_regular_file(entry.symlink_status(status_error))) {
                found.push_back(entry.path().string());
            }
        }
        if (error) {
            return fail("Cannot file the folder '" + shown + "': " + where.string() +
                        " cannot be read: " + os_error(error));
        }
        std::sort(found.begin(), found.end());
        plan.files.insert(plan.files.end(), std::make_move_iterator(found.begin()),
                          std::make_move_iterator(found.end()));
        plan.folders.push_back(folder);
    }
    return plan;
}

void remove_empty_folders(const fs::path& folder)
{
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::recursive_directory_iterator walk(folder, error), end; !error && walk != end; walk.increment(error)) {
        if (walk->is_directory(error) && !walk->is_symlink(error)) {
            folders.push_back(walk->path());
        }
        error.clear();
    }
    // Deeper folders have longer paths than the folders that hold them.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
    folders.push_back(folder);
    for (const fs::path& path : folders) {
        // rmdir removes only an empty folder, so whatever is left in one keeps it.
        ::rmdir(path.c_str());
    }
}

Result<std::vector<std::string>> move_files(const std::vector<std::string>& dropped, const std::string& destination_dir)
{
    auto plan = plan_moves(dropped, destination_dir);
    if (!plan) {
        return fail(plan.error());
    }
    const std::vector<std::string>& sources = plan->files;

    std::error_code error;
    fs::create_directories(destination_dir, error);
    if (error) {
        return fail("Failed to create destination directory: " + os_error(error));
    }

    struct stat folder_info
    {};
    if (!stat_path(destination_dir, folder_info)) {
        return fail("Failed to create destination directory: " + os_error(errno));
    }

    // Copies across file systems are settled in batches, as cp + sync + rm would: copied and published, flushed
    // together (one journal commit instead of one per file), and only then are their sources deleted.
    struct Pending
    {
        const std::string* source;
        fs::path copy;
    };
    std::vector<Pending> pending;
    std::uint64_t pending_bytes = 0;
    auto settle = [&]() -> Result<void> {
        if (pending.empty()) {
            return {};
        }
        std::vector<fs::path> copies;
        for (const auto& file : pending) {
            copies.push_back(file.copy);
        }
        if (const int synced = make_durable(copies, destination_dir); synced != 0) {
            return fail("Failed to remove original file " + *pending.front().source + ": " + os_error(synced));
        }
        crash_point("before-unlink");
        for (const auto& file : pending) {
            if (::unlink(file.source->c_str()) != 0) {
                return fail("Failed to remove original file " + *file.source + ": " + os_error(errno));
            }
        }
        pending.clear();
        pending_bytes = 0;
        return {};
    };

    std::vector<std::string> moved;
    moved.reserve(sources.size());
    // A drop comes from one folder or a few: whether a source's folder is the destination is asked once per folder.
    std::string last_parent;
    bool last_parent_is_destination = false;
    for (const std::string& source : sources) {
        struct stat info
        {};
        if (::lstat(source.c_str(), &info) != 0) {
            continue;
        }
        // A regular file is renamed where it can be; a symbolic link is followed (its target's content is filed).
        const bool plain_file = S_ISREG(info.st_mode);
        if (S_ISLNK(info.st_mode) && !stat_path(source, info)) {
            continue;
        }
        const fs::path source_path(source);
        const fs::path name = source_path.filename();
        if (name.empty() || name == "." || name == "..") {
            return fail("Invalid source path: " + source);
        }
        if (!utf8::valid_utf8(destination_dir) || !utf8::valid_utf8(name.native())) {
            return fail("Failed to convert destination path to string");
        }
        const std::string parent = source_path.has_parent_path() ? source_path.parent_path().native() : ".";
        if (parent != last_parent) {
            last_parent = parent;
            struct stat parent_info
            {};
            last_parent_is_destination = stat_path(parent, parent_info) && same_file(parent_info, folder_info);
        }
        if (last_parent_is_destination) {
            moved.push_back(source);
            continue;
        }
        MoveOutcome outcome;
        bool renamed = false;
        if (plain_file) {
            renamed = rename_into(source, destination_dir, name.string(), outcome) == Renamed::Done;
        }
        if (!renamed) {
            outcome = copy_and_publish(source, destination_dir, name.string());
        }
        if (!outcome.ok()) {
            // What was copied before the failure is settled first, so its sources go as they would have.
            if (auto settled = settle(); !settled) {
                return fail(settled.error());
            }
            const char* what =
                outcome.error->step == MoveStep::Copy ? "Failed to copy file " : "Failed to remove original file ";
            return fail(what + source + ": " + outcome.error->error);
        }
        moved.push_back(outcome.path.string());
        if (!renamed) {
            pending.push_back(Pending{&source, outcome.path});
            pending_bytes += static_cast<std::uint64_t>(info.st_size);
            if (pending.size() >= kCopiesPerBatch || pending_bytes >= kBytesPerBatch) {
                if (auto settled = settle(); !settled) {
                    return fail(settled.error());
                }
            }
        }
    }
    if (auto settled = settle(); !settled) {
        return fail(settled.error());
    }
    for (const fs::path& folder : plan->folders) {
        remove_empty_folders(folder);
    }
    return moved;
}

Result<std::uint32_t> merge_category(const AppHandle& app, const std::string& source_category,
                                     const std::string& target_category)
{
    log::line("Merging category: " + source_category + " " + target_category);
    // Both names must name a folder inside the library: ".." or "a/b" would reach outside it, ".tmp" is the intake.
    for (const std::string* name : {&source_category, &target_category}) {
        if (auto valid = config::validate_category_name(*name); !valid) {
            return fail(valid.error());
        }
    }

    auto config = config::load_config_record(app);
    if (!config) {
        return fail(config.error());
    }
    const fs::path library(config->main_directory);
    const fs::path source_dir = library / source_category;
    const fs::path target_dir = library / target_category;

    struct stat source_info
    {};
    struct stat target_info
    {};
    if (!stat_path(source_dir, source_info)) {
        return fail("Source directory does not exist: " + source_dir.string());
    }
    if (!stat_path(target_dir, target_info)) {
        return fail("Target directory does not exist: " + target_dir.string());
    }
    // Moving a folder's files onto themselves would only renumber them; refuse before touching anything.
    if (same_file(source_info, target_info)) {
        return fail("Cannot merge a category into itself: " + source_category);
    }
    std::error_code error;
    fs::create_directories(target_dir, error);
    if (error) {
        return fail("Failed to create target category directory: " + os_error(error));
    }

    fs::directory_iterator listing(source_dir, error);
    if (error) {
        return fail("Failed to read source directory: " + os_error(error));
    }
    log::line("Entries: " + source_dir.string());
    // The listing is read whole before anything moves, so removing entries cannot disturb the reading.
    std::vector<fs::path> entries;
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        entries.push_back(listing->path());
    }
    if (error) {
        return fail("Failed to read directory entry: " + os_error(error));
    }

    std::uint32_t count = 0;
    for (const fs::path& entry : entries) {
        const fs::path name = entry.filename();
        if (name.empty()) {
            return fail("Invalid file path: " + entry.string());
        }
        if (is_partial_name(name.string())) {
            // An interrupted copy; its source was never deleted.
            if (!in_flight(entry)) {
                ::unlink(entry.c_str());
            }
            continue;
        }
        struct stat info
        {};
        if (!stat_path(entry, info) || !S_ISREG(info.st_mode)) {
            continue;
        }
        const MoveOutcome outcome = move_as(entry, target_dir, name.string());
        if (!outcome.ok()) {
            const char* what =
                outcome.error->step == MoveStep::Copy ? "Failed to copy file " : "Failed to remove original file ";
            return fail(what + entry.string() + ": " + outcome.error->error);
        }
        ++count;
    }

    fs::directory_iterator rest(source_dir, error);
    if (error) {
        return fail("Failed to read source directory: " + os_error(error));
    }
    if (rest == fs::directory_iterator()) {
        if (::rmdir(source_dir.c_str()) != 0) {
            return fail("Failed to remove empty source directory: " + os_error(errno));
        }
    }
    // The merged category's description goes to the target when that has none; else it is dropped. The files
    // have moved either way: a configuration that cannot be written is logged, not reported as a failed merge.
    if (auto current = config::load_config_record(app);
        current && config::merge_category_hint(*current, source_category, target_category)) {
        auto path = config::get_config_path(app);
        auto saved = path ? config::save_config_to_file(*current, *path) : Result<void>(fail(path.error()));
        if (!saved) {
            log::error_line("Failed to move the description of the merged category: " + saved.error());
        }
    }
    return count;
}

} // namespace zenfold::fs_utils
