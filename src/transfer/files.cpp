/*
 * Handles export files on disk: it settles the file name, writes through platform::replace_file
 * and reads back with a size limit. Failures return as an error chain made of a fixed German
 * prefix and the cause.
 */
#include "transfer/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "platform/os_error.hpp"
#include "platform/replace_file.hpp"
#include "platform/unique_fd.hpp"

namespace vtr::transfer {

namespace {

constexpr const char* kWriteFailed = "Datei konnte nicht gespeichert werden: ";
constexpr const char* kReadFailed = "Datei kann nicht gelesen werden: ";

ErrorChain write_failed(int code) { return ErrorChain(kWriteFailed + platform::os_error_text(code)); }
ErrorChain read_failed(const std::string& why) { return ErrorChain(kReadFailed + why); }

ErrorChain too_large(std::size_t limit) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // Whole mebibytes are shown as such: 16777216 gives "16 MiB", while 1500 gives "1500 Bytes".
    std::string most = limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB" : std::to_string(limit) + " Bytes";
    return read_failed("Datei ist zu groß für eine Exportdatei (höchstens " + most + ")");
}

}  // namespace

bool has_export_extension(std::string_view ext) {
    static constexpr std::string_view kExt = "vantiro";
    // Equal lengths also keep kExt[i] in range in the loop below.
    if (ext.size() != kExt.size()) return false;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kExt[i]) return false;
    }
    return true;
}

std::string with_export_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    // Looking for the dot only after the last slash keeps directory names out of it: "/a.b/plan"
    // becomes "/a.b/plan.vantiro".
    const std::string_view name = path.substr(name_start);
    if (name.empty() || name == "." || name == "..") return std::string(path);
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".plan" becomes ".plan.vantiro".
    if (dot == std::string_view::npos || dot == 0) return std::string(path) + ".vantiro";
    if (has_export_extension(name.substr(dot + 1))) return std::string(path);
    // Keeps everything up to and including the last dot: "plan.json" gives "plan.vantiro", and
    // "plan." gives the same.
    return std::string(path.substr(0, name_start + dot + 1)) + "vantiro";
}

Result<void> write_export_file(const std::string& path, std::string_view text) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // Zero means success; any other value is the system error number.
    if (int e = platform::replace_file(path, bytes)) return write_failed(e);
    return success();
}

Result<std::vector<std::uint8_t>> read_import_file(const std::string& path, std::size_t limit) {
    // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return read_failed(platform::os_error_text(errno));
    struct stat st {};
    // Asks the open descriptor, not the path, so the checks apply to the very file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return read_failed(platform::os_error_text(errno));
    // A directory can be opened read-only without an error, so its error text is produced here.
    if (S_ISDIR(st.st_mode)) return read_failed(platform::os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return read_failed("keine gewöhnliche Datei");
    // Refuses an oversized file before memory is reserved for it; a file of exactly `limit` bytes
    // passes.
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large(limit);

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    // Reads until end of file and not up to st_size, which is only a hint for the reservation, so
    // a file that shrinks yields just the bytes read.
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return read_failed(platform::os_error_text(errno));
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(n) > limit) return too_large(limit);
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

}  // namespace vtr::transfer
