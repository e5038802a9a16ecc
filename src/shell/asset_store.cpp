#include "shell/asset_store.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "shell/config.hpp"
#include "text/percent.hpp"

namespace vtr::shell {

const StoredAsset* AssetStore::find(std::string_view path) const {
    for (const auto& entry : tables_.files) {
        if (entry.path == path) return &entry;
    }
    return nullptr;
}

std::optional<std::string> AssetStore::get(std::string_view path) const {
    const StoredAsset* entry = find(path);
    if (!entry) return std::nullopt;

    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder) return std::nullopt;
    std::string out;
    out.reserve(entry->compressed.size());
    const uint8_t* next_in = entry->compressed.data();
    size_t avail_in = entry->compressed.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t chunk[16384];
        uint8_t* next_out = chunk;
        size_t avail_out = sizeof chunk;
        result = BrotliDecoderDecompressStream(decoder, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
    }
    // Trailing bytes after the end of the stream make it invalid too.
    const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
    BrotliDecoderDestroyInstance(decoder);
    if (!complete) return std::nullopt;
    return out;
}

std::vector<std::string_view> AssetStore::hashes_for(std::string_view page) const {
    std::vector<std::string_view> out(tables_.script_hashes.begin(), tables_.script_hashes.end());
    for (const auto& entry : tables_.page_hashes) {
        if (entry.page == page) out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
    }
    return out;
}

static bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string content_type_for(std::string_view path, std::string_view body) {
    struct Kind {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},
    };
    for (const auto& kind : kinds) {
        if (ends_with(path, kind.extension)) return std::string(kind.type);
    }
    if (body.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
    if (body.substr(0, 4) == "wOF2") return "font/woff2";
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_request(const AssetStore& store, std::string_view request_path) {
    std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = text::percent_decode_lenient(raw);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    const std::string tries[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const auto& candidate : tries) {
        auto body = store.get(candidate);
        if (!body) continue;
        ServedAsset served;
        served.path = candidate;
        served.content_type = content_type_for(candidate, *body);
        served.body = std::move(*body);
        if (ends_with(candidate, ".html")) {
            served.content_security_policy = policy_with_script_hashes(store.hashes_for(candidate));
        }
        return served;
    }
    return std::nullopt;
}

}  // namespace vtr::shell
