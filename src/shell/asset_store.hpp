// The front end embedded in the executable: every file of the built page as
// one Brotli stream under its absolute path, plus the script hashes that the
// served page's security policy carries. The tables are generated at build
// time (tools/embed_assets.cpp) and never change during a run.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vtr::shell {

struct StoredAsset {
    std::string_view path;  // absolute, "/" separators
    std::span<const unsigned char> compressed;
};

struct PageHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

struct AssetTables {
    std::span<const StoredAsset> files;
    // Hashes every page carries, sorted in byte order.
    std::span<const std::string_view> script_hashes;
    std::span<const PageHashes> page_hashes;
};

// One image of the window icon, a PNG of size × size pixels.
struct IconImage {
    int size;
    std::span<const unsigned char> png;
};

class AssetStore {
public:
    explicit AssetStore(AssetTables tables) : tables_(tables) {}

    // The file's uncompressed bytes; nothing when there is no entry for
    // exactly this path or its stream does not decompress. Decompresses on
    // every call.
    std::optional<std::string> get(std::string_view path) const;
    // Every entry with its stored bytes.
    std::span<const StoredAsset> entries() const { return tables_.files; }
    // The hashes for every page, then the page's own.
    std::vector<std::string_view> hashes_for(std::string_view page) const;

private:
    const StoredAsset* find(std::string_view path) const;
    AssetTables tables_;
};

struct ServedAsset {
    std::string path;  // the entry that answered
    std::string body;
    std::string content_type;
    std::optional<std::string> content_security_policy;  // HTML pages only
};

// Answers a request of the web view for `request_path` (the URL's path with
// any query and fragment): the first of the path itself, path + ".html",
// path + "/index.html" and "/index.html" that exists. Nothing when none does.
std::optional<ServedAsset> serve_request(const AssetStore& store, std::string_view request_path);

// The content type for an entry's path and bytes.
std::string content_type_for(std::string_view path, std::string_view body);

// The tables generated from the built front end, and the window icon's images.
const AssetTables& embedded_assets();
std::span<const IconImage> embedded_icon_images();

}  // namespace vtr::shell
