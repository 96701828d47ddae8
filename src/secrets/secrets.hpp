#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::secrets {

// The environment variable the headless host takes the model server's API key from.
inline constexpr const char* kApiKeyVariable = "ZENFOLD_API_KEY";

// Where this application keeps the API key of a model server. The desktop app keeps it in the desktop's Secret
// Service (GNOME Keyring, KWallet), bound to the server's address, so a key is only ever sent to the address it
// was entered for. A host without a desktop reads it from ZENFOLD_API_KEY and cannot store one. Without a choice
// made by the host, the environment is used.
enum class KeyStore
{
    Keyring,
    Environment,
};

// Chooses the store for `app`; call before the first page call is served.
void use_key_store(const AppHandle& app, KeyStore store);
KeyStore key_store(const AppHandle& app);

// The key kept for the server at `url` (its canonical address), or none. A keyring that cannot be reached is an
// error, reported without the key.
Result<std::optional<std::string>> find_api_key(const AppHandle& app, std::string_view url);

// Keeps `key` for `url`, replacing any key kept before; an empty key removes it. Fails in a host without a
// keyring: "This host takes the API key from ZENFOLD_API_KEY".
Result<void> store_api_key(const AppHandle& app, std::string_view url, std::string_view key);

} // namespace zenfold::secrets
