#include "ai/model/model.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "ai/http/http.hpp"
#include "ai/model/detail.hpp"

#include "lib/http_status.hpp"
#include "lib/numbers.hpp"
#include "lib/os_error.hpp"
#include "lib/unique_fd.hpp"

namespace zenfold::ai {
namespace {

using detail::Digest;
using detail::equals_ignoring_case;
using detail::hash_partial_file;
using detail::hex_digest;

constexpr long kReceiveBufferSize = 512L * 1024L;
// The library hands over the body in pieces of about 16 KiB: an event for each would be over 300,000 events for
// the model, each serialised and passed through the pages' bridge. "downloading" goes out at most once in this
// interval, besides the first and the one at 100 %; "resuming" and "completed" always go.
constexpr std::chrono::milliseconds kProgressInterval{100};
constexpr const char* kChecksumMismatch = "Downloaded model does not match the expected checksum";

float percentage_of(std::uint64_t downloaded, std::uint64_t total)
{
    if (total == 0) {
        return 0.0F;
    }
    return static_cast<float>(downloaded) / static_cast<float>(total) * 100.0F;
}

void emit_progress(const AppHandle& app, std::uint64_t downloaded, std::uint64_t total, float percentage,
                   const char* status)
{
    // A listener that fails must not end the download.
    try {
        app.emit(kDownloadProgressEvent, to_json(DownloadProgress{downloaded, total, percentage, status}));
    } catch (const std::exception&) {
    }
}

bool is_plain_header_text(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte < 0x7f);
    });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// Whether a Location header leads to an https address. A relative reference keeps the scheme of `current`.
bool leads_to_https(std::string_view location, std::string_view current)
{
    const auto colon = location.find(':');
    const auto slash = location.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        return starts_with_ignoring_case(location, "https:");
    }
    return starts_with_ignoring_case(current, "https:");
}

// One download at a time per application: a second one would append to the same partial file.
struct DownloadSlot
{
    std::atomic<bool> taken{false};
};

class HeldDownloadSlot
{
public:
    explicit HeldDownloadSlot(std::shared_ptr<DownloadSlot> slot) : slot_(std::move(slot)) {}
    ~HeldDownloadSlot() { slot_->taken.store(false); }
    HeldDownloadSlot(const HeldDownloadSlot&) = delete;
    HeldDownloadSlot& operator=(const HeldDownloadSlot&) = delete;

private:
    std::shared_ptr<DownloadSlot> slot_;
};

// The application's download slot, or nothing when a download holds it.
std::unique_ptr<HeldDownloadSlot> take_download_slot(const AppHandle& app)
{
    auto slot = app.state_or_emplace<DownloadSlot>();
    if (slot->taken.exchange(true)) {
        return nullptr;
    }
    return std::make_unique<HeldDownloadSlot>(std::move(slot));
}

struct Download
{
    Download(AppHandle app_handle, int file, std::uint64_t resume_offset, EVP_MD_CTX* hash, std::uint64_t pinned_size)
        : app(std::move(app_handle)), fd(file), offset(resume_offset), digest(hash), expected_size(pinned_size),
          on_disk(resume_offset)
    {}

    AppHandle app;
    int fd;
    std::uint64_t offset;
    EVP_MD_CTX* digest; // every byte of the partial file, in order
    std::uint64_t expected_size;
    std::uint64_t on_disk; // bytes in the partial file
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    // The bytes cannot become the pinned model (another size is announced or delivered): the partial file goes.
    bool untrusted = false;
    // When the last "downloading" event went out.
    std::optional<std::chrono::steady_clock::time_point> reported;

    // The last complete response head; redirects and interim answers each have their own.
    http::Head head;
    bool head_complete = false;
    bool head_accepted = false;
    // The server says the range starts at the end of a file whose size equals the partial file's: every byte
    // is already on disk and only the rename is missing.
    bool already_complete = false;
    // Our own reason for stopping the transfer; curl then reports a write error that is not the real cause.
    std::optional<std::string> failure;

    // Checks the final response head and sets the total. Returns false (with `failure` set) to stop.
    bool accept_head()
    {
        head_accepted = true;
        const long status = head.status;

        if (offset > 0 && status == 416) {
            // A partial file that already holds the whole model (the rename was interrupted) would otherwise
            // be refused forever and never become the model.
            const std::string* range = head.find("Content-Range");
            if (range != nullptr && range->starts_with("bytes */") &&
                parse_unsigned(std::string_view(*range).substr(8)) == offset) {
                already_complete = true;
                total = offset;
                failure.reset();
                return false;
            }
        }
        if (status < 200 || status > 299) {
            failure = "Failed to download model: HTTP " + http_status_text(status);
            return false;
        }

        if (offset > 0) {
            const std::string* range = head.find("Content-Range");
            if (range == nullptr || !is_plain_header_text(*range)) {
                failure = "Missing Content-Range header";
                return false;
            }
            const auto slash = range->find('/');
            if (slash == std::string::npos || range->find('/', slash + 1) != std::string::npos) {
                failure = "Invalid Content-Range format";
                return false;
            }
            auto parsed = parse_unsigned(std::string_view(*range).substr(slash + 1));
            if (!parsed) {
                failure = "Failed to parse total size from Content-Range";
                return false;
            }
            // Bytes that do not continue the partial file would be appended at the wrong place and leave a
            // corrupt model behind; the partial file stays as it is for a later resume.
            const std::string_view range_part = std::string_view(*range).substr(0, slash);
            if (range_part.starts_with("bytes ") && range_part != "bytes *") {
                const auto dash = range_part.find('-');
                const auto start = parse_unsigned(
                    range_part.substr(6, dash == std::string_view::npos ? std::string_view::npos : dash - 6));
                if (!start || *start != offset) {
                    failure = "Content-Range does not continue the partial download: " + *range;
                    return false;
                }
            }
            total = *parsed;
        } else {
            const std::string* length = head.find("Content-Length");
            std::optional<std::uint64_t> parsed;
            if (length != nullptr) {
                parsed = parse_unsigned(*length);
            }
            if (!parsed) {
                failure = "Content-Length header missing";
                return false;
            }
            total = *parsed;
        }
        if (total != expected_size) {
            // Another file than the pinned model; none of its bytes can be trusted.
            failure = kChecksumMismatch;
            untrusted = true;
            return false;
        }

        downloaded = offset;
        report_progress(true);
        return true;
    }

    bool on_head(const http::Head& received)
    {
        head = received;
        head_complete = true;
        const long status = head.status;
        if (status >= 100 && status < 200) {
            return true; // an interim answer; the real one follows
        }
        if (const std::string* location = head.find("Location"); status >= 300 && status < 400 && location != nullptr) {
            // Only to https: a plain http hop would let anyone on the way choose what is downloaded.
            if (!leads_to_https(*location, head.url)) {
                failure = "Refused redirect to a non-HTTPS address: " + *location;
                return false;
            }
            return true; // followed; if it is not, the head is judged after the transfer
        }
        return accept_head();
    }

    // A "downloading" event, unless one went out less than kProgressInterval ago and this one is not `due`.
    void report_progress(bool due)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!due && reported && now - *reported < kProgressInterval) {
            return;
        }
        reported = now;
        emit_progress(app, downloaded, total, percentage_of(downloaded, total), "downloading");
    }

    bool on_body_chunk(const char* data, std::size_t size)
    {
        if (!head_accepted && !accept_head()) {
            return false;
        }
        if (size > expected_size - on_disk) {
            failure = kChecksumMismatch; // more bytes than the model has
            untrusted = true;
            return false;
        }
        std::size_t written = 0;
        while (written < size) {
            const ssize_t result = ::write(fd, data + written, size - written);
            if (result < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failure = "Failed to write to file: " + errno_text(errno);
                return false;
            }
            written += static_cast<std::size_t>(result);
        }
        EVP_DigestUpdate(digest, data, size);
        on_disk += size;
        downloaded += size;
        report_progress(downloaded == total);
        return true;
    }
};

} // namespace

Result<void> download_model_now(const AppHandle& app)
{
    auto slot = take_download_slot(app);
    if (!slot) {
        return fail("A download is already running");
    }
    auto model_path = get_model_path(app);
    if (!model_path) {
        return fail(model_path);
    }
    const std::filesystem::path partial = partial_path_for(*model_path);
    const ModelSettings settings = model_settings(app);

    std::uint64_t offset = 0;
    int raw_fd = -1;
    struct stat info
    {};
    if (::stat(partial.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return fail("Failed to get partial file metadata: " + errno_text(errno));
        }
        raw_fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (raw_fd < 0) {
            return fail("Failed to create file: " + errno_text(errno));
        }
    } else {
        offset = static_cast<std::uint64_t>(info.st_size);
        raw_fd = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (raw_fd < 0) {
            return fail("Failed to open partial file: " + errno_text(errno));
        }
    }
    UniqueFd file(raw_fd);
    // Removes the partial file: what it holds can never become the pinned model.
    auto discard = [&]() -> Result<void> {
        file.close();
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return fail(kChecksumMismatch);
    };

    if (offset > settings.size) {
        // Longer than the model: not a prefix of it. Start over on the same file.
        if (::ftruncate(file.get(), 0) != 0) {
            return fail("Failed to write to file: " + errno_text(errno));
        }
        offset = 0;
    }
    Digest digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        return fail("Failed to compute SHA-256: the digest could not be set up");
    }
    if (offset > 0) {
        if (auto hashed = hash_partial_file(digest.get(), partial, offset); !hashed) {
            return hashed;
        }
    }

    if (!http::ready()) {
        return fail("Failed to send request: the HTTP client could not be created");
    }
    Download download(app, file.get(), offset, digest.get(), settings.size);
    http::Request request;
    request.url = settings.url;
    request.timeout = std::chrono::seconds(0);
    request.reach = http::Reach::Internet;
    request.follow_https_redirects = true;
    request.low_speed_bytes = kStallBytesPerSecond;
    request.low_speed_window = settings.stall_window;
    request.user_agent = std::string(kProductName) + "/" + kAppVersion;
    request.receive_buffer = kReceiveBufferSize;
    if (offset > 0) {
        request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
        emit_progress(app, offset, 0, 0.0F, "resuming");
    }
    http::Watch watch;
    watch.on_head = [&download](const http::Head& head) { return download.on_head(head); };
    watch.on_body = [&download](std::string_view piece) { return download.on_body_chunk(piece.data(), piece.size()); };
    http::Response response;

    const auto transfer = http::perform(request, response, watch);
    if (download.untrusted) {
        return discard();
    }
    if (download.failure) {
        return fail(*download.failure);
    }
    if (!download.already_complete) {
        if (transfer && transfer->kind == ErrorKind::Timeout) {
            // The bytes so far are kept: "Try Again" resumes from them.
            return fail("Download stalled");
        }
        if (transfer) {
            if (download.head_accepted || download.head_complete) {
                if (!download.head_accepted && !download.accept_head()) {
                    return download.untrusted ? discard() : fail(*download.failure);
                }
                return fail("Download error: " + transfer->detail);
            }
            return fail("Failed to send request: " + transfer->detail);
        }
        // A redirect that was not followed ends the transfer without a judged head.
        if (!download.head_accepted && !download.accept_head()) {
            return download.untrusted ? discard() : fail(*download.failure);
        }
    }

    if (const int error = file.close(); error != 0) {
        return fail("Failed to write to file: " + errno_text(error));
    }
    // Only the pinned model becomes the model: same size, same digest.
    const std::string hex = hex_digest(digest.get());
    if (download.on_disk != settings.size || hex.size() != 64 || !equals_ignoring_case(hex, settings.sha256)) {
        return discard();
    }
    std::error_code error;
    std::filesystem::rename(partial, *model_path, error);
    if (error) {
        return fail("Failed to rename file: " + os_error(error));
    }
    emit_progress(app, download.total, download.total, 100.0F, "completed");
    return {};
}

} // namespace zenfold::ai
