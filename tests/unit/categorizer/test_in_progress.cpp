#include "categorizer/in_progress.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zenfold::categorizer {
namespace {

using Json = nlohmann::ordered_json;

struct Sent
{
    std::string name;
    Json payload;
};

// A tracker with a clock the test sets and the events it sent.
struct Fixture
{
    double now = 1'700'000'000;
    bool notifications = true;
    std::vector<Sent> sent;
    InProgress tracker;

    explicit Fixture(std::size_t width = 1)
        : tracker(InProgress::Hooks{[this](const std::string& name, const Json& payload) {
                                        sent.push_back({name, payload});
                                    },
                                    [this] { return now; }, [this] { return notifications; }},
                  width)
    {}

    std::vector<Sent> take() { return std::exchange(sent, {}); }

    // One whole model pass of `name` with the server's timings: prompts of 100 and 60 tokens read at 50 tokens a
    // second, answers of 20 and 10 tokens made at 10 a second: 2 + 2 + 1.2 + 1 = 6.2 seconds.
    void measure(const std::string& name)
    {
        tracker.reading(name, "/lib/.tmp/" + name);
        tracker.stage(name, Stage::Waiting);
        tracker.stage(name, Stage::Summarising);
        tracker.request_done(name, ai::RequestProgress{100, 100, 20, 50.0, 10.0});
        tracker.stage(name, Stage::Choosing);
        tracker.request_done(name, ai::RequestProgress{60, 60, 10, 50.0, 10.0});
        tracker.stage(name, Stage::Filing);
        tracker.left(name, Outcome::Model);
    }
};

std::vector<std::string> keys(const Json& object)
{
    std::vector<std::string> out;
    for (const auto& item : object.items()) {
        out.push_back(item.key());
    }
    return out;
}

// Text recognition of a scan: each new page is sent at once, progress within a page at most four times a second,
// and the detail goes with the reading stage.
TEST(InProgress, SendsTheRecognitionOfAScanPageByPage)
{
    Fixture f;
    ASSERT_TRUE(f.tracker.reading("scan.pdf", "/lib/.tmp/scan.pdf"));
    f.take();
    f.tracker.reading_progress("scan.pdf", 1, 2, 0.0);
    // Eight reports over 0.8 s make two events.
    for (int i = 1; i <= 8; ++i) {
        f.now += 0.1;
        f.tracker.reading_progress("scan.pdf", 1, 2, i * 0.05);
    }
    f.tracker.reading_progress("scan.pdf", 2, 2, 0.5);
    auto sent = f.take();
    ASSERT_EQ(sent.size(), 4U);
    EXPECT_EQ(keys(sent[0].payload),
              (std::vector<std::string>{"name", "stage", "position", "since", "progress", "estimate_s", "detail"}));
    EXPECT_EQ(sent[0].payload["detail"], "Reading text from page 1 of 2");
    EXPECT_EQ(sent[3].payload["detail"], "Reading text from page 2 of 2");
    EXPECT_EQ(sent[3].payload["progress"], 0.5);
    // Once read, the file's events are as before.
    f.tracker.stage("scan.pdf", Stage::Waiting);
    f.tracker.reading_progress("scan.pdf", 2, 2, 0.9);
    sent = f.take();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_FALSE(sent[0].payload.contains("detail"));
}

// A file's way through its stages: each change is sent at once, with the keys in their order; model progress is
// sent at most four times a second; leaving sends "file-left" and, for the last file, "batch-done".
TEST(InProgress, SendsEachStageAndThrottlesProgress)
{
    Fixture f;
    f.tracker.queued("a.pdf", "/lib/.tmp/a.pdf");
    f.tracker.queued("a.pdf", "/lib/.tmp/a.pdf"); // queued twice: listed once
    ASSERT_TRUE(f.tracker.reading("a.pdf", "/lib/.tmp/a.pdf"));
    f.tracker.stage("a.pdf", Stage::Waiting);
    f.now += 1;
    f.tracker.stage("a.pdf", Stage::Summarising);
    auto sent = f.take();
    ASSERT_EQ(sent.size(), 4U);
    EXPECT_EQ(keys(sent[0].payload),
              (std::vector<std::string>{"name", "stage", "position", "since", "progress", "estimate_s"}));
    std::vector<std::string> stages;
    for (const auto& event : sent) {
        EXPECT_EQ(event.name, "file-stage");
        stages.push_back(event.payload["stage"]);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"waiting", "reading", "waiting", "summarising"}));
    EXPECT_EQ(sent[2].payload["position"], 1);
    EXPECT_TRUE(sent[3].payload["position"].is_null());
    EXPECT_EQ(sent[3].payload["since"], f.now);
    EXPECT_EQ(sent[3].payload["progress"], 0.0);
    // The first file of the session has no estimate: nothing has been measured.
    EXPECT_TRUE(sent[3].payload["estimate_s"].is_null());

    // Forty progress reports over one second make four events.
    for (int i = 1; i <= 40; ++i) {
        f.now += 0.025;
        f.tracker.request_progress("a.pdf", ai::RequestProgress{200, static_cast<std::size_t>(i * 5), 0, {}, {}});
    }
    sent = f.take();
    EXPECT_EQ(sent.size(), 4U);
    // Half the weight on a prompt read in full, before the speeds are known.
    EXPECT_DOUBLE_EQ(sent.back().payload["progress"].get<double>(), 0.25);

    // A stage change goes out at once, however soon after the last event.
    f.tracker.stage("a.pdf", Stage::Choosing);
    f.tracker.stage("a.pdf", Stage::Filing);
    sent = f.take();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].payload["stage"], "choosing category");
    EXPECT_EQ(sent[1].payload["stage"], "filing");
    EXPECT_TRUE(sent[1].payload["progress"].is_null());

    f.tracker.left("a.pdf", Outcome::Rules);
    sent = f.take();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].name, "file-left");
    EXPECT_EQ(sent[0].payload, (Json{{"name", "a.pdf"}, {"decided_by", "rules"}}));
    EXPECT_EQ(sent[1].name, "batch-done");
    EXPECT_EQ(sent[1].payload["text"], "1 file filed: 1 by keyword rules");
    EXPECT_EQ(sent[1].payload["notify"], false);
    EXPECT_TRUE(f.tracker.list().empty());
}

// Estimates come from the measured speeds of this session's files: a file with the model has the rest of its
// requests left; a waiting file waits for the files ahead of it, `width` at a time.
TEST(InProgress, EstimatesFromMeasuredSpeeds)
{
    Fixture f(2);
    f.tracker.queued("early.pdf", "/lib/.tmp/early.pdf");
    f.measure("first.pdf");
    // The first measurement sends every file again, now with its estimate.
    std::vector<Json> early;
    for (const auto& event : f.take()) {
        if (event.payload.value("name", "") == "early.pdf") {
            early.push_back(event.payload);
        }
    }
    ASSERT_EQ(early.size(), 2U);
    EXPECT_TRUE(early[0]["estimate_s"].is_null());
    // ceil((first.pdf's 2.2 s of category request) / 2 + 6.2)
    EXPECT_EQ(early[1]["estimate_s"], 8);
    f.tracker.left("early.pdf", Outcome::NotFiled);
    f.take();

    f.tracker.reading("a.pdf", "/lib/.tmp/a.pdf");
    f.tracker.stage("a.pdf", Stage::Waiting);
    f.tracker.stage("a.pdf", Stage::Summarising);
    // Half of a 100-token prompt read: 1 s of prompt, 2 s of answer, then the category's 2.2 s.
    f.now += 0.5;
    f.tracker.request_progress("a.pdf", ai::RequestProgress{100, 50, 0, {}, {}});
    for (const char* name : {"b.pdf", "c.pdf", "d.pdf"}) {
        f.tracker.reading(name, std::string("/lib/.tmp/") + name);
        f.tracker.stage(name, Stage::Waiting);
    }
    f.tracker.queued("e.pdf", "/lib/.tmp/e.pdf");

    const Json list = f.tracker.list();
    ASSERT_EQ(list.size(), 5U);
    std::vector<std::string> order;
    for (const auto& item : list) {
        order.push_back(item["name"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"}));
    EXPECT_EQ(list[0]["estimate_s"], 6); // ceil(1 + 2 + 2.2)
    // b: (a's 5.2 s + 0 files ahead) / 2 + 6.2; d: (5.2 + 2 * 6.2) / 2 + 6.2; e: (5.2 + 3 * 6.2) / 2 + 6.2.
    EXPECT_EQ(list[1]["estimate_s"], 9);
    EXPECT_EQ(list[3]["estimate_s"], 15);
    EXPECT_EQ(list[4]["estimate_s"], 19); // ceil(18.1)
    EXPECT_EQ(list[1]["position"], 1);
    EXPECT_EQ(list[4]["position"], 4);
    // Progress weighs the prompt by its time (2 s of 4 s for the summary) and the summary by its share (4 of 6.2).
    EXPECT_NEAR(list[0]["progress"].get<double>(), 0.5 * 0.5 * (4.0 / 6.2), 0.001);
}

// "File by rules now": a file without a task is handed to the caller, one with a task is told, one being filed and
// an unknown one are refused; a task that comes for a file already taken leaves it alone.
TEST(InProgress, OrdersTheKeywordRules)
{
    Fixture f;
    f.tracker.queued("idle.pdf", "/lib/.tmp/idle.pdf");
    f.tracker.reading("busy.pdf", "/lib/.tmp/busy.pdf");
    f.tracker.stage("busy.pdf", Stage::Summarising);
    f.tracker.reading("moving.pdf", "/lib/.tmp/moving.pdf");
    f.tracker.stage("moving.pdf", Stage::Filing);

    EXPECT_EQ(f.tracker.order_rules("nothing.pdf").order, RulesOrder::Unknown);
    EXPECT_EQ(f.tracker.order_rules("moving.pdf").order, RulesOrder::AlreadyFiling);
    EXPECT_EQ(f.tracker.order_rules("busy.pdf").order, RulesOrder::Ordered);
    EXPECT_TRUE(f.tracker.rules_ordered("busy.pdf"));
    EXPECT_EQ(f.tracker.order_rules("idle.pdf").order, RulesOrder::Claimed);
    EXPECT_EQ(f.tracker.path_of("idle.pdf"), "/lib/.tmp/idle.pdf");
    EXPECT_EQ(f.tracker.order_rules("idle.pdf").order, RulesOrder::AlreadyFiling);
    EXPECT_FALSE(f.tracker.reading("idle.pdf", "/lib/.tmp/idle.pdf"));
    EXPECT_FALSE(f.tracker.rules_ordered("moving.pdf"));
}

// A waiting file that the user takes out of the intake folder leaves the list; a file that a task has (its move
// deletes it from the intake folder too) stays until the task says.
TEST(InProgress, RemovedWaitingFileLeaves)
{
    Fixture f;
    f.tracker.queued("gone.pdf", "/lib/.tmp/gone.pdf");
    f.tracker.reading("mine.pdf", "/lib/.tmp/mine.pdf");
    f.take();
    EXPECT_TRUE(f.tracker.removed_at("/lib/.tmp/gone.pdf"));
    EXPECT_FALSE(f.tracker.removed_at("/lib/.tmp/mine.pdf"));
    EXPECT_FALSE(f.tracker.removed_at("/lib/.tmp/unknown.pdf"));
    const auto sent = f.take();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].payload, (Json{{"name", "gone.pdf"}, {"decided_by", nullptr}}));
    EXPECT_EQ(f.tracker.list().size(), 1U);
}

// Files are known by their identity, not their name: a file that arrives while another of its name is being filed
// is listed beside it, and the first one's end (its filing, then its task's end) takes nothing from the second, nor
// ends the batch early. The rules ordered by name go to the one that can still take them.
TEST(InProgress, AFileOfTheSameNameIsAnotherFile)
{
    Fixture f;
    f.tracker.queued("inode-1", "/lib/.tmp/a.pdf");
    f.tracker.reading("inode-1", "/lib/.tmp/a.pdf");
    f.tracker.stage("inode-1", Stage::Filing);
    // Moved out of the intake folder, and a new "a.pdf" is dropped at once.
    f.tracker.queued("inode-2", "/lib/.tmp/a.pdf");
    ASSERT_EQ(f.tracker.list().size(), 2U);
    EXPECT_EQ(f.tracker.order_rules("a.pdf").key, "inode-2");
    f.take();

    f.tracker.left("inode-1", Outcome::Rules);
    f.tracker.task_ended("inode-1");
    const auto sent = f.take();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].name, "file-left");
    const auto list = f.tracker.list();
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]["name"], "a.pdf");
    EXPECT_EQ(f.tracker.path_of("inode-2"), "/lib/.tmp/a.pdf");

    // Another file put in place of one still waiting: the waiting one is gone once a task reads the path.
    f.tracker.queued("inode-3", "/lib/.tmp/b.pdf");
    f.tracker.reading("inode-4", "/lib/.tmp/b.pdf");
    EXPECT_FALSE(f.tracker.path_of("inode-3"));
    EXPECT_TRUE(f.tracker.path_of("inode-4"));
}

// A notification only for a batch of more than five files or longer than a minute, and only when the user wants
// one; no "batch-done" for a batch in which nothing was filed.
TEST(InProgress, NotifiesOnlyForBatchesWorthIt)
{
    struct Case
    {
        int files;
        double seconds;
        bool wanted;
        bool notify;
    };
    for (const Case& c :
         {Case{5, 59, true, false}, Case{6, 10, true, true}, Case{1, 61, true, true}, Case{12, 100, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.files << " files, " << c.seconds << " s");
        Fixture f;
        f.notifications = c.wanted;
        for (int i = 0; i < c.files; ++i) {
            f.tracker.queued("f" + std::to_string(i), "/lib/.tmp/f" + std::to_string(i));
        }
        f.now += c.seconds;
        for (int i = 0; i < c.files; ++i) {
            f.tracker.left("f" + std::to_string(i), i % 4 == 3 ? Outcome::Rules : Outcome::Model);
        }
        const auto sent = f.take();
        ASSERT_EQ(sent.back().name, "batch-done");
        EXPECT_EQ(sent.back().payload["filed"], c.files);
        EXPECT_EQ(sent.back().payload["notify"], c.notify);
    }
    Fixture f;
    f.tracker.queued("gone.pdf", "/lib/.tmp/gone.pdf");
    f.tracker.left("gone.pdf", Outcome::NotFiled);
    EXPECT_EQ(f.take().back().name, "file-left");

    EXPECT_EQ(batch_text(9, 3), "12 files filed: 9 by the model, 3 by keyword rules");
    EXPECT_EQ(batch_text(1, 0), "1 file filed: 1 by the model");

    // Files kept for review are counted apart, and a batch of them asks for a notification.
    EXPECT_EQ(batch_text(9, 3, 5), "12 filed, 5 to review");
    EXPECT_EQ(batch_text(0, 0, 5), "5 files to review");
    EXPECT_EQ(batch_text(0, 0, 1), "1 file to review");
    Fixture review;
    review.notifications = true;
    review.tracker.queued("a.pdf", "/lib/.tmp/a.pdf");
    review.tracker.stage("a.pdf", Stage::Review);
    EXPECT_EQ(review.take().back().payload["stage"], "review");
    review.tracker.left("a.pdf", Outcome::Proposed);
    const auto proposed = review.take();
    ASSERT_EQ(proposed.size(), 2U);
    EXPECT_EQ(proposed[0].payload, (Json{{"name", "a.pdf"}, {"decided_by", nullptr}, {"to_review", true}}));
    EXPECT_EQ(proposed[1].payload["text"], "1 file to review");
    EXPECT_EQ(proposed[1].payload["to_review"], 1);
    EXPECT_EQ(proposed[1].payload["notify"], true);
}

// Events go out after the tracker's lock is let go, so a file's "file-left" can still be on its way (a reader of
// the events that is slow, a full pipe) while the batch's last file leaves: the batch's end waits for it.
TEST(InProgress, ABatchEndsAfterEveryFileThatLeftBeforeIt)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool first_held = false;
    bool release_first = false;
    std::vector<std::string> order;
    InProgress tracker(InProgress::Hooks{[&](const std::string& event, const Json& payload) {
                                             std::unique_lock lock(mutex);
                                             if (event == "file-left" && payload["name"] == "first") {
                                                 first_held = true;
                                                 changed.notify_all();
                                                 changed.wait(lock, [&] { return release_first; });
                                             }
                                             if (event == "file-left") {
                                                 order.push_back(payload["name"].get<std::string>());
                                             } else if (event == "batch-done") {
                                                 order.push_back(event);
                                             }
                                         },
                                         [] { return 0.0; }, [] { return true; }},
                       1);
    tracker.queued("first", "/lib/.tmp/first");
    tracker.queued("last", "/lib/.tmp/last");
    std::thread first([&] { tracker.left("first", Outcome::Model); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return first_held; });
    }
    tracker.left("last", Outcome::Rules);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, std::vector<std::string>{"last"});
        release_first = true;
        changed.notify_all();
    }
    first.join();
    EXPECT_EQ(order, (std::vector<std::string>{"last", "first", "batch-done"}));
}

// A batch counts from its first file to its last; the next file starts a new one.
TEST(InProgress, CountsTheBatch)
{
    Fixture f;
    EXPECT_TRUE(f.tracker.batch()["since"].is_null());
    f.tracker.queued("a", "/lib/.tmp/a");
    f.tracker.queued("b", "/lib/.tmp/b");
    f.tracker.left("a", Outcome::Model);
    EXPECT_EQ(f.tracker.batch(),
              (Json{{"filed", 1}, {"by_model", 1}, {"by_rules", 0}, {"to_review", 0}, {"since", f.now}}));
    f.tracker.left("b", Outcome::Rules);
    f.tracker.queued("c", "/lib/.tmp/c");
    EXPECT_EQ(f.tracker.batch()["filed"], 0);
}

} // namespace
} // namespace zenfold::categorizer
