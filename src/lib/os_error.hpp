#pragma once

#include <string>
#include <system_error>

namespace zenfold {

// "No such file or directory (os error 2)": the words users see for a failed system call, with the number that
// lets a report be matched to it.
std::string os_error(int code);
std::string os_error(const std::error_code& error);

// "No such file or directory": the bare text of an errno value, for messages that give their own context.
std::string errno_text(int code);

} // namespace zenfold
