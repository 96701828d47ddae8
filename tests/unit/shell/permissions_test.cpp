/*
 * Checks the rules that decide what a page may ask of the shell: which addresses and paths the
 * opener accepts, and which window may call which service. The checks are called directly, with no
 * window or bridge, and the tables pair each input with the expected verdict.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace {

using namespace zenfold::shell;

TEST(Permissions, OpenerAcceptsWebMailTelephoneAndTheMakersSiteOnly)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"https://example.org/page?x=1", true},
        {"http://example.org", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"mailto:someone@example.org", true},
        {"tel:+441234567", true},
        {kMakerSite, true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"app://zenfold/index.html", false},
        {"ftp://example.org", false},
        {"https:", false},
        {"https:///path", false},
        {"mailto:", false},
        {"example.org", false},
        {"/home/user", false},
        {"https://example.org/a b", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(static_cast<bool>(check_open_url(url)), allowed) << url;
    }
}

TEST(Permissions, OpenerAcceptsOnlyDirectEntriesOfTheHomeFolder)
{
    // /home/adam/Zenfold begins with the characters /home/ada, so a bare prefix comparison would
    // accept it; the match has to end at a slash. The names . and .. are refused because they lead
    // to the home folder itself and its parent.
    const std::vector<std::pair<std::string, bool>> cases{
        {"/home/ada/Zenfold", true},
        {"/home/ada/Zenfold/", true},
        {"/home/ada/.hidden", true},
        {"/home/ada/Zenfold/Taxes", false}, // two levels below
        {"/home/ada", false},
        {"/home/ada/", false},
        {"/home/ada/..", false},
        {"/home/ada/.", false},
        {"/home/adam/Zenfold", false},
        {"/etc/passwd", false},
        {"Zenfold", false},
    };
    for (const auto& [path, allowed] : cases) {
        EXPECT_EQ(static_cast<bool>(check_open_path(path, "/home/ada")), allowed) << path;
        // A trailing slash on the home folder must not change any verdict.
        EXPECT_EQ(static_cast<bool>(check_open_path(path, "/home/ada/")), allowed) << path << " (home with slash)";
    }
}

TEST(Permissions, BothWindowsGetTheSameGrantAndNothingElse)
{
    for (const char* window : {"main", "settings"}) {
        // Reading the grants from the table means a newly added service is checked for both
        // windows without editing this test.
        for (const Grant& grant : permission_table()) {
            EXPECT_TRUE(check_permission(window, grant.service)) << window << " " << grant.service;
        }
        for (const char* refused : {"shell:store_get", "shell:spawn", "shell:http_fetch", "shell:fs_read"}) {
            auto result = check_permission(window, refused);
            ASSERT_FALSE(result) << refused;
            EXPECT_NE(result.error().find("not allowed"), std::string::npos);
        }
    }
    // These services are granted to the main window, so the refusal here comes from the label
    // alone.
    EXPECT_FALSE(check_permission("other", "shell:home_dir"));
    EXPECT_FALSE(check_permission("", "shell:app_info"));
}

} // namespace
