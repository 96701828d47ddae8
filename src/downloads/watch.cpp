// A watched Downloads folder: inotify on the folder's direct entries, and each file moved once it is finished.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "downloads/detail.hpp"
#include "downloads/downloads.hpp"
#include "downloads/watch.hpp"
#include "journal/journal.hpp"
#include "lib/folder_watch.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"
#include "lib/unique_fd.hpp"

namespace zenfold::downloads::detail {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that was open for writing is looked at again this soon.
constexpr std::chrono::milliseconds kWriterRecheck{1000};
// Identities of filed files kept to recognise one that comes back; the oldest go first.
constexpr std::size_t kMaxSent = 4096;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE |
                                     IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// A regular file (not a symbolic link, not a folder) and its snapshot, or nothing.
std::optional<Snapshot> regular_file(const fs::path& path)
{
    struct stat info
    {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return Snapshot{info.st_dev, info.st_ino, info.st_size,
                    std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Names that are never filed: hidden ones (our own partial copies among them) and downloads still being written.
bool ignored_name(const std::string& name)
{
    return name.empty() || name.front() == '.' || is_in_progress_name(name);
}

} // namespace

// Everything of a watch; its thread alone touches the folder's state after open().
class Watch::Loop
{
public:
    Loop(const AppHandle& app, fs::path folder, fs::path intake, std::shared_ptr<SentFiles> sent)
        : app_(app.weak()), folder_(std::move(folder)), intake_(std::move(intake)), sent_(std::move(sent)),
          stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {}

    const fs::path& folder() const { return folder_; }
    const fs::path& intake() const { return intake_; }

    bool running() const
    {
        std::lock_guard lock(mutex_);
        return running_;
    }

    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(stop_fd_.get(), &one, sizeof one);
    }

    // Opens the watch and notes the files already there; the thread is started only when this succeeded.
    Result<void> open()
    {
        if (stop_fd_.get() < 0) {
            return fail("The Downloads folder cannot be watched: " + errno_text(errno));
        }
        struct stat info
        {};
        if (::stat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return fail("The Downloads folder does not exist: " + folder_.string());
        }
        inotify_ = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (inotify_.get() < 0) {
            return fail("The Downloads folder cannot be watched: " + errno_text(errno));
        }
        if (inotify_add_watch(inotify_.get(), folder_.c_str(), kWatchMask) < 0) {
            const int code = errno;
            if (code == EACCES || code == EPERM) {
                return fail("The Downloads folder cannot be read: " + folder_.string());
            }
            return fail("The Downloads folder cannot be watched: " + errno_text(code));
        }
        // Watch first, then list: what arrives meanwhile is either listed (and stays) or seen arriving.
        DIR* listing = opendir(folder_.c_str());
        if (listing == nullptr) {
            return fail("The Downloads folder cannot be read: " + folder_.string());
        }
        while (const dirent* entry = readdir(listing)) {
            std::string name(entry->d_name);
            if (!ignored_name(name)) {
                staying_.insert(std::move(name));
            }
        }
        closedir(listing);
        return {};
    }

    // The thread's loop; the text of why it ended on its own, or none when it was stopped.
    std::optional<std::string> run()
    {
        FolderWatchLoop loop;
        loop.inotify = inotify_.get();
        loop.stop_fd = stop_fd_.get();
        loop.running = [this] { return running(); };
        loop.timeout_ms = [this] { return wait_ms_for_earliest(pending_); };
        loop.handle = [this](const inotify_event& event) { handle(event); };
        loop.overflowed = [this] {
            log::error_line("Downloads watch: events were lost; looking at the whole folder again");
            rescan();
        };
        loop.settle = [this] { settle(); };
        switch (run_folder_watch(loop)) {
        case FolderWatchEnd::Stopped:
            break;
        case FolderWatchEnd::FolderGone:
            return "The Downloads folder was removed or moved: " + folder_.string();
        case FolderWatchEnd::PollFailed:
            return "The Downloads folder is no longer watched: " + errno_text(errno);
        }
        return std::nullopt;
    }

private:
    struct Pending
    {
        Snapshot snapshot;
        Clock::time_point due;
    };

    // One event of a file of the folder; the loop has taken the others.
    void handle(const inotify_event& event)
    {
        const std::string name(event.name);
        if ((event.mask & IN_MOVED_FROM) != 0) {
            // A rename within the folder keeps a file that stays staying under its new name.
            remember_rename(event.cookie, staying_.erase(name) > 0);
            pending_.erase(name);
            return;
        }
        if ((event.mask & IN_DELETE) != 0) {
            staying_.erase(name);
            pending_.erase(name);
            return;
        }
        if (ignored_name(name)) {
            return;
        }
        if ((event.mask & IN_MOVED_TO) != 0) {
            staying_.erase(name);
            if (renamed_from_staying(event.cookie)) {
                staying_.insert(name);
                pending_.erase(name);
                return;
            }
            consider(name, true);
        } else if ((event.mask & IN_CREATE) != 0) {
            staying_.erase(name);
            consider(name, true);
        } else if (!staying_.contains(name)) {
            // Written, closed or changed: the quiet time starts again.
            consider(name, false);
        }
    }

    void consider(const std::string& name, bool arrived)
    {
        auto snapshot = regular_file(folder_ / name);
        if (!snapshot) {
            pending_.erase(name);
            return;
        }
        if (arrived && sent_->take_back(*snapshot)) {
            log::line("A filed download came back to the Downloads folder and stays there: " +
                      (folder_ / name).string());
            staying_.insert(name);
            pending_.erase(name);
            return;
        }
        pending_[name] = Pending{*snapshot, Clock::now() + kQuietTime};
    }

    // Files that stayed quiet for the quiet time: moved unless a writer still has them open.
    void settle()
    {
        const auto now = Clock::now();
        std::vector<std::string> quiet;
        std::set<FileKey> keys;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.due > now) {
                ++it;
                continue;
            }
            auto snapshot = regular_file(folder_ / it->first);
            if (!snapshot) {
                it = pending_.erase(it);
                continue;
            }
            if (*snapshot != it->second.snapshot) {
                it->second = Pending{*snapshot, now + kQuietTime};
                ++it;
                continue;
            }
            if (has_download_beside(it->first)) {
                it->second.due = now + kWriterRecheck;
                ++it;
                continue;
            }
            quiet.push_back(it->first);
            keys.insert(FileKey{snapshot->dev, snapshot->ino});
            ++it;
        }
        if (quiet.empty()) {
            return;
        }
        const std::set<FileKey> written = detail::open_for_writing(keys);
        for (const std::string& name : quiet) {
            if (!running()) {
                return;
            }
            Pending& pending = pending_.at(name);
            if (written.contains(FileKey{pending.snapshot.dev, pending.snapshot.ino})) {
                pending.due = Clock::now() + kWriterRecheck;
                continue;
            }
            const Snapshot expected = pending.snapshot;
            pending_.erase(name);
            move(name, expected);
        }
    }

    // Whether a download into `name` is still being written beside it: Firefox, for one, keeps an empty file under
    // the final name while it writes "name.part", which is renamed over it at the end.
    bool has_download_beside(const std::string& name) const
    {
        return std::any_of(detail::kInProgressSuffixes.begin(), detail::kInProgressSuffixes.end(),
                           [&](std::string_view suffix) {
                               struct stat info
                               {};
                               const fs::path partial = folder_ / (name + std::string(suffix));
                               return ::lstat(partial.c_str(), &info) == 0;
                           });
    }

    void move(const std::string& name, const Snapshot& expected)
    {
        const fs::path path = folder_ / name;
        // Once more right before the move: a file that changed or went since its quiet time is left alone.
        auto now = regular_file(path);
        if (!now) {
            log::line("A download went before it was filed: " + path.string());
            return;
        }
        if (*now != expected) {
            log::line("A download changed right before it was filed; waiting for it again: " + path.string());
            pending_[name] = Pending{*now, Clock::now() + kQuietTime};
            return;
        }
        auto app = app_.lock();
        if (!app) {
            // The application is ending; the file stays for the next start.
            return;
        }
        auto moved = journal::move_files_remembering_origins(*app, {path.string()}, intake_.string());
        if (!moved) {
            // The move never overwrites and deletes the source only once a whole copy is safe, so the file is still
            // in Downloads (perhaps beside a filed copy). It is not tried again until it changes.
            log::error_line("Download left in the Downloads folder: " + moved.error());
            staying_.insert(name);
            return;
        }
        if (moved->empty()) {
            log::line("A download went before it was filed: " + path.string());
            return;
        }
        const fs::path arrived((*moved)[0]);
        auto after = regular_file(arrived);
        if (after && (after->size != expected.size || after->mtime_ns != expected.mtime_ns)) {
            log::error_line("A download changed while it was moved; filing it as it is now: " + arrived.string());
        }
        sent_->remember(after.value_or(expected));
        log::line("Filing a download: " + path.string());
    }

    // Events were lost: every visible file that is not staying may have arrived.
    void rescan()
    {
        std::error_code error;
        for (fs::directory_iterator listing(folder_, error), end; !error && listing != end; listing.increment(error)) {
            const std::string name = listing->path().filename().string();
            if (!ignored_name(name) && !staying_.contains(name)) {
                consider(name, true);
            }
        }
    }

    void remember_rename(std::uint32_t cookie, bool staying)
    {
        renames_.emplace_back(cookie, staying);
        if (renames_.size() > 64) {
            renames_.pop_front();
        }
    }

    bool renamed_from_staying(std::uint32_t cookie)
    {
        auto it = std::find_if(renames_.begin(), renames_.end(),
                               [cookie](const auto& rename) { return rename.first == cookie; });
        if (it == renames_.end()) {
            return false;
        }
        const bool staying = it->second;
        renames_.erase(it);
        return staying;
    }

    // The monitor that holds this watch is part of the application: a strong handle would keep it alive for ever.
    AppHandle::Weak app_;
    const fs::path folder_;
    const fs::path intake_;
    std::shared_ptr<SentFiles> sent_;
    UniqueFd stop_fd_;
    UniqueFd inotify_;
    // Guards running_.
    mutable std::mutex mutex_;
    bool running_ = true;

    // Only the watch's thread touches these (and open(), before the thread starts).
    std::set<std::string> staying_; // names of files that are not filed: there before, or put back
    std::map<std::string, Pending> pending_;
    std::deque<std::pair<std::uint32_t, bool>> renames_; // recent IN_MOVED_FROM cookies, and whether staying
};

void SentFiles::remember(const Snapshot& file)
{
    std::lock_guard lock(mutex_);
    files_.push_back(file);
    if (files_.size() > kMaxSent) {
        files_.pop_front();
    }
}

bool SentFiles::take_back(const Snapshot& file)
{
    std::lock_guard lock(mutex_);
    auto it = std::find_if(files_.begin(), files_.end(), [&](const Snapshot& sent) {
        return (sent.dev == file.dev && sent.ino == file.ino) ||
               (sent.size == file.size && sent.mtime_ns == file.mtime_ns);
    });
    if (it == files_.end()) {
        return false;
    }
    files_.erase(it);
    return true;
}

Watch::Watch(const AppHandle& app, fs::path folder, fs::path intake, std::shared_ptr<SentFiles> sent)
    : loop_(std::make_unique<Loop>(app, std::move(folder), std::move(intake), std::move(sent)))
{}

Watch::~Watch() = default;

const fs::path& Watch::folder() const
{
    return loop_->folder();
}

const fs::path& Watch::intake() const
{
    return loop_->intake();
}

bool Watch::running() const
{
    return loop_->running();
}

void Watch::stop()
{
    loop_->stop();
}

Result<void> Watch::open()
{
    return loop_->open();
}

std::optional<std::string> Watch::run()
{
    return loop_->run();
}

} // namespace zenfold::downloads::detail
