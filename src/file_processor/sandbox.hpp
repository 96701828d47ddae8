#pragma once

#include <cstdint>
#include <string>

#include "lib/result.hpp"

// The reader process's lock-down, applied once before it reads any file and never lifted.
namespace zenfold::file_processor::detail {

// Address space of the reader: documents that need more are not read.
inline constexpr std::uint64_t kReaderMemoryBytes = 1024ull * 1024 * 1024;
// CPU time one file may use, and the reader's CPU time in all (it retires before it could run short). Text
// recognition of a file's 3 pages may take 20 s of wall time each, on the engine's threads (2 on this kind of
// machine), so a file may need far more than a document's text ever did.
inline constexpr std::uint64_t kReaderCpuSecondsPerFile = 150;
inline constexpr std::uint64_t kReaderCpuSecondsInAll = 1200;

// No new privileges, no core dumps, not attachable, the memory and CPU limits, and a system-call filter that
// refuses creating sockets, running programs, opening files for writing (or creating or truncating them), changing
// names in the file system, and reaching into other processes. Everything else, reading included, is allowed.
// Errors name the step that failed.
Result<void> lock_down();

// True when the memory limit is in force (sanitizer builds reserve far more address space and go without it).
bool memory_limited();

// Sets the CPU limit for the next file. True when the reader should retire after this file.
bool start_cpu_budget_for_file();

} // namespace zenfold::file_processor::detail
