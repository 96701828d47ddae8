/*
 * Checks the model file on disk and supplies the digest helpers that the download shares. The
 * quick check compares the file's size with an accepted range and then looks at its first bytes;
 * the full check hashes the whole content and compares it with the pinned SHA-256. Both reach the
 * file through one read-only mapping, while a partial download is read through a buffer. A digest
 * context is set up by its user, fed in file order and finished once by `hex_digest`.
 */
#include "ai/model/model.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "ai/model/detail.hpp"

#include "lib/environment.hpp"
#include "lib/hex.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"
#include "lib/unique_fd.hpp"

namespace zenfold::ai {
namespace {

using detail::Digest;
using detail::equals_ignoring_case;
using detail::hex_digest;

constexpr std::size_t kHashSlice = 64UL * 1024UL * 1024UL;
constexpr std::size_t kReadBuffer = 4UL * 1024UL * 1024UL;

// A read-only mapping of a whole file, released on every path out.
class Mapping
{
public:
    // Takes over the mapping. `size` must be the length given to mmap, because the destructor
    // passes it to munmap; null with size 0 stands for an empty file.
    Mapping(void* data, std::size_t size) : data_(data), size_(size) {}
    // A copy would unmap the same range a second time.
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
    // mmap reports failure as MAP_FAILED, not null, so null stays free to mean the empty mapping.
    if (data == MAP_FAILED) {
        return fail("Failed to memory-map the file: " + errno_text(errno));
    }
    return std::make_unique<Mapping>(data, size);
}

// Both methods give the same digest: SHA-256 depends on the order of the bytes, not on how they
// are split between updates.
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
    // The last slice is cut to what is left: 150 MiB goes in as 64, 64 and 22 MiB.
    for (std::size_t done = 0; done < mapping.size(); done += kHashSlice) {
        EVP_DigestUpdate(context, mapping.data() + done, std::min(kHashSlice, mapping.size() - done));
    }
}

} // namespace

namespace detail {

// Ends the context: it takes no further updates unless it is initialised again. SHA-256 gives 32
// bytes, hence the 64 characters that callers check for.
std::string hex_digest(EVP_MD_CTX* context)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_DigestFinal_ex(context, digest, &digest_size) != 1) {
        return {};
    }
    return hex_encode(digest, digest_size);
}

// Opens its own descriptor, since the download's is write-only. The context stays open afterwards,
// so the download can go on feeding it the bytes it appends.
Result<void> hash_partial_file(EVP_MD_CTX* context, const std::filesystem::path& partial, std::uint64_t length)
{
    UniqueFd fd(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail("Failed to open partial file: " + errno_text(errno));
    }
    std::vector<unsigned char> buffer(kReadBuffer);
    std::uint64_t done = 0;
    while (done < length) {
        // Never asks for more than `length` leaves: 10 MiB is read as at most 4, 4 and 2 MiB. The
        // minimum is taken in 64 bits, before narrowing.
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        const ssize_t got = ::read(fd.get(), buffer.data(), wanted);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return fail("Failed to read partial file: " + errno_text(errno));
        }
        // The file is shorter than `length`; without this exit `done` would stop growing and the
        // loop would never end.
        if (got == 0) {
            return fail("Failed to read partial file: it ended early");
        }
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
        done += static_cast<std::uint64_t>(got);
    }
    return {};
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

} // namespace detail

const HashMethod kDefaultHashMethod = HashMethod::WholeMapping;

// Runs the cheap checks first and maps the file last. A rejected file comes back as an error with
// its reason, never as `false`.
Result<bool> fast_verify_model_now(const AppHandle& app)
{
    auto model_path = get_model_path(app);
    if (!model_path) {
        return fail(model_path);
    }
    const ModelSettings settings = model_settings(app);

    std::error_code exists_error;
    // With the error code overload a failed lookup does not throw; it counts as a missing file.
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
        return fail(mapping);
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

// An empty file is no error here: it yields the digest of empty input.
Result<std::string> sha256_of_file(const std::filesystem::path& path, HashMethod method)
{
    auto mapping = map_whole_file(path);
    if (!mapping) {
        return fail(mapping);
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

// A digest that differs is the result `false`; an error means that no digest could be computed.
Result<bool> verify_model_sha256_now(const AppHandle& app)
{
    auto model_path = get_model_path(app);
    if (!model_path) {
        return fail(model_path);
    }
    auto hex = sha256_of_file(*model_path);
    if (!hex) {
        return fail(hex);
    }
    log::line("Model SHA256: " + *hex);
    const std::string expected = model_settings(app).sha256;
    return hex->size() == 64 && equals_ignoring_case(*hex, expected);
}

} // namespace zenfold::ai
