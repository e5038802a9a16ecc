#include "rfb_diag/rfb_diag.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "log/escaped.hpp"
#include "log/log.hpp"

namespace vtr::rfb_diag {

namespace {

// The log holds plant names, addresses and samples of the user's input, so it
// and its folder are the user's alone. The modes pass through the umask, and
// earlier versions made both readable for everyone: what is ours and wider is
// narrowed.
void make_private_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ignored);
    ::mkdir(folder.c_str(), 0700);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(folder.c_str(), st.st_mode & 0700);
}

void make_private_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 0700);
}

}  // namespace

std::shared_ptr<RfbDiag> open_diag_log(std::optional<std::filesystem::path> path) {
    auto diag = std::make_shared<RfbDiag>();
    if (!path) return diag;
    if (path->has_parent_path()) make_private_folder(path->parent_path());
    diag->file_fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (diag->file_fd >= 0) make_private_file(diag->file_fd);
    diag->path = std::move(path);
    return diag;
}

std::string diag_file_line(std::chrono::system_clock::time_point now, std::string_view line) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::string out = std::to_string(ms < 0 ? 0 : ms);
    out += ' ';
    out += log::escaped(line);
    out += '\n';
    return out;
}

void diag_log(RfbDiag& diag, std::string_view line) {
    log::get(log::kRfbDiag)->info("{}", line);
    std::lock_guard lock(diag.file_mutex);
    if (diag.file_fd < 0) return;
    // One write per line, unbuffered; a short or failed write is dropped.
    std::string text = diag_file_line(std::chrono::system_clock::now(), line);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(diag.file_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace vtr::rfb_diag
