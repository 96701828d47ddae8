#pragma once

// What each file between the intake folder and its category folder is doing, inside the module.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/agents/agents.hpp"

namespace zenfold::categorizer {

enum class Stage
{
    Waiting,
    Reading,
    Summarising,
    Choosing,
    Filing,
    // Decided, and kept for the user's review instead of filed (its last stage).
    Review,
};

// The stage in the words the pages show: "waiting", "reading", "summarising", "choosing category", "filing",
// "review".
std::string_view stage_text(Stage stage);

// How a file came out: filed by the model, by the keyword rules, kept for review, or not filed (gone, or an error).
enum class Outcome
{
    Model,
    Rules,
    Proposed,
    NotFiled,
};

// What file_by_rules_now has to do for a file, given its stage when asked.
enum class RulesOrder
{
    // No such file in progress.
    Unknown,
    // Its move has begun: too late.
    AlreadyFiling,
    // Its task is running (reading, waiting for the model or with it): the task sees the order and files it by the
    // rules, leaving the model queue or stopping its request.
    Ordered,
    // Still waiting in the intake queue without a task: the caller files it now, and the task that comes for it
    // later finds it taken.
    Claimed,
};

// What order_rules did, and the key of the file it did it for (empty when Unknown or AlreadyFiling).
struct RulesClaim
{
    RulesOrder order = RulesOrder::Unknown;
    std::string key;
};

// The files in progress, their stages, the speeds measured this session, and the batch they belong to. Sends
// "file-stage" on every stage change and on request progress at most kProgressEventsPerSecond times a second per
// file, "file-left" when a file leaves, and "batch-done" when the last file of a batch has left. One lock guards
// everything; events are sent outside it.
//
// A file is known by a key its callers choose, which tells one file from another of the same name (the
// categoriser uses the file's identity on disk: a file that arrives while another of its name is still being filed
// is another entry, and the first one's end cannot take it from the list). The pages know files by their name, the
// last part of the intake path.
class InProgress
{
public:
    using Emit = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;
    // Seconds since the epoch (tests set the time).
    using Clock = std::function<double()>;

    struct Hooks
    {
        Emit emit;
        Clock clock;
        // Whether the user wants a notification when a batch is done (read when a batch ends).
        std::function<bool()> notifications_on;
    };

    InProgress(Hooks hooks, std::size_t model_width);

    // A file has arrived in the intake folder at `path`: waiting for a task. Nothing when its key is listed.
    void queued(const std::string& key, const std::string& path);
    // A task begins with the file: reading. False when file_by_rules_now took the file before its task came.
    bool reading(const std::string& key, const std::string& path);
    // A stage change of a listed file (nothing for a file not listed, as when tests file one directly).
    void stage(const std::string& key, Stage stage);
    // The file's text is being recognised (a scan or a photo), page `page` of `pages` (0 of 0: an image of one
    // page), `fraction` of it done: the list shows "Reading text from page 2 of 3" or "Reading text from the image"
    // in place of the stage. Nothing unless the file is reading.
    void reading_progress(const std::string& key, int page, int pages, double fraction);
    // A model request of the file moved on.
    void request_progress(const std::string& key, const ai::RequestProgress& progress);
    // A model request of the file has ended with an answer: its speeds go into the estimates.
    void request_done(const std::string& key, const ai::RequestProgress& progress);
    // The file has left the list.
    void left(const std::string& key, Outcome outcome);
    // The watcher's task for the file has ended without filing it: the file leaves the list, unless
    // file_by_rules_now claimed it, whose filing then says how it left.
    void task_ended(const std::string& key);
    // The file at `path` went away from the intake folder: the files listed there that no task has yet leave the
    // list (a task notices by itself). True when one left.
    bool removed_at(const std::string& path);

    // The user asked for the keyword rules for the file of that name (the first to arrive that is not yet being
    // moved, when two of one name are listed).
    RulesClaim order_rules(const std::string& name);
    bool rules_ordered(const std::string& key) const;
    // The file's place in the order files arrived (first listed), for the queue for the model.
    std::optional<std::uint64_t> arrival_of(const std::string& key) const;
    // The file's path in the intake folder, as last reported.
    std::optional<std::string> path_of(const std::string& key) const;

    // Every file, in queue order, as "file-stage" carries them.
    nlohmann::ordered_json list() const;
    // The batch so far: {"filed", "by_model", "by_rules", "to_review", "since"} (since: null when no batch runs).
    nlohmann::ordered_json batch() const;

    static constexpr double kProgressEventsPerSecond = 4;

private:
    struct Entry
    {
        // The path in the intake folder, and its last part, which the pages show.
        std::string path;
        std::string name;
        void set_path(const std::string& intake_path);
        Stage stage = Stage::Waiting;
        // Waiting for the model (not yet for a task).
        bool in_model_queue = false;
        double since = 0;
        // Order of arrival in the present stage.
        std::uint64_t order = 0;
        // Order of arrival in the list.
        std::uint64_t arrival = 0;
        ai::RequestProgress progress;
        // While its text is recognised: what the list shows, and how far it is (its payload's "detail").
        std::string reading_detail;
        double reading_fraction = 0;
        double request_began = 0;
        std::optional<double> first_token_at;
        double last_event = -1;
        bool rules_ordered = false;
        // A task has the file (from reading on).
        bool has_task = false;
        // Taken by file_by_rules_now before any task had it.
        bool claimed = false;
    };

    // Measured this session: speeds and the usual size of each request, as moving averages.
    struct Speeds
    {
        std::optional<double> prompt_per_second;
        std::optional<double> generated_per_second;
        std::optional<double> summary_prompt, summary_answer, category_prompt, category_answer;
    };

    using Entries = std::map<std::string, Entry>;

    std::vector<const Entries::value_type*> ordered() const;
    // The event of one file; `ahead` (files before it that are not yet with the model) is counted when not given.
    nlohmann::ordered_json payload(const std::string& key, const Entry& entry,
                                   std::optional<std::size_t> ahead = std::nullopt) const;
    std::size_t ahead_of(const std::string& key) const;
    std::optional<double> full_file_seconds() const;
    std::optional<double> request_seconds_left(const Entry& entry) const;
    std::optional<double> active_seconds_left(const Entry& entry) const;
    std::optional<double> estimate(const std::string& key, const Entry& entry, std::size_t position) const;
    std::optional<double> progress_of(const Entry& entry) const;
    void set_stage(Entry& entry, Stage stage);
    // Takes a finished request's speeds and sizes into the averages (the lock held).
    void measure(const std::string& key, const ai::RequestProgress& progress);
    void begin_batch_if_idle();

    Hooks hooks_;
    const std::size_t width_;
    // Guards everything below.
    mutable std::mutex mutex_;
    Entries entries_;
    std::uint64_t next_order_ = 0;
    std::uint64_t next_arrival_ = 0;
    Speeds speeds_;
    double batch_since_ = 0;
    std::size_t batch_model_ = 0;
    std::size_t batch_rules_ = 0;
    std::size_t batch_review_ = 0;
    // Files whose "file-left" is being sent, and the ended batches whose "batch-done" waits for them: events are
    // sent outside the lock, so a batch's end is held until every file that left before it has been told.
    std::size_t leaving_ = 0;
    std::vector<nlohmann::ordered_json> batches_done_;
};

// "12 files filed: 9 by the model, 3 by keyword rules"; the parts that are zero are left out. With files kept for
// review: "12 filed, 5 to review", or "5 files to review" when none was filed.
std::string batch_text(std::size_t by_model, std::size_t by_rules, std::size_t to_review = 0);

} // namespace zenfold::categorizer
