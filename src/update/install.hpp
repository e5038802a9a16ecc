// Puts a new executable in place of the running one: written beside it,
// flushed to disk, given the old file's mode and renamed over it, so that the
// path names either the old or the new program whole, never a part of one.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error/error.hpp"

namespace vtr::update {

// Replaces the file at `executable` with `content`. On failure nothing at
// that path has changed and no temporary file is left; the error carries the
// system's reason.
Result<void> install_executable(const std::string& executable, std::span<const std::uint8_t> content);

// Whether install_executable could put a file beside `executable` now: the
// same texts as its own failures, and nothing is left behind.
Result<void> check_installable(const std::string& executable);

}  // namespace vtr::update
