#pragma once

// Internal to the model store: what the download and the checks share.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "lib/result.hpp"

namespace zenfold::ai::detail {

struct DigestDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// The digest as 64 lowercase hexadecimal characters; empty when it cannot be finished.
std::string hex_digest(EVP_MD_CTX* context);

// Feeds the first `length` bytes of the partial file to the digest: what a resumed download already has, so the
// finished file is checked whole.
Result<void> hash_partial_file(EVP_MD_CTX* context, const std::filesystem::path& partial, std::uint64_t length);

// Hexadecimal digests and header names compare in any letter case.
bool equals_ignoring_case(std::string_view a, std::string_view b);

} // namespace zenfold::ai::detail
