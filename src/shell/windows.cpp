/*
 * Holds the fixed window specs, whose labels match granted_windows so their pages may call shell
 * services, and builds page addresses.
 */
#include "shell/shell.hpp"

namespace zenfold::shell {

const WindowSpec& main_window_spec()
{
    static const WindowSpec spec{"main", "zenfold", "/index.html", 800, 600, true};
    return spec;
}

const WindowSpec& settings_window_spec()
{
    static const WindowSpec spec{"settings", "Zenfold Settings", "/web/window.html", 700, 600, true};
    return spec;
}

std::string page_url(std::string_view page)
{
    std::string url = kPageOrigin;
    if (!page.starts_with('/')) {
        url += '/';
    }
    url += page;
    return url;
}

} // namespace zenfold::shell
