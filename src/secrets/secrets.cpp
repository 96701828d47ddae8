/*
 * Finds, stores and removes the API key of a model server, either from an environment variable or
 * from the desktop keyring through libsecret. The choice is kept in the app's shared state, and
 * both the lookup and the store consult it on every call, so the host should set it before keys
 * are used. Keyring items are told apart by server address, while the environment variable serves
 * whatever address is asked for. The keyring calls are synchronous and block the calling thread.
 */
#include "secrets/secrets.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>

#include <libsecret/secret.h>

namespace zenfold::secrets {
namespace {

// Chosen by the host at start-up, read by any thread after: atomic.
struct ChosenStore
{
    std::atomic<KeyStore> store = KeyStore::Environment;
};

// One item per server address; the label is what a keyring manager shows the user.
const SecretSchema* api_key_schema()
{
    // Static because libsecret is handed a pointer to it. The schema name and the "url" attribute
    // identify stored items, so changing either would make existing keys impossible to find. The
    // null name ends the attribute list.
    static const SecretSchema schema = {
        "org.zenfold.ModelServerKey",
        SECRET_SCHEMA_NONE,
        {
            {"url", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

struct ErrorFree
{
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The error may be null, since a store can report failure without giving details.
std::string keyring_error(const char* doing, const ErrorPtr& error)
{
    return std::string(doing) + ": " + (error ? error->message : "unknown error");
}

} // namespace

void use_key_store(const AppHandle& app, KeyStore store)
{
    app.state_or_emplace<ChosenStore>()->store = store;
}

KeyStore key_store(const AppHandle& app)
{
    return app.state_or_emplace<ChosenStore>()->store;
}

// An empty optional means that no key is set, which is not a failure; an unset and an empty
// variable count the same. A failure means the keyring itself could not be read.
Result<std::optional<std::string>> find_api_key(const AppHandle& app, std::string_view url)
{
    if (key_store(app) == KeyStore::Environment) {
        const char* value = std::getenv(kApiKeyVariable);
        if (value == nullptr || *value == '\0') {
            return std::optional<std::string>();
        }
        return std::optional<std::string>(value);
    }
    GError* raw = nullptr;
    const std::string address(url);
    // The address is copied first because libsecret needs a null-terminated string. The final null
    // ends the variable list of attribute names and values.
    gchar* found = secret_password_lookup_sync(api_key_schema(), nullptr, &raw, "url", address.c_str(),
                                               static_cast<char*>(nullptr));
    ErrorPtr error(raw);
    if (error) {
        return fail(keyring_error("Failed to read the API key from the keyring", error));
    }
    if (found == nullptr) {
        return std::optional<std::string>();
    }
    std::optional<std::string> key(found);
    // Held in the keyring's non-pageable memory until here; cleared again when freed.
    secret_password_free(found);
    return key;
}

// Fails when the key comes from the environment, which is read-only here. An empty key means
// removal.
Result<void> store_api_key(const AppHandle& app, std::string_view url, std::string_view key)
{
    if (key_store(app) == KeyStore::Environment) {
        return fail(std::string("This host takes the API key from ") + kApiKeyVariable);
    }
    const std::string address(url);
    GError* raw = nullptr;
    if (key.empty()) {
        // The returned flag is ignored: removing a key that was never stored counts as success.
        secret_password_clear_sync(api_key_schema(), nullptr, &raw, "url", address.c_str(),
                                   static_cast<char*>(nullptr));
        ErrorPtr error(raw);
        if (error) {
            return fail(keyring_error("Failed to remove the API key from the keyring", error));
        }
        return {};
    }
    const std::string label = "Zenfold model server key for " + address;
    const std::string secret(key);
    const gboolean stored =
        secret_password_store_sync(api_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                   &raw, "url", address.c_str(), static_cast<char*>(nullptr));
    ErrorPtr error(raw);
    if (!stored || error) {
        return fail(keyring_error("Failed to keep the API key in the keyring", error));
    }
    return {};
}

} // namespace zenfold::secrets
