// Where dropped files came from: move_files remembers, for each file it puts into the intake folder, the path it
// was dropped from, and the categoriser takes that origin when it files the file.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <sys/stat.h>

#include "fs_utils/fs_utils.hpp"
#include "journal/journal.hpp"

namespace zenfold::journal {
namespace {

namespace fs = std::filesystem;

// Origins not taken (files moved elsewhere than the intake folder, or removed before filing) are forgotten, oldest
// first, beyond this many.
constexpr std::size_t kMaxRemembered = 4096;
// The longest a filing waits for a move in flight to record its origin.
constexpr std::chrono::seconds kMaxWait{30};

// A file is known by its identity on disk, which the move into the intake folder fixes and the watcher's spelling of
// the folder cannot change; its name guards against an identity reused by a later file.
using FileKey = std::pair<dev_t, ino_t>;

struct Remembered
{
    std::string name;
    std::string origin;
};

struct OriginBook
{
    // Guards every member below; never held across a move.
    std::mutex mutex;
    std::condition_variable moved;
    std::map<FileKey, Remembered> origins;
    std::deque<FileKey> order; // oldest first; may hold keys already taken
    std::uint64_t moves_started = 0;
    std::uint64_t moves_finished = 0;

    void forget_oldest()
    {
        while (origins.size() > kMaxRemembered && !order.empty()) {
            origins.erase(order.front());
            order.pop_front();
        }
        if (order.size() > 2 * kMaxRemembered) {
            std::deque<FileKey> live;
            for (const FileKey& key : order) {
                if (origins.contains(key)) {
                    live.push_back(key);
                }
            }
            order = std::move(live);
        }
    }
};

std::shared_ptr<OriginBook> book_of(const AppHandle& app)
{
    return app.state_or_emplace<OriginBook>();
}

std::optional<FileKey> key_of(const fs::path& path)
{
    struct stat info
    {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileKey{info.st_dev, info.st_ino};
}

// Counts one move as in flight from construction to destruction, so a filing that looks for an origin meanwhile
// waits for it.
class MoveInFlight
{
public:
    explicit MoveInFlight(OriginBook& book) : book_(book)
    {
        std::lock_guard lock(book_.mutex);
        ++book_.moves_started;
    }
    MoveInFlight(const MoveInFlight&) = delete;
    MoveInFlight& operator=(const MoveInFlight&) = delete;
    ~MoveInFlight()
    {
        {
            std::lock_guard lock(book_.mutex);
            ++book_.moves_finished;
        }
        book_.moved.notify_all();
    }

    void remember(const fs::path& moved_to, const std::string& origin)
    {
        auto key = key_of(moved_to);
        if (!key) {
            return;
        }
        std::lock_guard lock(book_.mutex);
        book_.origins[*key] = Remembered{moved_to.filename().string(), origin};
        book_.order.push_back(*key);
        book_.forget_oldest();
    }

private:
    OriginBook& book_;
};

} // namespace

Result<std::vector<std::string>> move_files_remembering_origins(const AppHandle& app,
                                                                const std::vector<std::string>& sources,
                                                                const std::string& destination_dir)
{
    auto book = book_of(app);
    const auto moves = fs_utils::moves(app);
    if (sources.empty()) {
        return fs_utils::move_files(*moves, sources, destination_dir);
    }
    // A dropped folder stands for the files inside it, each with its own path as origin.
    auto plan = fs_utils::plan_moves(sources, destination_dir);
    if (!plan) {
        return fail(plan);
    }
    // One file at a time through the same operation, so each new path is paired with its source (sources that do
    // not exist give no path) and the batch keeps its rules: the first failure stops it, keeping earlier moves.
    std::vector<std::string> moved;
    moved.reserve(plan->files.size());
    for (const std::string& source : plan->files) {
        MoveInFlight in_flight(*book);
        auto one = fs_utils::move_files(*moves, {source}, destination_dir);
        if (!one) {
            return fail(one);
        }
        for (std::string& path : *one) {
            if (path != source) {
                in_flight.remember(path, source);
            }
            moved.push_back(std::move(path));
        }
    }
    for (const fs::path& folder : plan->folders) {
        fs_utils::remove_empty_folders(folder);
    }
    return moved;
}

Origin find_origin(const AppHandle& app, const fs::path& intake_path)
{
    auto key = key_of(intake_path);
    if (!key) {
        return {};
    }
    Origin found;
    found.device = static_cast<std::uint64_t>(key->first);
    found.inode = static_cast<std::uint64_t>(key->second);
    auto book = book_of(app);
    std::unique_lock lock(book->mutex);
    // A move that has published the file but not yet recorded where it came from ends within moments.
    const std::uint64_t started = book->moves_started;
    book->moved.wait_for(lock, kMaxWait,
                         [&] { return book->origins.contains(*key) || book->moves_finished >= started; });
    auto it = book->origins.find(*key);
    if (it != book->origins.end() && it->second.name == intake_path.filename().string()) {
        found.path = it->second.origin;
    }
    return found;
}

void forget_origin(const AppHandle& app, const Origin& origin)
{
    if (origin.device == 0 && origin.inode == 0) {
        return;
    }
    auto book = book_of(app);
    std::lock_guard lock(book->mutex);
    book->origins.erase(FileKey{static_cast<dev_t>(origin.device), static_cast<ino_t>(origin.inode)});
}

} // namespace zenfold::journal
