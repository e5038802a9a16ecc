#include "platform/replace_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace vtr::platform {

namespace fs = std::filesystem;

namespace {

int write_all(int fd, std::span<const std::uint8_t> content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void sync_folder(const fs::path& dir) {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

// Writes, flushes and renames the open temporary file; on failure it is
// removed.
int finish(UniqueFd fd, const fs::path& temporary, const fs::path& target, std::span<const std::uint8_t> content) {
    int e = write_all(fd.get(), content);
    if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
    // The close is what reports a full disk on some file systems.
    if (int c = fd.close(); e == 0 && c != EINTR) e = c;
    if (e == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(temporary.c_str());
        return e;
    }
    sync_folder(target.parent_path());
    return 0;
}

}  // namespace

int replace_file(const fs::path& target, const fs::path& temporary, std::span<const std::uint8_t> content) {
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return errno;
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return errno;
    return finish(std::move(fd), temporary, target, content);
}

int replace_file(const fs::path& target, std::span<const std::uint8_t> content) {
    if (target.empty()) return ENOENT;
    // A path without a file name names a folder, as open() would say.
    const fs::path file_name = target.filename();
    if (file_name.empty() || file_name == "." || file_name == "..") return EISDIR;
    const fs::path folder = target.parent_path();
    std::string pattern = (folder / ("." + file_name.string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) return errno;
    return finish(std::move(fd), fs::path(name.data()), target, content);
}

}  // namespace vtr::platform
