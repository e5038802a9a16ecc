#include "update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace vtr::update {

namespace {

std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

ErrorChain failure(std::string what, int code) { return platform::os_error(code).context(std::move(what)); }

// A new temporary file beside the executable, and its path.
Result<std::pair<platform::UniqueFd, std::string>> temporary_beside(const std::string& executable) {
    const std::string folder = folder_of(executable);
    std::string temp = folder + "/.vantiro-update-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    platform::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) return failure("kann nicht in " + folder + " schreiben", errno);
    return std::pair{std::move(fd), std::string(name.data())};
}

}  // namespace

Result<void> check_installable(const std::string& executable) {
    struct stat old {};
    if (::stat(executable.c_str(), &old) != 0) return failure(executable + " nicht lesbar", errno);
    auto temp = temporary_beside(executable);
    if (!temp) return std::move(temp).error();
    temp->first.reset();
    ::unlink(temp->second.c_str());
    return success();
}

Result<void> install_executable(const std::string& executable, std::span<const std::uint8_t> content) {
    struct stat old {};
    if (::stat(executable.c_str(), &old) != 0) return failure(executable + " nicht lesbar", errno);

    const std::string folder = folder_of(executable);
    auto made = temporary_beside(executable);
    if (!made) return std::move(made).error();
    platform::UniqueFd fd = std::move(made->first);
    std::string temp = std::move(made->second);

    auto abandon = [&](std::string what, int code) -> Result<void> {
        fd.reset();
        ::unlink(temp.c_str());
        return failure(std::move(what), code);
    };
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon("kann nicht in " + folder + " schreiben", errno);
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return abandon("kann die Rechte nicht setzen", errno);
    if (::fsync(fd.get()) != 0) return abandon("kann nicht in " + folder + " schreiben", errno);
    if (int code = fd.close(); code != 0) return abandon("kann nicht in " + folder + " schreiben", code);
    if (::rename(temp.c_str(), executable.c_str()) != 0)
        return abandon("kann " + executable + " nicht ersetzen", errno);

    // The rename itself reaches the disk with the folder's entry.
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
    return success();
}

}  // namespace vtr::update
