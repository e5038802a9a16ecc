// libFuzzer entry for an import from start to end: an exchange file is
// opened and its plants merged into a stored list with the user's choices.
//
// The input is up to three parts split at NUL bytes, after a first byte of
// flags:
//   payload NUL stored list NUL choices
// The payload is the decrypted text of the file; with flag 1 it is sealed
// into a file of the writer's shape and opened with open_export_file (once
// in eight with the wrong password), with flag 2 it is the whole file itself.
// A stored list that does not read gives two plants of its own; choices that
// do not read keep every plant, as the page's default does.
//
// Checks beyond the sanitizers: a sealed file opens exactly when its payload
// reads, with the payload's plants; the merge counts every plant once, keeps
// the stored plants' ids and names in place, gives each added plant a new
// id, a name no other plant has and the plant checks' approval, and leaves a
// list that is written and read back unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "plants/editing.hpp"
#include "plants/model.hpp"
#include "transfer/crypto.hpp"
#include "transfer/export_file.hpp"
#include "transfer/merge.hpp"

namespace {

using namespace vtr;
using namespace vtr::transfer;

constexpr std::string_view kPassword = "Korrekt-Pferd-42";
// The cheapest derivation the reader admits, so that one input costs one
// derivation of some milliseconds.
constexpr std::uint32_t kMemoryKib = 8192;

[[noreturn]] void fault() { __builtin_trap(); }

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Sealer {
    Container header;
    Key key{};

    Sealer() {
        const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        const std::array<std::uint8_t, kNonceSize> nonce{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
        header.format = std::string(kFormatTag);
        header.version = kFormatVersion;
        header.kdf = {std::string(kKdfAlg), kMemoryKib, 1, 1, base64_encode(salt)};
        header.cipher = {std::string(kCipherAlg), base64_encode(nonce)};
        auto derived = derive_key(bytes(kPassword), salt, kMemoryKib, 1, 1);
        if (!derived) fault();
        key = *derived;
    }

    std::string file_of(std::string_view payload) const {
        Container c = header;
        const auto nonce = base64_decode(c.cipher.nonce);
        auto sealed = gcm_seal(key, *nonce, header_aad(c), bytes(payload));
        if (!sealed) fault();
        c.data = base64_encode(*sealed);
        return write_container(c);
    }
};

// A hostile file may ask for a derivation of up to 1 GiB and 20 passes:
// slow by design, so only cheap ones are run; every file the reader refuses
// before it derives is opened.
bool cheap_to_open(std::string_view file) {
    auto c = read_container(file);
    if (!c) return true;
    const bool refused = c->kdf.m < kMemoryKib || c->kdf.m > 1048576 || c->kdf.t > 20 || c->kdf.p > 16;
    return refused || (c->kdf.m == kMemoryKib && c->kdf.t <= 2);
}

std::vector<plants::Plant> default_stored() {
    std::vector<plants::Plant> out(2);
    out[0].id = "00000000000000000000000000000001";
    out[0].name = "Werk Nord";
    out[0].wg_config = "wg";
    out[0].vnc_host = "10.8.0.5";
    out[0].vnc_port = 5900;
    out[0].vnc_password = "geheim";
    out[1].id = "00000000000000000000000000000002";
    out[1].name = "werk nord (2)";
    out[1].wg_config = "wg";
    out[1].vnc_host = "10.8.0.6";
    out[1].vnc_port = 5900;
    return out;
}

bool is_new_id(const std::string& id) {
    if (id.size() != 32) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void check_merge(const std::vector<plants::Plant>& stored, const PendingImport& pending,
                 const std::vector<ImportChoice>& choices) {
    const ImportResult r = merge_import(stored, pending, choices);
    if (r.added + r.replaced + r.skipped != pending.size()) fault();
    if (r.plants.size() != stored.size() + r.added) fault();
    std::set<std::string> ids;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (r.plants[i].id != stored[i].id || r.plants[i].name != stored[i].name) fault();
        ids.insert(stored[i].id);
    }
    for (std::size_t i = stored.size(); i < r.plants.size(); ++i) {
        const plants::Plant& p = r.plants[i];
        if (!is_new_id(p.id) || !ids.insert(p.id).second) fault();
        for (std::size_t j = 0; j < r.plants.size(); ++j)
            if (j != i && same_plant_name(r.plants[j].name, p.name)) fault();
        if (plants::validate_plant(p.name, p.wg_config, p.vnc_host) || plants::validate_cameras(p.cameras) ||
            plants::validate_visus(p.visus))
            fault();
    }
    const std::string written = plants::write_plant_list(r.plants);
    auto again = plants::read_plant_list(written);
    if (!again || plants::write_plant_list(*again) != written) fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const Sealer sealer;
    const std::uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::array<std::string_view, 3> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t nul = i + 1 < parts.size() ? rest.find('\0') : std::string_view::npos;
        parts[i] = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }

    auto read = read_payload(bytes(parts[0]));
    PendingImport pending;
    if (read) pending = read->plants;
    if (flags & 1) {
        const bool wrong = (flags & 0x70) == 0x70;
        auto opened = open_export_file(bytes(sealer.file_of(parts[0])), wrong ? "Falsch-Pferd-42" : kPassword);
        if (wrong ? bool(opened) : bool(opened) != bool(read)) fault();
        if (opened && *opened != pending) fault();
    } else if ((flags & 2) && cheap_to_open(parts[0])) {
        if (auto opened = open_export_file(bytes(parts[0]), kPassword)) pending = *opened;
    }
    if (pending.empty()) return 0;

    auto stored = plants::read_plant_list(parts[1]);
    auto choices = json::read_document(parts[2], [](const json::Value& v) { return import_choices_from(v); });
    std::vector<ImportChoice> keep_all;
    for (std::size_t i = 0; i < pending.size(); ++i) keep_all.push_back({i, ImportAction::Keep});
    check_merge(stored ? *stored : default_stored(), pending, choices ? *choices : keep_all);
    return 0;
}
