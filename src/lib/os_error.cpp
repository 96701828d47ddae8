/*
 * Turns error codes into text; os_error adds the number, as in "(os error 2)", and errno_text
 * gives the message alone.
 */
#include "lib/os_error.hpp"

namespace zenfold {

std::string os_error(int code)
{
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string os_error(const std::error_code& error)
{
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::string errno_text(int code)
{
    return std::generic_category().message(code);
}

} // namespace zenfold
