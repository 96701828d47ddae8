#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::ai {

// The local language model: one GGUF file in the "models" folder of the application data directory, its
// resumable download and the checks on it.

inline constexpr const char* kModelFileName = "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf";
inline constexpr const char* kDownloadProgressEvent = "model-download-progress";
inline constexpr long kStallBytesPerSecond = 1024;

// Where the model comes from and what it must look like. The values are fixed when the program is built
// (ZENFOLD_MODEL_URL, ZENFOLD_MODEL_SHA256, ZENFOLD_MODEL_SIZE).
struct ModelSettings
{
    std::string url;    // http or https; redirects are followed, and only to https
    std::string sha256; // 64 hexadecimal characters, either letter case
    std::uint64_t size = 0;
    // A transfer that delivers less than kStallBytesPerSecond for this long ends with "Download stalled". Only
    // tests shorten it.
    std::chrono::seconds stall_window{60};

    // The quick check accepts sizes from 0.9 to 1.1 times `size`, fractions dropped.
    std::uint64_t min_accepted_size() const;
    std::uint64_t max_accepted_size() const;
};

ModelSettings built_in_model_settings();

// The settings in force: a ModelSettings registered in the application's shared values wins over the built-in
// ones. Only tests register one, to point the download at a loopback host.
ModelSettings model_settings(const AppHandle& app);

// Payload of "model-download-progress".
struct DownloadProgress
{
    std::uint64_t downloaded = 0; // bytes of the model on disk (the partial file's size)
    std::uint64_t total = 0;      // full size of the model; 0 while unknown
    float percentage = 0.0F;      // downloaded / total * 100 in single precision
    std::string status;           // "resuming", "downloading" or "completed"
};

// {"downloaded", "total", "percentage", "status"}; the percentage is written with the shortest digits that
// give back the same single-precision number (33.333336, not 33.33333587646484).
nlohmann::ordered_json to_json(const DownloadProgress& progress);

// The models folder joined with the model's file name; the folder (and any missing parent) is created first,
// every time. The file need not exist.
Result<std::filesystem::path> get_model_path(const AppHandle& app);

// The model path with its extension replaced by "partial": where the download appends its bytes.
std::filesystem::path partial_path_for(const std::filesystem::path& model_path);

// True when anything (even a folder) exists at the model path. Writes "Model path: {path}".
Result<bool> is_model_installed(const AppHandle& app);

// The blocking bodies of the commands below, for callers that are already on a worker thread.
// `download_model_now` emits "model-download-progress" as the bytes arrive: "resuming" first when it resumes, then
// "downloading" once the answer is accepted, at most every 100 ms while bytes arrive, and at 100 %, then
// "completed". It hashes the
// bytes as they arrive (and the kept partial file first, when it resumes) and renames the partial file onto the
// model path only when its size and SHA-256 are the pinned ones; otherwise it removes the partial file and fails
// with "Downloaded model does not match the expected checksum". One download runs at a time: another call while
// one runs fails with "A download is already running" and touches nothing.
Result<void> download_model_now(const AppHandle& app);
// Size window and "GGUF" signature; true or an error, never false.
Result<bool> fast_verify_model_now(const AppHandle& app);
// Full SHA-256 against the expected digest; a mismatch is false, not an error.
Result<bool> verify_model_sha256_now(const AppHandle& app);

// Ways of feeding a memory mapping to the digest. Kept selectable so the benchmark can compare them; the
// commands use kDefaultHashMethod, the faster one measured.
enum class HashMethod
{
    WholeMapping,     // one digest update over the whole mapping
    SequentialSlices, // madvise(MADV_SEQUENTIAL), then updates over large slices
};
extern const HashMethod kDefaultHashMethod;

// SHA-256 of a file as 64 lowercase hexadecimal characters, over a read-only mapping of the whole file.
// Errors: "Failed to open model file: {error}", "Failed to memory-map the file: {error}".
Result<std::string> sha256_of_file(const std::filesystem::path& path, HashMethod method = kDefaultHashMethod);

// The commands' asynchronous forms. The download and both checks run on the application's pool for blocking
// work; a worker that ends by an exception fails with "Blocking task failed: {error}".
boost::asio::awaitable<Result<bool>> is_model_installed_async(AppHandle app);
boost::asio::awaitable<Result<void>> download_model(AppHandle app);
boost::asio::awaitable<Result<bool>> fast_verify_model(AppHandle app);
boost::asio::awaitable<Result<bool>> verify_model_sha256(AppHandle app);

} // namespace zenfold::ai
