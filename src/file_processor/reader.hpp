#pragma once

// The reader process's side (zenfold-reader).
namespace zenfold::file_processor::detail {

// Locks the process down, then answers process_file's requests on the connection inherited as descriptor 3 until
// the app closes it. Returns the process's exit status.
int run_reader();

} // namespace zenfold::file_processor::detail
