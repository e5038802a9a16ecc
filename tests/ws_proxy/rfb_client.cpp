#include "ws_proxy/rfb_client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace vtr::testing {

std::vector<uint8_t> vnc_auth_response(const std::string& password, const std::vector<uint8_t>& challenge) {
    // VNC's DES key: the password's first 8 bytes, each bit-reversed. Three
    // equal keys make triple DES the single DES that VNC uses.
    uint8_t key[24] = {};
    for (std::size_t i = 0; i < 8; ++i) {
        uint8_t c = i < password.size() ? static_cast<uint8_t>(password[i]) : 0;
        uint8_t r = 0;
        for (int b = 0; b < 8; ++b)
            if (c & (1 << b)) r |= static_cast<uint8_t>(0x80 >> b);
        key[i] = key[i + 8] = key[i + 16] = r;
    }
    std::vector<uint8_t> out(challenge.size() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, challenge.data(), static_cast<int>(challenge.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

Result<std::vector<uint8_t>> RfbClient::read_exact(std::size_t n, std::chrono::milliseconds limit) {
    std::vector<uint8_t> out;
    out.reserve(n);
    while (out.size() < n) {
        if (pending_at_ == pending_.size()) {
            auto more = channel_.read_some(limit);
            if (!more) return std::move(more.error());
            pending_ = std::move(*more);
            pending_at_ = 0;
        }
        std::size_t take = std::min(n - out.size(), pending_.size() - pending_at_);
        out.insert(out.end(), pending_.begin() + static_cast<long>(pending_at_),
                   pending_.begin() + static_cast<long>(pending_at_ + take));
        pending_at_ += take;
    }
    return out;
}

Result<void> RfbClient::skip(uint64_t n, std::chrono::milliseconds limit) {
    while (n > 0) {
        if (pending_at_ == pending_.size()) {
            auto more = channel_.read_some(limit);
            if (!more) return std::move(more.error());
            pending_ = std::move(*more);
            pending_at_ = 0;
        }
        uint64_t take = std::min<uint64_t>(n, pending_.size() - pending_at_);
        pending_at_ += static_cast<std::size_t>(take);
        n -= take;
    }
    return success();
}

namespace {
uint16_t be16(const std::vector<uint8_t>& b, std::size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}
}  // namespace

#define TRY(var, expr) \
    auto var = (expr); \
    if (!var) return std::move(var.error())

Result<ServerInit> RfbClient::handshake(const std::string& password) {
    TRY(version, read_exact(12));
    server_version_.assign(version->begin(), version->end());
    if (server_version_ != "RFB 003.008\n") return ErrorChain("unexpected version " + server_version_);
    const std::string mine = "RFB 003.008\n";
    TRY(sent, channel_.write(std::span(reinterpret_cast<const uint8_t*>(mine.data()), mine.size())));
    TRY(count, read_exact(1));
    if ((*count)[0] == 0) return ErrorChain("server refused the connection");
    TRY(types, read_exact((*count)[0]));
    if (std::find(types->begin(), types->end(), 2) == types->end()) return ErrorChain("no VNC authentication");
    TRY(chose, channel_.write(std::vector<uint8_t>{2}));
    TRY(challenge, read_exact(16));
    TRY(answered, channel_.write(vnc_auth_response(password, *challenge)));
    TRY(result, read_exact(4));
    if (be32(*result, 0) != 0) return ErrorChain("authentication failed");
    TRY(init_sent, channel_.write(std::vector<uint8_t>{1}));
    TRY(init, read_exact(24));
    init_.width = be16(*init, 0);
    init_.height = be16(*init, 2);
    init_.bits_per_pixel = (*init)[4];
    TRY(name, read_exact(be32(*init, 20)));
    init_.name.assign(name->begin(), name->end());
    std::vector<uint8_t> encodings{2, 0};
    put16(encodings, 1);
    put32(encodings, 0);  // Raw
    TRY(enc, channel_.write(encodings));
    return init_;
}

Result<void> RfbClient::request_update(bool incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    std::vector<uint8_t> m{3, static_cast<uint8_t>(incremental ? 1 : 0)};
    put16(m, x);
    put16(m, y);
    put16(m, w);
    put16(m, h);
    return channel_.write(m);
}

Result<void> RfbClient::key(bool down, uint32_t keysym) {
    std::vector<uint8_t> m{4, static_cast<uint8_t>(down ? 1 : 0), 0, 0};
    put32(m, keysym);
    return channel_.write(m);
}

Result<void> RfbClient::pointer(uint8_t buttons, uint16_t x, uint16_t y) {
    std::vector<uint8_t> m{5, buttons};
    put16(m, x);
    put16(m, y);
    return channel_.write(m);
}

Result<Update> RfbClient::read_update(std::chrono::milliseconds limit) {
    while (true) {
        TRY(type, read_exact(1, limit));
        switch ((*type)[0]) {
            case 0: {
                TRY(head, read_exact(3, limit));
                Update u{be16(*head, 1), 4};
                for (uint16_t i = 0; i < u.rects; ++i) {
                    TRY(rect, read_exact(12, limit));
                    uint64_t pixels = uint64_t{be16(*rect, 4)} * be16(*rect, 6);
                    if (static_cast<int32_t>(be32(*rect, 8)) != 0) return ErrorChain("not a Raw rectangle");
                    uint64_t n = pixels * (init_.bits_per_pixel / 8);
                    TRY(skipped, skip(n, limit));
                    u.bytes += 12 + n;
                }
                return u;
            }
            case 2:  // Bell
                break;
            case 3: {  // ServerCutText
                TRY(head, read_exact(7, limit));
                TRY(skipped, skip(be32(*head, 3), limit));
                break;
            }
            default: return ErrorChain("unexpected server message " + std::to_string((*type)[0]));
        }
    }
}

}  // namespace vtr::testing
