// The content index: the sizes and SHA-256 digests of the filed files, so a file about to be filed can be
// recognised as bytes the library already holds without reading the library.

#include "journal/journal.hpp"

#include <array>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "journal/store.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"
#include "lib/unique_fd.hpp"
#include "lib/whole_file.hpp"

namespace zenfold::journal {
namespace {

namespace fs = std::filesystem;
using SortedJson = nlohmann::json;

using Stamp = FileStamp;

// A filed file as the index knows it: where the journal says it is, its size and modification time when last
// looked at, and its digest once one was needed (valid for that size and time only).
struct Known
{
    fs::path path;
    std::string category;
    Stamp stamp;
    std::optional<std::string> sha256;
    // Its record was trimmed from the journal: the index's own file is the only record of it left.
    bool trimmed = false;
};

// Which filed files may have changed since the index last looked at them: inotify watches on the folders that hold
// them, read without waiting at each check, so that a check looks again at those files alone and never at the
// rest of the library. A folder is watched before a file in it is first looked at, so no later change goes unseen.
class LibraryChanges
{
public:
    LibraryChanges() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    void watch(const fs::path& folder)
    {
        std::lock_guard lock(mutex_);
        const std::string key = folder.string();
        if (!inotify_.valid() || watched_.contains(key)) {
            return;
        }
        const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(),
                                           IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_MOVED_TO |
                                               IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
        if (wd < 0) {
            // Not there (yet), or out of watches: its files are looked at at every check.
            unwatched_.insert(key);
            return;
        }
        unwatched_.erase(key);
        watched_.insert(key);
        folders_[wd] = folder;
    }

    struct Changed
    {
        bool everything = false;                   // events were lost, or there is no watch at all
        std::unordered_set<std::string> paths;     // files changed, created or moved in since the last take
        std::unordered_set<std::string> unwatched; // folders whose files must be looked at every time
    };

    Changed take()
    {
        std::lock_guard lock(mutex_);
        Changed changed;
        changed.everything = !inotify_.valid();
        alignas(inotify_event) std::array<char, std::size_t{64} * 1024> buffer{};
        while (inotify_.valid()) {
            const ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break; // none left (EAGAIN), or a failure the next take meets again
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                handle(*event, changed);
            }
        }
        changed.unwatched = unwatched_;
        return changed;
    }

private:
    void handle(const inotify_event& event, Changed& changed)
    {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            changed.everything = true;
            return;
        }
        auto folder = folders_.find(event.wd);
        if (folder == folders_.end()) {
            return;
        }
        if ((event.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) != 0) {
            // The folder went (or was moved away, and the watch with it): what is at its path now is looked at
            // every time, until a filing there watches it again.
            if ((event.mask & IN_IGNORED) == 0) {
                ::inotify_rm_watch(inotify_.get(), event.wd);
            }
            watched_.erase(folder->second.string());
            unwatched_.insert(folder->second.string());
            folders_.erase(folder);
            return;
        }
        if (event.len > 0 && (event.mask & IN_ISDIR) == 0) {
            changed.paths.insert((folder->second / event.name).string());
        }
    }

    std::mutex mutex_;
    UniqueFd inotify_;
    std::unordered_map<int, fs::path> folders_; // by watch descriptor
    std::unordered_set<std::string> watched_;
    std::unordered_set<std::string> unwatched_;
};

// One per process, in the application's registry. `mutex` guards every field; no file is read under it but the
// journal and the index's file while it is built.
struct ContentIndex
{
    std::mutex mutex;
    LibraryChanges changes;
    bool built = false;
    std::unordered_map<std::string, Known> by_id; // the records that still stand, by id
    // Held from taking what to write to having written it, so the index's file never goes back to an older state.
    std::mutex file_mutex;
};

std::shared_ptr<ContentIndex> index_of(const AppHandle& app)
{
    return app.state_or_emplace<ContentIndex>();
}

bool record_stands(const SortedJson& record)
{
    return !record.value("undone", false) && !record.value("trashed", false);
}

// The index's own file: {"files":[{"path","size","mtime_ns","sha256"}], "trimmed":[{"id","path","category"}]}.
// A digest counts only for the same path, size and modification time, so a file changed since costs a hash again.
// "trimmed" holds the standing records that a trim took from the journal, which know their files no other way.
// `journal_ids` are the ids the journal has (standing or not): the journal's word on them comes first.
void load_file(const AppHandle& app, ContentIndex& index, const std::unordered_set<std::string>& journal_ids)
{
    auto path = app_data_file(app, kContentIndexFileName);
    if (!path) {
        return;
    }
    bool missing = false;
    auto text = read_whole_file(*path, &missing);
    if (!text) {
        if (!missing) {
            log::line("The content index could not be read (" + text.error() + "); rebuilding it");
        }
        return;
    }
    const SortedJson value = SortedJson::parse(*text, nullptr, false);
    if (!value.is_object() || !value.contains("files") || !value["files"].is_array()) {
        log::line("The content index could not be read (not an index); rebuilding it");
        return;
    }
    if (auto trimmed = value.find("trimmed"); trimmed != value.end() && trimmed->is_array()) {
        for (const SortedJson& file : *trimmed) {
            if (!file.is_object() || !file.value("id", SortedJson()).is_string() ||
                !file.value("path", SortedJson()).is_string() || !file.value("category", SortedJson()).is_string()) {
                continue;
            }
            const std::string id = file["id"].get<std::string>();
            if (journal_ids.contains(id) || index.by_id.contains(id)) {
                continue;
            }
            const fs::path where = file["path"].get<std::string>();
            index.changes.watch(where.parent_path());
            if (auto stamp = stamp_of(where)) {
                index.by_id[id] = Known{where, file["category"].get<std::string>(), *stamp, std::nullopt, true};
            }
        }
    }
    std::unordered_map<std::string, std::pair<Stamp, std::string>> digests;
    for (const SortedJson& file : value["files"]) {
        if (file.is_object() && file.value("path", SortedJson()).is_string() &&
            file.value("size", SortedJson()).is_number_unsigned() &&
            file.value("mtime_ns", SortedJson()).is_number_integer() &&
            file.value("sha256", SortedJson()).is_string() &&
            file["sha256"].get_ref<const std::string&>().size() == 64) {
            digests[file["path"].get<std::string>()] = {
                Stamp{file["size"].get<std::uint64_t>(), file["mtime_ns"].get<std::int64_t>()},
                file["sha256"].get<std::string>()};
        }
    }
    for (auto& [id, known] : index.by_id) {
        auto it = digests.find(known.path.string());
        if (it != digests.end() && it->second.first == known.stamp) {
            known.sha256 = it->second.second;
        }
    }
}

// Writes the digests known now and the trimmed records. A failure is logged: the digests are made again from the
// library, though trimmed records that were never written are lost to the index.
void save_file(const AppHandle& app, ContentIndex& index)
{
    auto path = app_data_file(app, kContentIndexFileName);
    if (!path) {
        return;
    }
    std::lock_guard writing(index.file_mutex);
    SortedJson files = SortedJson::array();
    SortedJson trimmed = SortedJson::array();
    {
        std::lock_guard lock(index.mutex);
        for (const auto& [id, known] : index.by_id) {
            if (known.sha256) {
                files.push_back(SortedJson{{"path", known.path.string()},
                                           {"size", known.stamp.size},
                                           {"mtime_ns", known.stamp.mtime_ns},
                                           {"sha256", *known.sha256}});
            }
            if (known.trimmed) {
                trimmed.push_back(SortedJson{{"id", id}, {"path", known.path.string()}, {"category", known.category}});
            }
        }
    }
    const std::string text = SortedJson{{"files", std::move(files)}, {"trimmed", std::move(trimmed)}}.dump(
        -1, ' ', false, SortedJson::error_handler_t::replace);
    if (auto saved = replace_whole_file(*path, text, 0600); !saved) {
        log::error_line("Failed to write the content index: " + saved.error());
    }
}

// The records that stand, with each file's present size and time (a file no longer there is left out), then the
// index's own file: the records a trim took from the journal, and the digests kept from earlier runs. Called under
// the index's lock, once per process.
void build(const AppHandle& app, ContentIndex& index)
{
    index.built = true;
    auto journal = store::JournalIndex::read(app);
    if (!journal) {
        log::error_line("The content index could not read the filing journal: " + journal.error());
        return;
    }
    std::unordered_set<std::string> journal_ids;
    for (std::size_t at = 0; at < journal->size(); ++at) {
        auto entry = journal->entry(at);
        if (!entry) {
            continue;
        }
        journal_ids.insert(entry->record["id"].get<std::string>());
        if (!record_stands(entry->record)) {
            continue;
        }
        const fs::path path = entry->record["path"].get<std::string>();
        index.changes.watch(path.parent_path());
        if (auto stamp = stamp_of(path)) {
            index.by_id[entry->record["id"].get<std::string>()] =
                Known{path, entry->record["category"].get<std::string>(), *stamp, std::nullopt};
        }
    }
    load_file(app, index, journal_ids);
}

// The files changed since the last check are looked at again, so that one edited to another size is compared by
// the size it has now. Under the index's lock: a stat of those files alone.
void look_again_at_changed_files(ContentIndex& index)
{
    const LibraryChanges::Changed changed = index.changes.take();
    for (auto& [id, known] : index.by_id) {
        if (!changed.everything && !changed.paths.contains(known.path.string()) &&
            !changed.unwatched.contains(known.path.parent_path().string())) {
            continue;
        }
        const std::optional<Stamp> now = stamp_of(known.path);
        if (now && *now != known.stamp) {
            known.stamp = *now;
            known.sha256.reset();
        }
    }
}

} // namespace

Result<std::string> store::sha256_of_file(const fs::path& path)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return fail(os_error(errno));
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return fail("the digest could not be started");
    }
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return fail(os_error(errno));
        }
        if (got == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        return fail("the digest could not be finished");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

void store::note_contents(const AppHandle& app, const nlohmann::ordered_json& record, std::optional<std::string> sha256)
{
    auto index = index_of(app);
    const std::string id = record["id"].get<std::string>();
    const fs::path path = record["path"].get<std::string>();
    // Looked at before the lock: a stat of the file just written, once its folder is watched.
    std::optional<Stamp> stamp;
    if (record_stands(record)) {
        index->changes.watch(path.parent_path());
        stamp = stamp_of(path);
    }
    std::lock_guard lock(index->mutex);
    if (!index->built) {
        return; // the first check reads the journal, this line included
    }
    if (!stamp) {
        index->by_id.erase(id);
        return;
    }
    Known& known = index->by_id[id];
    if (!sha256 && known.path == path && known.stamp == *stamp) {
        sha256 = known.sha256; // a refile within one file system keeps the bytes and the time
    }
    known = Known{path, record["category"].get<std::string>(), *stamp, std::move(sha256)};
}

void store::keep_trimmed_contents(const AppHandle& app, const std::vector<nlohmann::ordered_json>& records)
{
    auto index = index_of(app);
    bool kept = false;
    {
        std::lock_guard lock(index->mutex);
        if (!index->built) {
            build(app, *index); // from the journal as it is still, these records included
        }
        for (const auto& record : records) {
            if (!record_stands(record)) {
                continue;
            }
            auto it = index->by_id.find(record["id"].get<std::string>());
            if (it != index->by_id.end() && !it->second.trimmed) {
                it->second.trimmed = true;
                kept = true;
            }
        }
    }
    if (kept) {
        save_file(app, *index);
    }
}

Result<std::optional<SameContent>> store::find_same_content_hashing(const AppHandle& app, const fs::path& file,
                                                                    std::string* file_sha256)
{
    const std::optional<Stamp> stamp = stamp_of(file);
    if (!stamp) {
        return fail("the file is not there: " + file.string());
    }
    auto index = index_of(app);
    struct Candidate
    {
        std::string id;
        Known known;
    };
    std::vector<Candidate> candidates;
    {
        std::lock_guard lock(index->mutex);
        if (!index->built) {
            build(app, *index);
        }
        look_again_at_changed_files(*index);
        for (const auto& [id, known] : index->by_id) {
            if (known.stamp.size == stamp->size && known.path != file) {
                candidates.push_back(Candidate{id, known});
            }
        }
    }
    if (candidates.empty()) {
        return std::optional<SameContent>{};
    }
    auto digest = store::sha256_of_file(file);
    if (!digest) {
        return fail(digest);
    }
    if (file_sha256 != nullptr) {
        *file_sha256 = *digest;
    }
    std::optional<SameContent> found;
    bool learnt = false;
    for (Candidate& candidate : candidates) {
        // A file edited since it was filed (another size or time) is hashed again; one gone is passed over.
        const std::optional<Stamp> now = stamp_of(candidate.known.path);
        if (!now || now->size != stamp->size) {
            continue;
        }
        if (*now != candidate.known.stamp || !candidate.known.sha256) {
            auto hashed = store::sha256_of_file(candidate.known.path);
            if (!hashed) {
                continue;
            }
            candidate.known.stamp = *now;
            candidate.known.sha256 = std::move(*hashed);
            learnt = true;
        }
        if (*candidate.known.sha256 == *digest) {
            found = SameContent{candidate.id, candidate.known.path, candidate.known.category};
            break;
        }
    }
    if (learnt) {
        {
            std::lock_guard lock(index->mutex);
            for (const Candidate& candidate : candidates) {
                auto it = index->by_id.find(candidate.id);
                // Unless the record moved meanwhile (an undo or refile), its digest is kept.
                if (it != index->by_id.end() && it->second.path == candidate.known.path && candidate.known.sha256) {
                    it->second.stamp = candidate.known.stamp;
                    it->second.sha256 = candidate.known.sha256;
                }
            }
        }
        save_file(app, *index);
    }
    return found;
}

Result<std::optional<SameContent>> find_same_content(const AppHandle& app, const fs::path& file,
                                                     std::string* file_sha256)
{
    return store::find_same_content_hashing(app, file, file_sha256);
}

Result<std::string> content_digest(const fs::path& file)
{
    return store::sha256_of_file(file);
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path)
{
    struct stat info
    {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return FileStamp{static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

} // namespace zenfold::journal
