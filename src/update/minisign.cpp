#include "update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "text/base64_strict.hpp"

namespace vtr::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;
constexpr std::size_t kGlobalSignatureBytes = 64;

// The lines of a minisign file; a CR before the LF is dropped, a last empty
// line after the final LF is not a line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<PublicKey> read_public_key_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 2 || !starts_with(lines[0], kUntrusted))
        return ErrorChain("ungültiger öffentlicher Schlüssel: eine Kommentarzeile und eine Schlüsselzeile erwartet");
    auto bytes = text::decode_base64_strict(lines[1]);
    if (!bytes) return std::move(bytes).error().context("ungültiger öffentlicher Schlüssel");
    if (bytes->size() != kKeyLineBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return ErrorChain("ungültiger öffentlicher Schlüssel: kein Ed25519-Schlüssel im minisign-Format");
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
    return key;
}

Result<PublicKey> read_public_key_setting(std::string_view base64_file) {
    auto file = text::decode_base64_strict(base64_file);
    if (!file) return std::move(file).error().context("ungültiger öffentlicher Schlüssel");
    return read_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> read_signature(const PublicKey& key, std::string_view signature_file) {
    auto lines = lines_of(signature_file);
    if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
        return ErrorChain("ungültige Signatur: kein minisign-Signaturtext");
    auto sig = text::decode_base64_strict(lines[1]);
    if (!sig || sig->size() != kSignatureLineBytes)
        return ErrorChain("ungültige Signatur: die Signaturzeile ist beschädigt");
    Signature out;
    out.prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!out.prehashed && !legacy) return ErrorChain("ungültige Signatur: unbekanntes Signaturverfahren");
    if (std::memcmp(sig->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
        return ErrorChain("die Signatur stammt nicht vom Schlüssel dieses Programms");
    std::memcpy(out.signature.data(), sig->data() + 10, out.signature.size());
    auto global = text::decode_base64_strict(lines[3]);
    if (!global || global->size() != kGlobalSignatureBytes)
        return ErrorChain("ungültige Signatur: die Signatur des vertrauenswürdigen Kommentars ist beschädigt");
    std::memcpy(out.global_signature.data(), global->data(), out.global_signature.size());
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    return out;
}

Result<void> verify(const PublicKey& key, std::span<const std::uint8_t> data, const Signature& sig) {
    if (sodium_init() < 0) return ErrorChain("die Signaturprüfung ist nicht verfügbar");
    int checked;
    if (sig.prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        checked = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (checked != 0) return ErrorChain("die Signatur des Update-Pakets ist ungültig");

    std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
    signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0)
        return ErrorChain("die Signatur des vertrauenswürdigen Kommentars ist ungültig");
    return success();
}

Result<void> verify(const PublicKey& key, std::span<const std::uint8_t> data, std::string_view signature_file) {
    auto sig = read_signature(key, signature_file);
    if (!sig) return std::move(sig).error();
    return verify(key, data, *sig);
}

}  // namespace vtr::update
