#pragma once

// Where the real-server tests find the real llama-server and the tiny model the fixture writes, and the name the
// model store gives the model file.

#include <filesystem>

namespace zenfold::testing {

inline const std::filesystem::path kLlamaServer = ZENFOLD_REAL_LLAMA_SERVER;
inline const std::filesystem::path kTinyModel = ZENFOLD_TINY_MODEL;
inline constexpr const char* kModelName = "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf";

} // namespace zenfold::testing
