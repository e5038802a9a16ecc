// The two steps of an update: asking the release endpoints for a newer
// version, and downloading, verifying and installing its package. Both block
// the calling thread until they are done; callers run them off the window's
// thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "update/https_fetch.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

namespace vtr::update {

struct UpdateLimits {
    // A manifest is a few hundred bytes; its time comes from the caller.
    FetchLimits manifest{std::chrono::milliseconds(4'000), 5, 256 * 1024};
    // The package is the program's executable; a download that receives
    // nothing for 30 s ends before its 10 minutes.
    FetchLimits package{std::chrono::minutes(10), 5, 512ull * 1024 * 1024, std::chrono::seconds(30)};
};

// Asks `endpoints` in order within `timeout` for all of them together; the
// first that answers with a valid manifest decides. No update (none), an
// update whose version is greater than `current_version`, or the error of the
// last endpoint asked.
Result<std::optional<Release>> check_for_update(const std::vector<std::string>& endpoints,
                                                std::string_view current_version, std::chrono::milliseconds timeout,
                                                const UpdateLimits& limits = {});

// Downloads the release's package, reporting its progress, checks its
// signature against `key` and only then replaces `executable` with it. A
// package URL that is not HTTPS, a signature that does not parse or names
// another key, and a folder that cannot take the new file are refused
// before the download.
// `finished` is called when the download is complete, before the check.
Result<void> download_and_install(const Release& release, const PublicKey& key, const std::string& executable,
                                  const FetchProgress& progress, const std::function<void()>& finished,
                                  const UpdateLimits& limits = {});

}  // namespace vtr::update
