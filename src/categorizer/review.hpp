#pragma once

// Review before filing: decided files kept as proposals in the review place until the user files or returns them.
// The actions: keep (here), list, accept and return (the commands, in categorizer/categorizer.hpp). The files on
// disk are review_format.hpp's, the proposals of the process and their index review_index.hpp's. Shared by the
// files of this module only.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "categorizer/categorizer.hpp"
#include "categorizer/review_format.hpp"
#include "config/config.hpp"
#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::categorizer::review {

// Sent when a decided file cannot be kept for review: {name, reason}. The file stays in the intake folder.
inline constexpr const char* kReviewFaultEvent = "review-fault";

// Makes the decided file at `intake_path` a proposal: its decision is written first, then the file is moved into
// the proposal's document folder by a rename, so a crash in between leaves the file in the intake folder (decided
// again at the next start) and a decision without its file, dropped at the next load. Blocking: call it on the pool
// for file work. Fails with the reason, also sent as "review-fault"; the file then stays in the intake folder.
Result<void> propose(const AppHandle& app, const config::Config& config, const std::filesystem::path& intake_path,
                     const Decision& decision);

// propose on the pool for file work, for a file of the files-in-progress list (by `tracker_key`, when there): its
// last stage is "review", and it leaves the list as kept for review, or not filed when it could not be kept.
boost::asio::awaitable<Result<void>> propose_decided(AppHandle app, const config::Config& config,
                                                     std::filesystem::path source, Decision decision,
                                                     std::optional<std::string> tracker_key);

} // namespace zenfold::categorizer::review
