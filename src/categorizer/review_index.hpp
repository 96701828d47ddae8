#pragma once

// The proposals of this process and the index file of the review place: loaded once per process, guarded by the
// store's locks, handed out to one call at a time. Shared by the files of this module only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "categorizer/review_format.hpp"
#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::categorizer::review {

// The index: every proposal of the review place in one file, so a process lists them without opening each
// folder. The folders stay the truth; the index only saves reading them, and is made again from them whenever it
// is missing, unreadable or behind.
inline constexpr const char* kIndexFileName = "index.json";

// The proposals of this process. `mutex` guards every field; no file is touched under it.
struct Proposals
{
    std::mutex mutex;
    std::optional<std::filesystem::path> loaded_from; // the review place read at the first use
    std::map<std::string, Proposal> by_id;
    // Ids being filed or returned: a second call naming one of them is refused, so nothing moves twice.
    std::set<std::string> in_hand;
    // Held across the first reading of the review place, once per process: every caller waits for it, so no
    // proposal of this process is half written while the place is read (which would look like a leftover). Only
    // bounded reads of regular files happen under it, so no file of the place can hold it.
    std::mutex load_mutex;
    // Counts the changes of `by_id`, so the index is written once for changes that come together.
    std::uint64_t changes = 0;
    // Held while the index is written; guards `indexed`, the count of changes the index file has.
    std::mutex index_mutex;
    std::uint64_t indexed = 0;
};

// The store, loaded from the review place of the configured library at the first use. Blocking.
Result<std::shared_ptr<Proposals>> loaded(const AppHandle& app);

// Writes the index of the proposals as they are now, unless it has them already: changes made together while
// another call writes it are written once, by the next call. A failure is a line only, as the index can always be
// made again from the folders.
void save_index(Proposals& store);

// Adds a proposal just kept; the number of proposals.
std::size_t add(Proposals& store, Proposal proposal);

// Every proposal, in no order.
std::vector<Proposal> all_of(Proposals& store);

// Whether a proposal of `size` bytes is waiting: a new one of that size is hashed at once, its digest kept in its
// decision.
bool has_size(Proposals& store, std::uint64_t size);

// Learns the digest of every proposal that shares its size with another and has none yet, so copies among the
// proposals can be told; kept with the proposals (and so in the index). Blocking: hashes those files, outside the
// lock; a file changed meanwhile is left for the next time.
void learn_digests_of_copies(Proposals& store);

// Once a proposal is filed at `path`, the proposals waiting with the same bytes are copies of a filed file.
void note_filed(Proposals& store, const Proposal& filed, const std::string& path);

// Drops a proposal whose file left the review place by other means than a call of ours, unless a call has it in
// hand; whether it was dropped.
bool drop_gone(Proposals& store, const std::string& id);

// What a call did with each id it named.
struct Outcomes
{
    Json done = Json::array();
    Json refused = Json::array();

    void refuse(const std::string& id, const std::string& name, std::string reason)
    {
        refused.push_back(Json{{"id", id}, {"name", name}, {"reason", std::move(reason)}});
    }
    Json result(const char* done_key) const { return Json{{done_key, done}, {"refused", refused}}; }
};

// Takes the named proposals in hand, refusing in words those that are unknown, handled or in another call's hand.
std::vector<Proposal> take(Proposals& store, const std::vector<std::string>& ids, Outcomes& outcomes);

// The proposal is handled (filed, returned or gone, when `handled`) or left: out of hand either way. The number
// left.
std::size_t settle(Proposals& store, const std::string& id, bool handled);

} // namespace zenfold::categorizer::review
