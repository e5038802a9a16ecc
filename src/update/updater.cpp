#include "update/updater.hpp"

#include <string>

#include "update/install.hpp"

namespace vtr::update {

Result<std::optional<Release>> check_for_update(const std::vector<std::string>& endpoints,
                                                std::string_view current_version, std::chrono::milliseconds timeout,
                                                const UpdateLimits& limits) {
    auto current = parse_version(current_version);
    if (!current) return std::move(current).error();
    if (endpoints.empty()) return ErrorChain("keine Update-Adresse eingerichtet");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ErrorChain last("der Update-Server antwortete nicht in " + std::to_string(timeout.count()) + " ms");
    for (const auto& endpoint : endpoints) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        FetchLimits fetch_limits = limits.manifest;
        fetch_limits.timeout = std::min(fetch_limits.timeout, left);
        auto body = https_get(endpoint, fetch_limits);
        if (!body) {
            last = std::move(body).error();
            continue;
        }
        auto release = read_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
        if (!release) {
            last = std::move(release).error();
            continue;
        }
        if (compare(release->version, *current) <= 0) return std::optional<Release>();
        return std::optional<Release>(std::move(*release));
    }
    return last;
}

Result<void> download_and_install(const Release& release, const PublicKey& key, const std::string& executable,
                                  const FetchProgress& progress, const std::function<void()>& finished,
                                  const UpdateLimits& limits) {
    // What can be refused without the package is refused before its first byte.
    if (auto url = parse_https_url(release.url); !url) return std::move(url).error();
    auto signature = read_signature(key, release.signature);
    if (!signature) return std::move(signature).error();
    if (auto installable = check_installable(executable); !installable) return installable;

    auto package = https_get(release.url, limits.package, progress);
    if (!package) return std::move(package).error();
    if (finished) finished();
    if (auto verified = verify(key, *package, *signature); !verified) return verified;
    return install_executable(executable, *package);
}

}  // namespace vtr::update
