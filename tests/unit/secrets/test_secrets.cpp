/*
 * Checks reading and storing an API key against the two places it can live: the process
 * environment and the desktop keyring. The first test uses the store a fresh AppHandle picks,
 * while the other two call use_key_store before their first lookup. ZENFOLD_TEST_KEYRING decides
 * which keyring test runs, so one run covers either the live keyring or the unreachable one.
 */
#include "secrets/secrets.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace zenfold::secrets {
namespace {

TEST(KeyStore, TheHostWithoutADesktopReadsTheEnvironmentAndKeepsNothing)
{
    const AppHandle app = AppHandle::create({});
    EXPECT_EQ(key_store(app), KeyStore::Environment);
    ::setenv(kApiKeyVariable, "sk-from-env", 1);
    auto found = find_api_key(app, "http://127.0.0.1:11434/v1");
    // A lookup answers in two layers: the outer result tells whether the store could be read, the
    // inner optional whether it had a key. Finding no key is therefore a success holding nullopt.
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, std::optional<std::string>("sk-from-env"));
    ::setenv(kApiKeyVariable, "", 1);
    // An empty variable counts as no key, just like the unset one below.
    EXPECT_EQ(*find_api_key(app, "http://127.0.0.1:11434/v1"), std::nullopt);
    ::unsetenv(kApiKeyVariable);
    EXPECT_EQ(*find_api_key(app, "http://127.0.0.1:11434/v1"), std::nullopt);

    auto stored = store_api_key(app, "http://127.0.0.1:11434/v1", "sk-typed");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "This host takes the API key from ZENFOLD_API_KEY");
}

// Against a real GNOME Keyring on a session bus of the test's own (see CMakeLists.txt); skipped without one.
TEST(KeyStore, TheKeyringKeepsAKeyForItsAddressOnly)
{
    if (std::getenv("ZENFOLD_TEST_KEYRING") == nullptr) {
        GTEST_SKIP() << "runs on a private session bus with GNOME Keyring (see the CTest keyring entry)";
    }
    const AppHandle app = AppHandle::create({});
    use_key_store(app, KeyStore::Keyring);
    ::setenv(kApiKeyVariable, "sk-from-env", 1); // not used by the desktop
    const std::string home_server = "http://192.168.1.20:11434/v1";
    const std::string other_server = "https://models.example.com/v1";

    EXPECT_EQ(*find_api_key(app, home_server), std::nullopt);
    ASSERT_TRUE(store_api_key(app, home_server, "sk-first").ok());
    // Storing again for the same address replaces the key, so the lookup below gives sk-second.
    ASSERT_TRUE(store_api_key(app, home_server, "sk-second").ok());
    auto found = find_api_key(app, home_server);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, std::optional<std::string>("sk-second"));
    // The variable still holds sk-from-env, so nullopt also shows that a keyring lookup does not
    // fall back to the environment.
    EXPECT_EQ(*find_api_key(app, other_server), std::nullopt);

    // Storing an empty key clears the entry; the next lookup gives nullopt, not an empty string.
    ASSERT_TRUE(store_api_key(app, home_server, "").ok());
    EXPECT_EQ(*find_api_key(app, home_server), std::nullopt);
    ::unsetenv(kApiKeyVariable);
}

TEST(KeyStore, AKeyringThatCannotBeReachedIsAnError)
{
    if (std::getenv("ZENFOLD_TEST_KEYRING") != nullptr) {
        GTEST_SKIP() << "a keyring is running";
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    const AppHandle app = AppHandle::create({});
    use_key_store(app, KeyStore::Keyring);
    auto found = find_api_key(app, "http://127.0.0.1:11434/v1");
    ASSERT_FALSE(found.ok());
    EXPECT_TRUE(found.error().starts_with("Failed to read the API key from the keyring: ")) << found.error();
    auto stored = store_api_key(app, "http://127.0.0.1:11434/v1", "sk-typed");
    ASSERT_FALSE(stored.ok());
    EXPECT_TRUE(stored.error().starts_with("Failed to keep the API key in the keyring: ")) << stored.error();
}

} // namespace
} // namespace zenfold::secrets
