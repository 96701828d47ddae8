/*
 * Keeps the list of files on their way to their folders, announces each change as an event, and
 * estimates how long a file has left. A file enters through `queued` or `reading`, moves on
 * through `stage`, and goes out through `left`, which counts its outcome for the batch. Figures
 * from model requests pass through `measure` into moving averages, and `estimate` and
 * `progress_of` work from those. One mutex guards the entries, averages and batch counts. Helpers
 * such as `set_stage`, `payload`, `ordered` and `measure` take no lock and need the caller to hold
 * it, while events are sent after it is released.
 */
#include "categorizer/in_progress.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <tuple>
#include <utility>
#include <vector>

namespace zenfold::categorizer {
namespace {

using Json = nlohmann::ordered_json;

// Weight of the newest measurement in the moving averages: the last few files count, older ones fade.
constexpr double kNewest = 0.5;

// The first value is taken as it is; later ones move the average halfway: 40, then 20 gives 30,
// then 20 again gives 25. Zero, negative and non-finite values are dropped, so a division by a
// zero time in `measure` leaves no trace and a stored average is above zero, which the estimates
// need to divide by it.
void blend(std::optional<double>& average, double value)
{
    if (!std::isfinite(value) || value <= 0) {
        return;
    }
    average = average ? (1 - kNewest) * *average + kNewest * value : value;
}

// Lists the stages that are furthest along first, then the files waiting for the model, then those being read, then
// those that have no task yet: the order in which they will reach their folders.
int group_of(Stage stage, bool in_model_queue)
{
    // Callers compare the result with fixed numbers: 0 and 1 are files with the model or past it,
    // 2 and more are files still to come to it. Renumbering the groups would break `estimate`,
    // `ahead_of`, `payload`, `list` and `request_done`.
    switch (stage) {
    case Stage::Filing:
    case Stage::Review:
        return 0;
    case Stage::Choosing:
    case Stage::Summarising:
        return 1;
    case Stage::Waiting:
        // Waiting covers two situations: a file that waits for its turn with the model, and one
        // that is merely listed.
        return in_model_queue ? 2 : 4;
    case Stage::Reading:
        return 3;
    }
    return 4;
}

// Token counts and timings are accepted in these two stages alone, so a report that comes late,
// after the file has moved on, changes nothing.
bool with_model(Stage stage)
{
    return stage == Stage::Summarising || stage == Stage::Choosing;
}

std::string plural(std::size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Names that are not UTF-8 travel with replacement characters, as everywhere else in the pages.
Json text_value(const std::string& text)
{
    // Writing the text out with the replacing handler and parsing it again leaves a valid string.
    // Without this, a bad byte in a name would make a later strict dump of the event throw.
    return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace

std::string_view stage_text(Stage stage)
{
    switch (stage) {
    case Stage::Waiting:
        return "waiting";
    case Stage::Reading:
        return "reading";
    case Stage::Summarising:
        return "summarising";
    case Stage::Choosing:
        return "choosing category";
    case Stage::Filing:
        return "filing";
    case Stage::Review:
        return "review";
    }
    return "waiting";
}

// Files for review shorten the text, as the split between model and rules is then left out. By
// model 3, by rules 2, review 0 gives "5 files filed: 3 by the model, 2 by keyword rules"; 2, 1, 4
// gives "3 filed, 4 to review"; 0, 0, 1 gives "1 file to review".
std::string batch_text(std::size_t by_model, std::size_t by_rules, std::size_t to_review)
{
    if (to_review > 0) {
        const std::size_t filed = by_model + by_rules;
        return filed == 0 ? plural(to_review, "file", "files") + " to review"
                          : std::to_string(filed) + " filed, " + std::to_string(to_review) + " to review";
    }
    std::string text = plural(by_model + by_rules, "file", "files") + " filed";
    std::vector<std::string> parts;
    if (by_model > 0) {
        parts.push_back(std::to_string(by_model) + " by the model");
    }
    if (by_rules > 0) {
        parts.push_back(std::to_string(by_rules) + " by keyword rules");
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? ": " : ", ") + parts[i];
    }
    return text;
}

// Path and name change together here: `removed_at` finds entries by the path, `order_rules` by the
// name.
void InProgress::Entry::set_path(const std::string& intake_path)
{
    path = intake_path;
    name = std::filesystem::path(intake_path).filename().string();
}

// A width of 0 becomes 1, because `estimate` divides by it.
InProgress::InProgress(Hooks hooks, std::size_t model_width)
    : hooks_(std::move(hooks)), width_(model_width == 0 ? 1 : model_width)
{}

// Must run before the new entry is inserted, since an empty list is the sign that a new batch
// starts. The old counts stay until then, so `batch` can still report the batch that ended last.
void InProgress::begin_batch_if_idle()
{
    if (entries_.empty()) {
        batch_since_ = hooks_.clock();
        batch_model_ = 0;
        batch_rules_ = 0;
        batch_review_ = 0;
    }
}

// Every change of stage takes a fresh order number, which puts the file at the back of its new
// group. It also resets the event limiter, so progress right after the stage's own event is held
// back.
void InProgress::set_stage(Entry& entry, Stage stage)
{
    entry.stage = stage;
    entry.since = hooks_.clock();
    entry.order = next_order_++;
    entry.last_event = entry.since;
    entry.reading_detail.clear();
    entry.reading_fraction = 0;
    // The summary and the category question are separate requests. Without this reset the second
    // would start with the token counts and first-token time of the first.
    if (with_model(stage)) {
        entry.progress = {};
        entry.request_began = entry.since;
        entry.first_token_at.reset();
    }
}

// A key already listed is left untouched and sends no event, so announcing the same file twice
// does not set it back to waiting.
void InProgress::queued(const std::string& key, const std::string& path)
{
    Json event;
    {
        std::lock_guard lock(mutex_);
        if (entries_.contains(key)) {
            return;
        }
        begin_batch_if_idle();
        Entry& entry = entries_[key];
        entry.arrival = next_arrival_++;
        entry.set_path(path);
        set_stage(entry, Stage::Waiting);
        event = payload(key, entry);
    }
    // Sent with the mutex released, so a hook may call back into this object.
    hooks_.emit("file-stage", event);
}

// Gives the entry to a task, listing the file first if `queued` never did. False means that
// `order_rules` has claimed the entry; nothing has been changed then, and the file belongs to the
// claimer.
bool InProgress::reading(const std::string& key, const std::string& path)
{
    Json event;
    // Files listed at this path that no task has and that are not this one: the path holds another file now (one
    // put in their place), so they are gone.
    std::vector<std::string> replaced;
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        if (found != entries_.end() && found->second.claimed) {
            return false;
        }
        for (const auto& [other_key, other] : entries_) {
            if (other_key != key && other.path == path && !other.has_task && !other.claimed) {
                replaced.push_back(other_key);
            }
        }
        begin_batch_if_idle();
        // An existing entry is kept, and with it its arrival number; only a new one draws the next
        // number.
        auto [placed, created] = entries_.try_emplace(key);
        Entry& entry = placed->second;
        if (created) {
            entry.arrival = next_arrival_++;
        }
        entry.set_path(path);
        entry.has_task = true;
        entry.in_model_queue = false;
        set_stage(entry, Stage::Reading);
        event = payload(key, entry);
    }
    hooks_.emit("file-stage", event);
    // `left` takes the mutex itself, so this has to wait until the block above has released it.
    // The new file is listed by now, so removing the replaced ones does not empty the list and end
    // the batch early.
    for (const std::string& gone : replaced) {
        left(gone, Outcome::NotFiled);
    }
    return true;
}

void InProgress::stage(const std::string& key, Stage stage)
{
    Json event;
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        if (found == entries_.end()) {
            return;
        }
        Entry& entry = found->second;
        // Waiting set through this method means waiting for the model, unlike the waiting set by
        // `queued`. The flag is what tells the two apart in `group_of`.
        entry.in_model_queue = stage == Stage::Waiting;
        set_stage(entry, stage);
        event = payload(key, entry);
    }
    hooks_.emit("file-stage", event);
}

// Keeps the newest page and fraction for a file being read, and sends them at a limited rate. A
// new detail text goes out at once, while a mere change of fraction waits for the limit. Zero
// pages stands for an image.
void InProgress::reading_progress(const std::string& key, int page, int pages, double fraction)
{
    const std::string detail = pages > 0
                                   ? "Reading text from page " + std::to_string(page) + " of " + std::to_string(pages)
                                   : std::string("Reading text from the image");
    Json event;
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        if (found == entries_.end() || found->second.stage != Stage::Reading) {
            return;
        }
        Entry& entry = found->second;
        const bool new_detail = entry.reading_detail != detail;
        // Stored before the rate check, so a held-back update still shows in the next event or in
        // `list`.
        entry.reading_detail = detail;
        entry.reading_fraction = std::clamp(fraction, 0.0, 1.0);
        const double now = hooks_.clock();
        if (!new_detail && now - entry.last_event < 1.0 / kProgressEventsPerSecond) {
            return;
        }
        entry.last_event = now;
        event = payload(key, entry);
    }
    hooks_.emit("file-stage", event);
}

void InProgress::request_progress(const std::string& key, const ai::RequestProgress& progress)
{
    Json event;
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        if (found == entries_.end() || !with_model(found->second.stage)) {
            return;
        }
        Entry& entry = found->second;
        const double now = hooks_.clock();
        entry.progress = progress;
        // Noted even when the event below is held back: `measure` splits the request's time into
        // prompt and answer at this moment.
        if (progress.generated > 0 && !entry.first_token_at) {
            entry.first_token_at = now;
        }
        if (now - entry.last_event < 1.0 / kProgressEventsPerSecond) {
            return;
        }
        entry.last_event = now;
        event = payload(key, entry);
    }
    hooks_.emit("file-stage", event);
}

// Has to be called while the file is still in its summarising or choosing stage, since `measure`
// ignores an entry in another one.
void InProgress::request_done(const std::string& key, const ai::RequestProgress& progress)
{
    std::vector<Json> events;
    {
        std::lock_guard lock(mutex_);
        // Estimates need averages from both kinds of request, so this turns true only after a
        // summary and a category question have been measured.
        const bool estimated = full_file_seconds().has_value();
        measure(key, progress);
        // The first measurement of the session gives every file its estimate: each is sent once, so the files
        // that wait do not stay without one until their turn. Later changes reach them with their next stage.
        if (!estimated && full_file_seconds()) {
            // Walking the sorted list with a running count spares `payload` from sorting the list
            // again for each file.
            std::size_t ahead = 0;
            for (const auto* item : ordered()) {
                events.push_back(payload(item->first, item->second, ahead));
                if (group_of(item->second.stage, item->second.in_model_queue) >= 2) {
                    ++ahead;
                }
            }
        }
    }
    for (const auto& event : events) {
        hooks_.emit("file-stage", event);
    }
}

void InProgress::measure(const std::string& key, const ai::RequestProgress& progress)
{
    auto found = entries_.find(key);
    if (found == entries_.end() || !with_model(found->second.stage)) {
        return;
    }
    const Entry& entry = found->second;
    const double now = hooks_.clock();
    // The server's own timings when it gives them; else what the stream showed: the prompt was read until the
    // first token, the answer came after it.
    if (progress.prompt_per_second) {
        blend(speeds_.prompt_per_second, *progress.prompt_per_second);
    } else if (entry.first_token_at && progress.prompt_tokens > 0) {
        // 1000 prompt tokens with the request begun at 10 s and the first token at 12 s give 500
        // tokens per second.
        blend(speeds_.prompt_per_second,
              static_cast<double>(progress.prompt_tokens) / (*entry.first_token_at - entry.request_began));
    }
    if (progress.generated_per_second) {
        // The first token marks the start of the measured time, so it is not counted: 41 tokens,
        // the last 2 s after the first, give 40 / 2 = 20 per second. A single token gives no rate.
        blend(speeds_.generated_per_second, *progress.generated_per_second);
    } else if (entry.first_token_at && progress.generated > 1) {
        blend(speeds_.generated_per_second,
              static_cast<double>(progress.generated - 1) / (now - *entry.first_token_at));
    }
    // Sizes are averaged apart for the two requests, because their prompts and answers can differ
    // widely in length.
    const bool summary = entry.stage == Stage::Summarising;
    blend(summary ? speeds_.summary_prompt : speeds_.category_prompt, static_cast<double>(progress.prompt_tokens));
    blend(summary ? speeds_.summary_answer : speeds_.category_answer, static_cast<double>(progress.generated));
}

// Drops the entries at a path whose file is gone, and tells whether there were any. Entries with a
// task or a claim stay, as those leave through whoever holds them. The keys are gathered first
// because `left` locks the mutex and erases from the map.
bool InProgress::removed_at(const std::string& path)
{
    std::vector<std::string> gone;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, entry] : entries_) {
            if (entry.path == path && !entry.has_task && !entry.claimed) {
                gone.push_back(key);
            }
        }
    }
    for (const std::string& key : gone) {
        left(key, Outcome::NotFiled);
    }
    return !gone.empty();
}

// Takes a file off the list and counts its outcome. An unknown key is ignored, so a second call
// for the same file neither counts it twice nor sends a second event.
void InProgress::left(const std::string& key, Outcome outcome)
{
    Json left_event;
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        if (found == entries_.end()) {
            return;
        }
        const std::string name = std::move(found->second.name);
        entries_.erase(found);
        // Counts the calls that have erased their entry but not yet sent its event. When two
        // threads remove the last two files, the one that empties the list may be ahead of the
        // other's "file-left"; the finished batch is held until the count is back to zero, so
        // "batch-done" comes after both.
        ++leaving_;
        if (outcome == Outcome::Model) {
            ++batch_model_;
        } else if (outcome == Outcome::Rules) {
            ++batch_rules_;
        } else if (outcome == Outcome::Proposed) {
            ++batch_review_;
        }
        left_event = Json::object();
        left_event["name"] = text_value(name);
        left_event["decided_by"] = outcome == Outcome::Model   ? Json("model")
                                   : outcome == Outcome::Rules ? Json("rules")
                                                               : Json(nullptr);
        if (outcome == Outcome::Proposed) {
            left_event["to_review"] = true;
        }
        // A batch in which no file was filed or proposed ends without an event.
        if (entries_.empty() && batch_model_ + batch_rules_ + batch_review_ > 0) {
            Json done = Json::object();
            done["filed"] = batch_model_ + batch_rules_;
            done["by_model"] = batch_model_;
            done["by_rules"] = batch_rules_;
            done["to_review"] = batch_review_;
            // A clock that was set back would otherwise give a negative duration.
            done["seconds"] = std::max(0.0, hooks_.clock() - batch_since_);
            done["text"] = batch_text(batch_model_, batch_rules_, batch_review_);
            batches_done_.push_back(std::move(done));
        }
    }
    hooks_.emit("file-left", left_event);
    std::vector<Json> ended;
    {
        std::lock_guard lock(mutex_);
        if (--leaving_ == 0) {
            // Swapped out under the mutex, so each finished batch is sent by one thread only.
            ended.swap(batches_done_);
        }
    }
    for (Json& done : ended) {
        // A notification only for a batch worth one: more than a handful of files, or longer than a minute.
        // Files kept for review wait for the user: any of them is worth one.
        const bool worth = done["filed"].get<std::size_t>() > 5 || done["to_review"].get<std::size_t>() > 0 ||
                           done["seconds"].get<double>() > 60;
        // Without a `notifications_on` hook, notifications count as on.
        done["notify"] = worth && (!hooks_.notifications_on || hooks_.notifications_on());
        hooks_.emit("batch-done", done);
    }
}

// Asks for a file, found by name, to be decided by the rules. With a task at work the order is
// only noted, for `rules_ordered` to report. Without one the entry is claimed for the caller, who
// must then file it and call `left`, as `task_ended` passes claimed entries over.
RulesClaim InProgress::order_rules(const std::string& name)
{
    Json event;
    std::string key;
    {
        std::lock_guard lock(mutex_);
        // Two files of one name can be listed at once (one being filed as another of its name arrives): the order
        // goes to the first to arrive that can still take it.
        Entries::iterator chosen = entries_.end();
        bool listed = false;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            const Entry& entry = it->second;
            if (entry.name != name) {
                continue;
            }
            listed = true;
            if (entry.stage != Stage::Filing && !entry.claimed &&
                (chosen == entries_.end() || entry.arrival < chosen->second.arrival)) {
                chosen = it;
            }
        }
        // A listed name with no eligible entry is being filed or already claimed; a name not found
        // at all is unknown. Neither answer carries a key.
        if (chosen == entries_.end()) {
            return RulesClaim{listed ? RulesOrder::AlreadyFiling : RulesOrder::Unknown, {}};
        }
        key = chosen->first;
        Entry& entry = chosen->second;
        entry.rules_ordered = true;
        if (entry.has_task) {
            return RulesClaim{RulesOrder::Ordered, key};
        }
        // From here `reading` refuses the file and `removed_at` leaves it alone, so no task can
        // start on it beside the claimer.
        entry.claimed = true;
        set_stage(entry, Stage::Filing);
        event = payload(key, entry);
    }
    hooks_.emit("file-stage", event);
    return RulesClaim{RulesOrder::Claimed, key};
}

// Clears up after a task, however it ended. If the file was filed, its entry is already gone and
// the counted outcome stands; an entry still here leaves as not filed.
void InProgress::task_ended(const std::string& key)
{
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        if (found == entries_.end() || found->second.claimed) {
            return;
        }
    }
    // Only a claim takes an entry from its task, and a claimed entry leaves through its claimer alone.
    left(key, Outcome::NotFiled);
}

// Unlike the order number, the arrival number does not change with the stage. None when the file
// is not listed.
std::optional<std::uint64_t> InProgress::arrival_of(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return found->second.arrival;
}

bool InProgress::rules_ordered(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    return found != entries_.end() && found->second.rules_ordered;
}

// Returns a copy, which stays valid after the entry has left the list.
std::optional<std::string> InProgress::path_of(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return found->second.path;
}

// The pointers lead into `entries_`, so they may be used only while the caller still holds the
// mutex.
std::vector<const InProgress::Entries::value_type*> InProgress::ordered() const
{
    std::vector<const Entries::value_type*> items;
    items.reserve(entries_.size());
    for (const auto& item : entries_) {
        items.push_back(&item);
    }
    std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
        return std::make_tuple(group_of(a->second.stage, a->second.in_model_queue), a->second.order) <
               std::make_tuple(group_of(b->second.stage, b->second.in_model_queue), b->second.order);
    });
    return items;
}

// The usual time of a summary and a category question together, or none until all six averages
// exist. With prompts of 2000 and 500 tokens at 500 per second and answers of 100 and 20 at 20 per
// second: 2500 / 500 + 120 / 20 = 11 s.
std::optional<double> InProgress::full_file_seconds() const
{
    const Speeds& s = speeds_;
    if (!s.prompt_per_second || !s.generated_per_second || !s.summary_prompt || !s.summary_answer ||
        !s.category_prompt || !s.category_answer) {
        return std::nullopt;
    }
    return (*s.summary_prompt + *s.category_prompt) / *s.prompt_per_second +
           (*s.summary_answer + *s.category_answer) / *s.generated_per_second;
}

std::optional<double> InProgress::request_seconds_left(const Entry& entry) const
{
    const Speeds& s = speeds_;
    const bool summary = entry.stage == Stage::Summarising;
    const auto& usual_prompt = summary ? s.summary_prompt : s.category_prompt;
    const auto& usual_answer = summary ? s.summary_answer : s.category_answer;
    if (!s.prompt_per_second || !s.generated_per_second || !usual_prompt || !usual_answer) {
        return std::nullopt;
    }
    // The request's own prompt size is used once it is reported, the usual size before that. The
    // answer's length cannot be known ahead, so the usual one stands in, and an answer that
    // outgrows it counts as zero left rather than less.
    const double prompt =
        entry.progress.prompt_tokens > 0 ? static_cast<double>(entry.progress.prompt_tokens) : *usual_prompt;
    const double prompt_left = std::max(0.0, prompt - static_cast<double>(entry.progress.prompt_done));
    const double answer_left = std::max(0.0, *usual_answer - static_cast<double>(entry.progress.generated));
    return prompt_left / *s.prompt_per_second + answer_left / *s.generated_per_second;
}

std::optional<double> InProgress::active_seconds_left(const Entry& entry) const
{
    if (entry.stage == Stage::Filing) {
        return 0.0;
    }
    auto left = request_seconds_left(entry);
    if (!left || entry.stage == Stage::Choosing) {
        return left;
    }
    const Speeds& s = speeds_;
    if (!s.category_prompt || !s.category_answer) {
        return std::nullopt;
    }
    // The category question still follows, so a whole usual one is added. Both speeds exist here,
    // since `request_seconds_left` returns none without them.
    return *left + *s.category_prompt / *s.prompt_per_second + *s.category_answer / *s.generated_per_second;
}

std::optional<double> InProgress::estimate(const std::string& key, const Entry& entry, std::size_t ahead) const
{
    if (group_of(entry.stage, entry.in_model_queue) <= 1) {
        return active_seconds_left(entry);
    }
    // A file not yet with the model waits for the files with it and the files ahead of it, `width_` at a time,
    // and then takes a whole file's time.
    auto full = full_file_seconds();
    if (!full) {
        return std::nullopt;
    }
    double busy = 0;
    for (const auto& [other_name, other] : entries_) {
        if (other_name != key && group_of(other.stage, other.in_model_queue) <= 1) {
            busy += active_seconds_left(other).value_or(*full);
        }
    }
    // With a width of 2, a whole file at 11 s, one file with the model for 5 s more and one file
    // ahead: (5 + 11) / 2 + 11 = 19 s.
    return (busy + static_cast<double>(ahead) * *full) / static_cast<double>(width_) + *full;
}

// The share done, from 0 to 1, across both requests, or the fraction of the text recognition while
// that runs. Other stages have none.
std::optional<double> InProgress::progress_of(const Entry& entry) const
{
    if (entry.stage == Stage::Reading && !entry.reading_detail.empty()) {
        return entry.reading_fraction;
    }
    if (!with_model(entry.stage)) {
        return std::nullopt;
    }
    const Speeds& s = speeds_;
    const bool summary = entry.stage == Stage::Summarising;
    const auto& usual_answer = summary ? s.summary_answer : s.category_answer;
    const auto& p = entry.progress;
    // How far this request is, weighing its prompt and its answer by their measured time once speeds are known.
    double within = 0;
    // Until an answer has been measured, the largest allowed answer stands in. The floor of 1
    // keeps the divisor below from being tiny.
    const double answer = std::max(usual_answer.value_or(static_cast<double>(ai::prompts::kMaxAnswerTokens)), 1.0);
    const double prompt_part =
        p.prompt_tokens > 0 ? std::min(1.0, static_cast<double>(p.prompt_done) / static_cast<double>(p.prompt_tokens))
                            : 0.0;
    const double answer_part = std::min(1.0, static_cast<double>(p.generated) / answer);
    double prompt_weight = 0.5;
    if (s.prompt_per_second && s.generated_per_second && p.prompt_tokens > 0) {
        const double prompt_time = static_cast<double>(p.prompt_tokens) / *s.prompt_per_second;
        const double answer_time = answer / *s.generated_per_second;
        // A prompt that takes 4 s and an answer that takes 5 s give the prompt a weight of 4 / 9,
        // so the value grows in step with time rather than with tokens.
        prompt_weight = prompt_time / (prompt_time + answer_time);
    }
    within = prompt_weight * prompt_part + (1 - prompt_weight) * answer_part;
    // The summary's share of the whole model time.
    double share = 0.5;
    if (auto full = full_file_seconds(); full && *full > 0) {
        share = (*s.summary_prompt / *s.prompt_per_second + *s.summary_answer / *s.generated_per_second) / *full;
    }
    // The summary fills the range up to its share and the category question the rest. With a share
    // of 0.8 and a request half done, that is 0.4 for the summary and 0.9 for the question.
    const double value = summary ? share * within : share + (1 - share) * within;
    return std::clamp(value, 0.0, 1.0);
}

// Files with the model or past it are not counted here, because `estimate` adds their remaining
// time separately.
std::size_t InProgress::ahead_of(const std::string& key) const
{
    std::size_t ahead = 0;
    for (const auto* item : ordered()) {
        if (item->first == key) {
            break;
        }
        if (group_of(item->second.stage, item->second.in_model_queue) >= 2) {
            ++ahead;
        }
    }
    return ahead;
}

// Builds the object that both the events and `list` carry. Callers that walk the whole list pass
// `ahead`; otherwise it is looked up here, which sorts the list.
Json InProgress::payload(const std::string& key, const Entry& entry, std::optional<std::size_t> ahead) const
{
    if (!ahead) {
        ahead = group_of(entry.stage, entry.in_model_queue) >= 2 ? ahead_of(key) : 0;
    }
    Json out = Json::object();
    out["name"] = text_value(entry.name);
    out["stage"] = stage_text(entry.stage);
    // Counted from 1: with two files ahead the position is 3.
    out["position"] = entry.stage == Stage::Waiting ? Json(*ahead + 1) : Json(nullptr);
    // Milliseconds are enough to keep files that arrived in the same second in order.
    out["since"] = std::round(entry.since * 1000) / 1000;
    auto progress = progress_of(entry);
    out["progress"] = progress ? Json(std::round(*progress * 1000) / 1000) : Json(nullptr);
    auto seconds = estimate(key, entry, *ahead);
    // Rounded up, so 0.2 s shows as 1 and zero appears only when no time is left.
    out["estimate_s"] = seconds ? Json(static_cast<std::int64_t>(std::ceil(*seconds))) : Json(nullptr);
    // Only while a file's text is recognised, so every other event keeps its keys.
    if (entry.stage == Stage::Reading && !entry.reading_detail.empty()) {
        out["detail"] = entry.reading_detail;
    }
    return out;
}

Json InProgress::list() const
{
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    std::size_t ahead = 0;
    for (const auto* item : ordered()) {
        // The running count equals what `ahead_of` would find for this file, as both follow the
        // same order.
        out.push_back(payload(item->first, item->second, ahead));
        if (group_of(item->second.stage, item->second.in_model_queue) >= 2) {
            ++ahead;
        }
    }
    return out;
}

Json InProgress::batch() const
{
    std::lock_guard lock(mutex_);
    Json out = Json::object();
    out["filed"] = batch_model_ + batch_rules_;
    out["by_model"] = batch_model_;
    out["by_rules"] = batch_rules_;
    out["to_review"] = batch_review_;
    // Null tells that no batch is running; the counts beside it are then those of the last one.
    out["since"] = entries_.empty() ? Json(nullptr) : Json(std::round(batch_since_ * 1000) / 1000);
    return out;
}

} // namespace zenfold::categorizer
