#pragma once

// The reader process's side (zenfold-reader).
namespace zenfold::file_processor::detail {

// Loads what reading needs (the text recognition languages of "--ocr-languages=eng+deu", the page time of
// "--page-time-limit-ms=20000"), locks the process down, then answers process_file's requests on the connection
// inherited as descriptor 3 until the app closes it. Returns the process's exit status.
int run_reader(int argc, char** argv);

} // namespace zenfold::file_processor::detail
