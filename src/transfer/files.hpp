// The file side of export and import: the export path's extension, writing
// an export file and reading a file offered for import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vtr::transfer {

// Larger than any plant list a user keeps; a larger file is no export file.
inline constexpr std::size_t kMaxImportFileSize = 16 * 1024 * 1024;

// True exactly when `ext` equals "vantiro" with ASCII letters compared without
// regard to case.
bool has_export_extension(std::string_view ext);

// `path` with the extension "vantiro" (letter case free) in place of another
// one or appended where there is none; a path without a file name stays.
std::string with_export_extension(std::string_view path);

// Puts a file holding `text` at `path`, readable by its owner only. An
// earlier file there is replaced whole or not at all (platform/
// replace_file.hpp): a crash or a failed write leaves it as it was, and no
// temporary file is left after a failure. Fails with "Datei konnte nicht
// gespeichert werden: {}" (the system's error text).
Result<void> write_export_file(const std::string& path, std::string_view text);

// The whole content of a regular file of at most `limit` bytes. A FIFO,
// device or directory is refused without waiting on it. Fails with
// "Datei kann nicht gelesen werden: {}".
Result<std::vector<std::uint8_t>> read_import_file(const std::string& path, std::size_t limit = kMaxImportFileSize);

}  // namespace vtr::transfer
