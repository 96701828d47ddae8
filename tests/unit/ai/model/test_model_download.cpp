#include <future>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/model/model.hpp"
#include "lib/command_modules.hpp"
#include "lib/dispatcher.hpp"
#include "model_fixture.hpp"
#include "model_host.hpp"

namespace zenfold::test {
namespace {

constexpr std::size_t kModelSize = 3 * 1024 * 1024 + 17;
const std::string kZeroDigest(64, '0');

class DownloadTest : public ModelTest
{
protected:
    DownloadTest() : source_(home_.root() / "served.gguf"), bytes_(model_bytes(kModelSize)), host_({source_})
    {
        write_file(source_, bytes_);
        EXPECT_TRUE(host_.start());
        use_settings(host_.url(), kZeroDigest, kModelSize);
    }

    void write_partial(std::size_t length)
    {
        std::filesystem::create_directories(partial_path().parent_path());
        write_file(partial_path(), bytes_.substr(0, length));
    }

    std::filesystem::path source_;
    std::string bytes_;
    ModelHost host_;
};

TEST_F(DownloadTest, FreshDownloadStreamsProgressAndRenames)
{
    auto result = ai::download_model_now(app_);
    ASSERT_TRUE(result.ok()) << result.error();

    EXPECT_EQ(read_file(model_path()), bytes_);
    EXPECT_FALSE(std::filesystem::exists(partial_path()));
    EXPECT_EQ(host_.range_headers(), std::vector<std::string>{""});

    auto events = progress();
    ASSERT_GE(events.size(), 3U); // the first "downloading", at least one chunk, "completed"
    EXPECT_EQ(
        events.front(),
        (nlohmann::json{{"downloaded", 0}, {"total", kModelSize}, {"percentage", 0.0}, {"status", "downloading"}}));
    EXPECT_EQ(events.back(),
              (nlohmann::json{
                  {"downloaded", kModelSize}, {"total", kModelSize}, {"percentage", 100.0}, {"status", "completed"}}));
    std::uint64_t last = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["status"], "downloading");
        EXPECT_GT(events[i]["downloaded"].get<std::uint64_t>(), last) << "one event per chunk, each with new bytes";
        last = events[i]["downloaded"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, kModelSize);
}

TEST_F(DownloadTest, ResumesFromThePartialFile)
{
    constexpr std::size_t kHave = 1000003;
    write_partial(kHave);

    auto result = ai::download_model_now(app_);
    ASSERT_TRUE(result.ok()) << result.error();

    EXPECT_EQ(host_.range_headers(), std::vector<std::string>{"bytes=1000003-"});
    EXPECT_EQ(read_file(model_path()), bytes_);
    auto events = progress();
    ASSERT_GE(events.size(), 3U);
    EXPECT_EQ(events[0],
              (nlohmann::json{{"downloaded", kHave}, {"total", 0}, {"percentage", 0.0}, {"status", "resuming"}}));
    EXPECT_EQ(events[1]["status"], "downloading");
    EXPECT_EQ(events[1]["downloaded"], kHave);
    EXPECT_EQ(events[1]["total"], kModelSize);
}

TEST_F(DownloadTest, EmptyPartialIsAFreshStartOnTheSameFile)
{
    write_partial(0);
    struct stat before
    {};
    ASSERT_EQ(::stat(partial_path().c_str(), &before), 0);

    auto result = ai::download_model_now(app_);
    ASSERT_TRUE(result.ok()) << result.error();

    EXPECT_EQ(host_.range_headers(), std::vector<std::string>{""});
    EXPECT_EQ(progress().front()["status"], "downloading");
    struct stat after
    {};
    ASSERT_EQ(::stat(model_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the empty partial file is appended to, not recreated";
    EXPECT_EQ(read_file(model_path()), bytes_);
}

TEST_F(DownloadTest, CutConnectionLeavesAResumablePartial)
{
    host_.set_fault(ModelHostFault::DropMidBody);
    host_.set_drop_after(1234567);
    auto first = ai::download_model_now(app_);
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(first.error().starts_with("Download error: ")) << first.error();
    EXPECT_FALSE(std::filesystem::exists(model_path()));
    ASSERT_EQ(std::filesystem::file_size(partial_path()), 1234567U);

    host_.set_fault(ModelHostFault::None);
    auto second = ai::download_model_now(app_);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(host_.range_headers().back(), "bytes=1234567-");
    EXPECT_EQ(read_file(model_path()), bytes_);
}

// Resumed answers whose Content-Range decides the outcome. Every failure leaves the partial file as it was.
TEST_F(DownloadTest, ContentRangeRulesOnResume)
{
    struct Case
    {
        ModelHostFault fault;
        std::string content_range;
        std::string error; // empty: success
    };
    const std::string total = std::to_string(kModelSize);
    const std::vector<Case> cases = {
        {ModelHostFault::IgnoreRange, "", "Missing Content-Range header"},
        {ModelHostFault::NoContentRange, "", "Missing Content-Range header"},
        {ModelHostFault::BadContentRange, "bytes 10-20/30\xff", "Missing Content-Range header"},
        {ModelHostFault::BadContentRange, "bytes 10-20/30/40", "Invalid Content-Range format"},
        {ModelHostFault::BadContentRange, "bytes 10-20", "Invalid Content-Range format"},
        {ModelHostFault::BadContentRange, "bytes 0-9/*", "Failed to parse total size from Content-Range"},
        {ModelHostFault::BadContentRange, "bytes 0-9/ 30", "Failed to parse total size from Content-Range"},
        {ModelHostFault::BadContentRange, "bytes 0-9/-30", "Failed to parse total size from Content-Range"},
        {ModelHostFault::BadContentRange, "bytes */" + total, ""},
        // A range that does not start where the partial file ends would corrupt the model.
        {ModelHostFault::BadContentRange, "bytes 0-9/" + total,
         "Content-Range does not continue the partial download: bytes 0-9/" + total},
    };
    constexpr std::size_t kHave = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content_range);
        std::filesystem::remove(model_path());
        write_partial(kHave);
        host_.set_fault(c.fault);
        host_.set_content_range(c.content_range);

        auto result = ai::download_model_now(app_);
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(read_file(model_path()), bytes_);
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(read_file(partial_path()), bytes_.substr(0, kHave));
        EXPECT_FALSE(std::filesystem::exists(model_path()));
    }
}

TEST_F(DownloadTest, CompletedReportsTheAnnouncedTotal)
{
    write_partial(4096);
    host_.set_fault(ModelHostFault::BadContentRange);
    host_.set_content_range("bytes 4096-9999/999999");

    auto result = ai::download_model_now(app_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(
        progress().back(),
        (nlohmann::json{{"downloaded", 999999}, {"total", 999999}, {"percentage", 100.0}, {"status", "completed"}}));
}

TEST_F(DownloadTest, FailuresBeforeTheBody)
{
    struct Case
    {
        ModelHostFault fault;
        std::string error;
    };
    const std::vector<Case> cases = {
        {ModelHostFault::NotFound, "Failed to download model: HTTP 404 Not Found"},
        {ModelHostFault::ServerError, "Failed to download model: HTTP 500 Internal Server Error"},
        {ModelHostFault::NoContentLength, "Content-Length header missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        host_.set_fault(c.fault);
        auto result = ai::download_model_now(app_);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(std::filesystem::file_size(partial_path()), 0U);
        EXPECT_FALSE(std::filesystem::exists(model_path()));
    }
}

TEST_F(DownloadTest, NoServerFailsToSend)
{
    host_.stop();
    auto result = ai::download_model_now(app_);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("Failed to send request: ")) << result.error();
    EXPECT_TRUE(progress().empty());
}

TEST_F(DownloadTest, FollowsRedirects)
{
    AppHandle other = AppHandle::create({{}, 1, 1});
    const std::string url = "http://127.0.0.1:" + std::to_string(host_.port()) + "/redirect/model.gguf";
    other.manage(std::make_shared<ai::ModelSettings>(ai::ModelSettings{url, kZeroDigest, kModelSize}));
    auto result = ai::download_model_now(other);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(model_path()), bytes_);
    EXPECT_EQ(host_.range_headers().size(), 2U);
}

// A partial file that already holds every byte (the rename was interrupted) gets 416 from the host; it is
// the model, so it becomes it instead of failing on every later attempt.
TEST_F(DownloadTest, CompletePartialBecomesTheModel)
{
    write_partial(kModelSize);
    auto result = ai::download_model_now(app_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(model_path()), bytes_);
    EXPECT_EQ(progress().back()["status"], "completed");
    EXPECT_EQ(progress().back()["total"], kModelSize);

    // A partial file longer than the model is not the model: the host's refusal stands.
    write_file(partial_path(), bytes_ + "extra");
    auto longer = ai::download_model_now(app_);
    ASSERT_FALSE(longer.ok());
    EXPECT_EQ(longer.error(), "Failed to download model: HTTP 416 Range Not Satisfiable");
}

TEST_F(DownloadTest, PartialThatCannotBeOpened)
{
    std::filesystem::create_directories(partial_path());
    auto result = ai::download_model_now(app_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to open partial file: Is a directory");
}

TEST_F(DownloadTest, RenameOntoAFolderFails)
{
    std::filesystem::create_directories(model_path() / "inside");
    auto result = ai::download_model_now(app_);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("Failed to rename file: ")) << result.error();
    EXPECT_EQ(read_file(partial_path()), bytes_) << "the finished bytes stay for the next attempt";
}

// The command table's rows: asynchronous, answered through the dispatcher with JSON or the error text.
TEST_F(DownloadTest, CommandsAnswerThroughTheTable)
{
    Dispatcher table;
    register_ai_model_commands(table);
    auto call = [&](const std::string& name, const nlohmann::json& args) {
        std::promise<Reply> answered;
        table.dispatch(name, args, CallContext{app_, "main"},
                       [&answered](Reply reply) { answered.set_value(std::move(reply)); });
        return answered.get_future().get();
    };

    Reply installed = call("is_model_installed", nlohmann::json::object());
    EXPECT_EQ(installed.kind, Reply::Kind::Ok);
    EXPECT_EQ(installed.value, false);

    // A "window" key from the page is ignored.
    Reply downloaded = call("download_model", {{"window", "settings"}});
    EXPECT_EQ(downloaded.kind, Reply::Kind::Ok);
    EXPECT_TRUE(downloaded.value.is_null());
    EXPECT_EQ(progress().back()["status"], "completed");

    EXPECT_EQ(call("is_model_installed", nlohmann::json::object()).value, true);
    EXPECT_EQ(call("fast_verify_model", nlohmann::json::object()).value, true);
    Reply digest = call("verify_model_sha256", nlohmann::json::object());
    EXPECT_EQ(digest.kind, Reply::Kind::Ok);
    EXPECT_EQ(digest.value, false) << "the settings carry a digest of zeros";

    std::filesystem::remove(model_path());
    host_.set_fault(ModelHostFault::NotFound);
    Reply failed = call("download_model", nlohmann::json::object());
    EXPECT_EQ(failed.kind, Reply::Kind::Error);
    EXPECT_EQ(failed.value, "Failed to download model: HTTP 404 Not Found");
    Reply missing = call("fast_verify_model", nlohmann::json::object());
    EXPECT_EQ(missing.kind, Reply::Kind::Error);
    EXPECT_EQ(missing.value, "Model file does not exist");
}

} // namespace
} // namespace zenfold::test
