#include "ai/model/model.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "ai/http/http.hpp"

#include "lib/blocking.hpp"
#include "lib/environment.hpp"
#include "lib/http_status.hpp"
#include "lib/log.hpp"
#include "lib/numbers.hpp"
#include "lib/os_error.hpp"
#include "lib/unique_fd.hpp"

namespace zenfold::ai {
namespace {

constexpr long kReceiveBufferSize = 512L * 1024L;
constexpr std::size_t kHashSlice = 64UL * 1024UL * 1024UL;
constexpr std::size_t kReadBuffer = 4UL * 1024UL * 1024UL;
constexpr const char* kChecksumMismatch = "Downloaded model does not match the expected checksum";

// A read-only mapping of a whole file, released on every path out.
class Mapping
{
public:
    Mapping(void* data, std::size_t size) : data_(data), size_(size) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping()
    {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }

    const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
    std::size_t size() const { return size_; }

private:
    void* data_;
    std::size_t size_;
};

// Opens `path` read-only and maps it whole. A zero-length file gets an empty mapping without calling mmap,
// which refuses zero lengths.
Result<std::unique_ptr<Mapping>> map_whole_file(const std::filesystem::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail("Failed to open model file: " + errno_text(errno));
    }
    struct stat info
    {};
    if (::fstat(fd.get(), &info) != 0) {
        return fail("Failed to memory-map the file: " + errno_text(errno));
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0) {
        return std::make_unique<Mapping>(nullptr, 0);
    }
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) {
        return fail("Failed to memory-map the file: " + errno_text(errno));
    }
    return std::make_unique<Mapping>(data, size);
}

// Shortest decimal text that reads back as the same float, as a double: the JSON then shows 33.333336.
double as_shortest_double(float value)
{
    char text[32];
    auto [end, error] = std::to_chars(std::begin(text), std::end(text), value);
    if (error != std::errc()) {
        return value;
    }
    *end = '\0';
    return std::strtod(text, nullptr);
}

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

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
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

struct DigestDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

std::string hex_digest(EVP_MD_CTX* context)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_DigestFinal_ex(context, digest, &digest_size) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest_size * 2);
    for (unsigned int i = 0; i < digest_size; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

// Feeds the bytes a resumed download already has to the digest, so the finished file is checked whole.
Result<void> hash_partial_file(EVP_MD_CTX* context, const std::filesystem::path& partial, std::uint64_t length)
{
    UniqueFd fd(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail("Failed to open partial file: " + errno_text(errno));
    }
    std::vector<unsigned char> buffer(kReadBuffer);
    std::uint64_t done = 0;
    while (done < length) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        const ssize_t got = ::read(fd.get(), buffer.data(), wanted);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return fail("Failed to read partial file: " + errno_text(errno));
        }
        if (got == 0) {
            return fail("Failed to read partial file: it ended early");
        }
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
        done += static_cast<std::uint64_t>(got);
    }
    return {};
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
        emit_progress(app, downloaded, total, percentage_of(downloaded, total), "downloading");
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
        emit_progress(app, downloaded, total, percentage_of(downloaded, total), "downloading");
        return true;
    }
};

void hash_update(EVP_MD_CTX* context, const Mapping& mapping, HashMethod method)
{
    if (mapping.size() == 0) {
        return;
    }
    if (method == HashMethod::WholeMapping) {
        EVP_DigestUpdate(context, mapping.data(), mapping.size());
        return;
    }
    ::madvise(const_cast<unsigned char*>(mapping.data()), mapping.size(), MADV_SEQUENTIAL);
    for (std::size_t done = 0; done < mapping.size(); done += kHashSlice) {
        EVP_DigestUpdate(context, mapping.data() + done, std::min(kHashSlice, mapping.size() - done));
    }
}

} // namespace

const HashMethod kDefaultHashMethod = HashMethod::WholeMapping;

std::uint64_t ModelSettings::min_accepted_size() const
{
    return size / 10 * 9 + size % 10 * 9 / 10;
}

std::uint64_t ModelSettings::max_accepted_size() const
{
    return size / 10 * 11 + size % 10 * 11 / 10;
}

ModelSettings model_settings(const AppHandle& app)
{
    if (auto chosen = app.try_state<ModelSettings>()) {
        return *chosen;
    }
    return built_in_model_settings();
}

nlohmann::ordered_json to_json(const DownloadProgress& progress)
{
    nlohmann::ordered_json json;
    json["downloaded"] = progress.downloaded;
    json["total"] = progress.total;
    json["percentage"] = as_shortest_double(progress.percentage);
    json["status"] = progress.status;
    return json;
}

Result<std::filesystem::path> get_model_path(const AppHandle& app)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir) {
        return fail("Failed to get app data directory: " + data_dir.error());
    }
    const std::filesystem::path models = *data_dir / "models";
    std::error_code error;
    std::filesystem::create_directories(models, error);
    if (error) {
        return fail("Failed to create models directory: " + error.message());
    }
    return models / kModelFileName;
}

std::filesystem::path partial_path_for(const std::filesystem::path& model_path)
{
    std::filesystem::path partial = model_path;
    partial.replace_extension("partial");
    return partial;
}

Result<bool> is_model_installed(const AppHandle& app)
{
    auto path = get_model_path(app);
    if (!path) {
        return fail(path.error());
    }
    log::line("Model path: " + path->string());
    std::error_code error;
    return std::filesystem::exists(*path, error);
}

Result<void> download_model_now(const AppHandle& app)
{
    auto slot = take_download_slot(app);
    if (!slot) {
        return fail("A download is already running");
    }
    auto model_path = get_model_path(app);
    if (!model_path) {
        return fail(model_path.error());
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
        return fail("Failed to rename file: " + error.message());
    }
    emit_progress(app, download.total, download.total, 100.0F, "completed");
    return {};
}

Result<bool> fast_verify_model_now(const AppHandle& app)
{
    auto model_path = get_model_path(app);
    if (!model_path) {
        return fail(model_path.error());
    }
    const ModelSettings settings = model_settings(app);

    std::error_code exists_error;
    if (!std::filesystem::exists(*model_path, exists_error)) {
        return fail("Model file does not exist");
    }
    struct stat info
    {};
    if (::stat(model_path->c_str(), &info) != 0) {
        return fail("Failed to get model file metadata: " + errno_text(errno));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    log::line("Model file size: " + std::to_string(size) + " bytes");
    if (size < settings.min_accepted_size() || size > settings.max_accepted_size()) {
        return fail("File size mismatch: expected approximately " + std::to_string(settings.size) + " bytes but got " +
                    std::to_string(size) + " bytes");
    }

    auto mapping = map_whole_file(*model_path);
    if (!mapping) {
        return fail(mapping.error());
    }
    const Mapping& mapped = **mapping;
    if (mapped.size() == 0) {
        return fail("Model file is empty");
    }
    if (mapped.size() >= 4 && std::memcmp(mapped.data(), "GGUF", 4) != 0) {
        return fail("Invalid model file format: missing GGUF signature");
    }
    return true;
}

Result<std::string> sha256_of_file(const std::filesystem::path& path, HashMethod method)
{
    auto mapping = map_whole_file(path);
    if (!mapping) {
        return fail(mapping.error());
    }
    Digest context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return fail("Failed to compute SHA-256: the digest could not be set up");
    }
    hash_update(context.get(), **mapping, method);
    std::string hex = hex_digest(context.get());
    if (hex.empty()) {
        return fail("Failed to compute SHA-256: the digest could not be finished");
    }
    return hex;
}

Result<bool> verify_model_sha256_now(const AppHandle& app)
{
    auto model_path = get_model_path(app);
    if (!model_path) {
        return fail(model_path.error());
    }
    auto hex = sha256_of_file(*model_path);
    if (!hex) {
        return fail(hex.error());
    }
    log::line("Model SHA256: " + *hex);
    const std::string expected = model_settings(app).sha256;
    return hex->size() == 64 && equals_ignoring_case(*hex, expected);
}

boost::asio::awaitable<Result<bool>> is_model_installed_async(AppHandle app)
{
    co_return is_model_installed(app);
}

boost::asio::awaitable<Result<void>> download_model(AppHandle app)
{
    auto work = [app] { return download_model_now(app); };
    co_return co_await run_on_blocking_pool(app, work);
}

boost::asio::awaitable<Result<bool>> fast_verify_model(AppHandle app)
{
    auto work = [app] { return fast_verify_model_now(app); };
    co_return co_await run_on_blocking_pool(app, work);
}

boost::asio::awaitable<Result<bool>> verify_model_sha256(AppHandle app)
{
    auto work = [app] { return verify_model_sha256_now(app); };
    co_return co_await run_on_blocking_pool(app, work);
}

} // namespace zenfold::ai
