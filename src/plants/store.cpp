#include "plants/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "log/log.hpp"
#include "platform/os_error.hpp"
#include "platform/replace_file.hpp"
#include "platform/unique_fd.hpp"
#include "text/utf8.hpp"

namespace vtr::plants {

namespace fs = std::filesystem;
using platform::os_error;
using platform::UniqueFd;

PlantStore plant_store_in(const fs::path& dir) {
    return PlantStore{dir / "plants.dat", dir / "plants.json", user_sealer()};
}

std::mutex& plant_list_lock() {
    static std::mutex m;
    return m;
}

namespace {

enum class Presence { Present, Absent, Unknown };

// Whether the file exists. Anything but "no such file" is Unknown: a folder
// we may not read must never pass for an empty plant list, or the next save
// would overwrite the real one.
Presence presence(const fs::path& p, int& err) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return Presence::Present;
    err = errno;
    return err == ENOENT ? Presence::Absent : Presence::Unknown;
}

// Only a regular file of at most kMaxPlantFileSize is read. Non-blocking, so
// that a FIFO in its place cannot hold the caller (and the plant-list lock)
// in open; the size is checked again while reading, as the file may grow.
Result<std::string> read_whole(const fs::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return os_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return ErrorChain("not a regular file");
    const ErrorChain too_large("larger than " + std::to_string(kMaxPlantFileSize >> 20) + " MiB");
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxPlantFileSize) return too_large;
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > kMaxPlantFileSize) return too_large;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

Result<std::vector<Plant>> load_plants(const PlantStore& store) {
    int err = 0;
    switch (presence(store.sealed_path, err)) {
        case Presence::Unknown: return os_error(err).context(kLoadUnreadable);
        case Presence::Present: {
            auto blob = read_whole(store.sealed_path);
            if (!blob) return std::move(blob).error().context(kLoadUnreadable);
            const auto& b = blob.value();
            auto plain = store.sealer->unseal(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
            if (!plain) return ErrorChain(kLoadUnsealFailed).caused_by("unseal: " + plain.error().text());
            std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
            auto list = read_plant_list(text);
            ::explicit_bzero(plain->data(), plain->size());
            if (!list) return std::move(list).error().context(kLoadDamaged);
            return list;
        }
        case Presence::Absent: break;
    }

    if (store.legacy_path == store.sealed_path) return std::vector<Plant>{};
    switch (presence(store.legacy_path, err)) {
        case Presence::Absent: return std::vector<Plant>{};
        case Presence::Unknown: return os_error(err).context(kLoadUnreadable);
        case Presence::Present: break;
    }

    auto text = read_whole(store.legacy_path);
    if (!text) return std::move(text).error().context(kLoadUnreadable);
    if (!text::is_valid_utf8(text.value()))
        return ErrorChain(kLoadUnreadable).caused_by("stream did not contain valid UTF-8");
    auto list = read_plant_list(text.value());
    if (!list) return std::move(list).error().context(kLoadDamaged);
    if (auto saved = save_plants(store, list.value()); !saved) return std::move(saved).error();
    wipe_and_delete_file(store.legacy_path);
    log::get(log::kPlants)->info("Kraftwerksliste auf verschlüsselte Speicherung umgestellt");
    return list;
}

Result<void> save_plants(const fs::path& sealed_path, const std::vector<Plant>& plants, const Sealer& sealer) {
    std::error_code ec;
    fs::path dir = sealed_path.parent_path();
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (ec) return os_error(ec.value());
    }
    std::string text = write_plant_list(plants);
    auto sealed = sealer.seal(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ::explicit_bzero(text.data(), text.size());
    if (!sealed) return ErrorChain(kSaveSealFailed).caused_by("seal: " + sealed.error().text());

    fs::path tmp = sealed_path;
    tmp.replace_extension("tmp");
    if (int e = platform::replace_file(sealed_path, tmp, sealed.value())) return os_error(e);
    return success();
}

void wipe_and_delete_file(const fs::path& path) {
    // Only a regular file standing at the path itself is zeroed: a link is
    // deleted without touching the file it names, and a FIFO cannot block.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::vector<char> zeros(static_cast<std::size_t>(st.st_size), 0);
        [[maybe_unused]] ssize_t n = ::pwrite(fd.get(), zeros.data(), zeros.size(), 0);
        ::fsync(fd.get());
    }
    fd.reset();
    if (::unlink(path.c_str()) != 0) {
        log::get(log::kPlants)
            ->warn("Alte Kraftwerksliste konnte nicht gelöscht werden: {}", platform::os_error_text(errno));
    }
}

Result<Plant> find_plant(const PlantStore& store, const std::string& id) {
    auto list = load_plants(store);
    if (!list) return ErrorChain(list.error().text());
    for (auto& p : list.value())
        if (p.id == id) return std::move(p);
    return ErrorChain(kPlantNotFound);
}

}  // namespace vtr::plants
