/*
 * Runs whole model downloads against a loopback host that can be told to misbehave, and checks the
 * files left behind, the Range headers the host saw and the progress events. The fixture serves a
 * small model and pins its digest and size in the handle's settings. A download collects bytes in
 * a partial file, which becomes the model by a rename once it matches. Cut or stalled transfers
 * keep the partial file for a later resume, while bytes that fail the checksum are removed.
 * Requests and events add up over a test, so after several calls the latest entry is the one that
 * counts.
 */
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/model/model.hpp"
#include "commands/command_modules.hpp"
#include "lib/dispatcher.hpp"
#include "model_fixture.hpp"
#include "model_host.hpp"

namespace zenfold::test {
namespace {

bool wait_until(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the clock, so one that already holds returns true without
    // sleeping. The 10 seconds bound the wait for something that does not happen.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// This makes 3145745 bytes. The odd 17 keep the file from being a whole number of 16 KiB or 64 KiB
// pieces, so the last piece is a short one.
constexpr std::size_t kModelSize = 3 * 1024 * 1024 + 17;
const std::string kChecksumMismatch = "Downloaded model does not match the expected checksum";

class DownloadTest : public ModelTest
{
protected:
    // Members are built in the order of their declaration, so host_ receives the path before the
    // file exists, and the body has to write the file before it starts the host. The digest is
    // taken from that file and must be known before the settings are managed.
    DownloadTest() : source_(home_.root() / "served.gguf"), bytes_(model_bytes(kModelSize)), host_({source_})
    {
        write_file(source_, bytes_);
        EXPECT_TRUE(host_.start());
        digest_ = *ai::sha256_of_file(source_);
        use_settings(host_.url(), digest_, kModelSize);
    }

    // The bytes written are a true start of the model, so a download resumed from them can still
    // end with the pinned digest.
    void write_partial(std::size_t length)
    {
        std::filesystem::create_directories(partial_path().parent_path());
        write_file(partial_path(), bytes_.substr(0, length));
    }

    std::filesystem::path source_;
    std::string bytes_;
    ModelHost host_;
    std::string digest_; // of bytes_, the pinned model
};

TEST_F(DownloadTest, FreshDownloadStreamsProgressAndRenames)
{
    auto result = ai::download_model_now(app_);
    ASSERT_TRUE(result.ok()) << result.error();

    EXPECT_EQ(read_file(model_path()), bytes_);
    EXPECT_FALSE(std::filesystem::exists(partial_path()));
    // The host notes one entry per request, empty when no Range header came, so this also shows
    // that a single request was made.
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
        EXPECT_GT(events[i]["downloaded"].get<std::uint64_t>(), last) << "each event with new bytes";
        last = events[i]["downloaded"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, kModelSize);
}

// Bytes arrive in pieces of about 16 KiB; the pages hear of them at most ten times a second, plus the first event
// and the one at 100 %, with the same payload.
TEST_F(DownloadTest, ProgressIsReportedAtMostTenTimesASecond)
{
    // The file takes 49 pieces, 48 full ones and one of 17 bytes, which at 20 ms each make about
    // 980 ms.
    host_.set_fault(ModelHostFault::Slow); // 64 KiB every 20 ms: about a second for the whole file

    const auto started = std::chrono::steady_clock::now();
    auto result = ai::download_model_now(app_);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(result.ok()) << result.error();

    auto events = progress();
    ASSERT_GE(events.size(), 3U);
    const std::size_t downloading = events.size() - 1;
    // For a run of 1.0 s the bound is 1.0 * 10 + 2 = 12 events: ten for the second, plus the first
    // and the one at 100 %.
    EXPECT_LE(static_cast<double>(downloading), seconds * 10 + 2) << seconds << " s";
    EXPECT_GE(downloading, 4U) << "progress still shows while the bytes arrive, over " << seconds << " s";
    EXPECT_EQ(
        events[events.size() - 2],
        (nlohmann::json{
            {"downloaded", kModelSize}, {"total", kModelSize}, {"percentage", 100.0}, {"status", "downloading"}}));
    EXPECT_EQ(events.back()["status"], "completed");
}

TEST_F(DownloadTest, ResumesFromThePartialFile)
{
    constexpr std::size_t kHave = 1000003;
    write_partial(kHave);

    auto result = ai::download_model_now(app_);
    ASSERT_TRUE(result.ok()) << result.error();

    // Offsets count from 0, so with 1000003 bytes kept the first missing byte is the one at offset
    // 1000003.
    EXPECT_EQ(host_.range_headers(), std::vector<std::string>{"bytes=1000003-"});
    EXPECT_EQ(read_file(model_path()), bytes_);
    auto events = progress();
    ASSERT_GE(events.size(), 3U);
    // The total is not known until the host answers, so the "resuming" event carries 0 for it, and
    // the percentage stays 0 although bytes are already there.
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
    // A rename within one file system keeps the inode number. Comparing the partial file before
    // the call with the model after it therefore shows whether the same file was used throughout.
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
    // The bytes that arrived before the cut have to be in the file by the time the call returns,
    // since the next request's offset follows from its size.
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
        // A case that succeeds renames its partial file to the model, so both are put back to the
        // starting state each time.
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

// Only the pinned model is installed. Bytes that are not it (other content of the right size, another size
// announced, more bytes than announced) leave neither a model nor a partial file, so "Try Again" starts over.
TEST_F(DownloadTest, BytesOtherThanThePinnedModelAreNotKept)
{
    struct Case
    {
        const char* name;
        std::string served;  // what the host serves
        std::string partial; // what the partial file holds before the call
    };
    std::string other = bytes_;
    // The changed byte is at offset 1572872, past the 1000003 bytes kept in the resume case, so
    // there it arrives with the download and not from the partial file.
    other[kModelSize / 2] ^= 0x01;
    const std::vector<Case> cases = {
        {"one bit differs", other, ""},
        {"one bit differs after a resume", other, bytes_.substr(0, 1000003)},
        {"a kept partial file that is not the model's start", bytes_, std::string(4096, 'x')},
        {"one byte more", bytes_ + "x", ""},
        {"one byte less", bytes_.substr(0, kModelSize - 1), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(source_, c.served);
        // For an empty string no partial file is written, and the case relies on the one before it
        // having left none behind.
        if (!c.partial.empty()) {
            write_file(partial_path(), c.partial);
        }

        auto result = ai::download_model_now(app_);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), kChecksumMismatch);
        EXPECT_FALSE(std::filesystem::exists(model_path()));
        EXPECT_FALSE(std::filesystem::exists(partial_path())) << "nothing untrusted is kept";
        // progress() returns the events of all the cases so far, so a "completed" from an earlier
        // one would show here as well.
        for (const auto& event : progress()) {
            EXPECT_NE(event["status"], "completed");
        }
    }

    // "Try Again" against the right bytes starts from nothing and ends with the model.
    write_file(source_, bytes_);
    auto again = ai::download_model_now(app_);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(host_.range_headers().back(), "");
    EXPECT_EQ(read_file(model_path()), bytes_);
}

TEST_F(DownloadTest, OnlyOneDownloadRunsAtATime)
{
    host_.set_fault(ModelHostFault::Slow);
    // launch::async forces a thread of its own. A deferred call would not start until get(), and
    // the wait below would run out.
    auto first = std::async(std::launch::async, [this] { return ai::download_model_now(app_); });
    // The first event carries the total from the host's answer, so by then the request has been
    // counted and the download holds the slot. The slow transfer takes about a second, which
    // leaves time for the second call to meet it.
    ASSERT_TRUE(wait_until([&] { return !progress().empty(); })) << "the first download has started";

    auto second = ai::download_model_now(app_);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "A download is already running");
    EXPECT_EQ(host_.range_headers().size(), 1U) << "the second one sent no request";

    host_.set_fault(ModelHostFault::None);
    auto finished = first.get();
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_EQ(read_file(model_path()), bytes_) << "nothing was appended twice";
    // The slot is free again.
    auto later = ai::download_model_now(app_);
    EXPECT_TRUE(later.ok()) << later.error();
}

// A connection that stops delivering ends the call instead of hanging it, and keeps what arrived.
TEST_F(DownloadTest, ASilentConnectionEndsAsStalledAndKeepsThePartialFile)
{
    // This handle works on the same temporary home as app_ but brings its own settings, with 1
    // second as the limit for a silent connection, so the test does not have to sit through the
    // default one.
    AppHandle impatient = AppHandle::create({{}, 1, 1});
    impatient.manage(std::make_shared<ai::ModelSettings>(
        ai::ModelSettings{host_.url(), digest_, kModelSize, std::chrono::seconds(1)}));
    host_.set_fault(ModelHostFault::Stall);
    host_.set_drop_after(1234567);

    auto result = ai::download_model_now(impatient);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Download stalled");
    EXPECT_EQ(std::filesystem::file_size(partial_path()), 1234567U);

    host_.set_fault(ModelHostFault::None);
    auto resumed = ai::download_model_now(impatient);
    ASSERT_TRUE(resumed.ok()) << resumed.error();
    EXPECT_EQ(host_.range_headers().back(), "bytes=1234567-");
    EXPECT_EQ(read_file(model_path()), bytes_);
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
        // The partial file is created although the request fails, and it stays empty, which the
        // next case treats as a fresh start.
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
    // Without an answer there is no total to report, so not even the first "downloading" event
    // goes out.
    EXPECT_TRUE(progress().empty());
}

// Redirects may lead only to https: a plain http hop could choose what is downloaded.
TEST_F(DownloadTest, RedirectsToPlainHttpAreRefused)
{
    AppHandle other = AppHandle::create({{}, 1, 1});
    const std::string url = "http://127.0.0.1:" + std::to_string(host_.port()) + "/redirect/model.gguf";
    other.manage(std::make_shared<ai::ModelSettings>(ai::ModelSettings{url, digest_, kModelSize}));
    auto result = ai::download_model_now(other);
    ASSERT_FALSE(result.ok());
    // The target has no scheme or host of its own, so it resolves to the same plain http address
    // and is refused, even though it leads back to the same server.
    EXPECT_EQ(result.error(), "Refused redirect to a non-HTTPS address: /model.gguf");
    EXPECT_EQ(host_.range_headers().size(), 1U) << "the redirect was not followed";
    EXPECT_FALSE(std::filesystem::exists(model_path()));
}

// A partial file that already holds every byte (the rename was interrupted) gets 416 from the host; it is
// the model, so it becomes it instead of failing on every later attempt.
TEST_F(DownloadTest, CompletePartialBecomesTheModel)
{
    // The offset kModelSize is one past the last byte, so a range that starts there cannot be
    // satisfied.
    write_partial(kModelSize);
    auto result = ai::download_model_now(app_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(model_path()), bytes_);
    EXPECT_EQ(progress().back()["status"], "completed");
    EXPECT_EQ(progress().back()["total"], kModelSize);

    // A partial file longer than the model is no start of it: the download starts over.
    std::filesystem::remove(model_path());
    // With five bytes too many, no resume could ever match the digest. The last request therefore
    // has to be one without a Range header.
    write_file(partial_path(), bytes_ + "extra");
    auto longer = ai::download_model_now(app_);
    ASSERT_TRUE(longer.ok()) << longer.error();
    EXPECT_EQ(host_.range_headers().back(), "");
    EXPECT_EQ(read_file(model_path()), bytes_);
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
    // A file cannot be renamed onto a folder, so the failure comes at the last step, after all the
    // bytes have arrived.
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
    // Turns the callback into a plain return value: get() blocks until the reply has been set, so
    // the calls below run one after another.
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
    // A finished download has nothing to return, so its value is null and the outcome shows in the
    // progress events.
    EXPECT_TRUE(downloaded.value.is_null());
    EXPECT_EQ(progress().back()["status"], "completed");

    EXPECT_EQ(call("is_model_installed", nlohmann::json::object()).value, true);
    EXPECT_EQ(call("fast_verify_model", nlohmann::json::object()).value, true);
    Reply digest = call("verify_model_sha256", nlohmann::json::object());
    EXPECT_EQ(digest.kind, Reply::Kind::Ok);
    EXPECT_EQ(digest.value, true);

    // With the model gone and the host answering 404, the download and the check after it both
    // fail. An error reply carries the message as its value, the same text that the direct calls
    // return.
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
