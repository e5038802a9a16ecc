/*
 * Turns a list of plants into encrypted export text and back. Building writes the plants as
 * compact JSON, derives a key from the password with a fresh salt, seals the JSON with a fresh
 * nonce and wraps the result in a readable JSON container. Opening goes the other way and checks
 * in stages: the container's shape, its tag, version and algorithms, then the cost limits, and
 * only after these the key derivation and decryption. Both directions hand the same joined header
 * text to the cipher as authenticated data, so they must agree on it byte for byte.
 */
#include "transfer/export_file.hpp"

#include <openssl/crypto.h>

#include <array>
#include <chrono>

#include "json/record.hpp"
#include "plants/model.hpp"
#include "platform/random.hpp"

namespace vtr::transfer {

namespace {

using json::Value;

// For input that cannot be read as a container at all; kNotExportFile is for a readable container
// with another format tag.
constexpr const char* kNotValidFile = "Die Datei ist keine gültige Vantiro-Exportdatei.";
constexpr const char* kNotExportFile = "Die Datei ist keine Vantiro-Exportdatei.";
constexpr const char* kUnknownAlgorithm = "Unbekanntes Verschlüsselungsverfahren in der Exportdatei.";
constexpr const char* kBadParameters = "Die Exportdatei enthält ungültige Parameter (beschädigt oder manipuliert).";
// Covers Base64 that does not decode, a salt or nonce of the wrong size, and a payload that
// decrypts but cannot be read.
constexpr const char* kDamaged = "Die Exportdatei ist beschädigt oder manipuliert.";
constexpr const char* kWrongPassword = "Falsches Passwort – oder die Datei wurde verändert. Bitte Passwort prüfen.";
constexpr const char* kNothingSelected = "Keine Kraftwerke zum Exportieren ausgewählt.";

// What a file may demand of the key derivation: 1 GiB, 20 passes, 16 lanes.
constexpr std::uint32_t kMinMemoryKib = 8192;
constexpr std::uint32_t kMaxMemoryKib = 1048576;
constexpr std::uint32_t kMaxPasses = 20;
constexpr std::uint32_t kMaxLanes = 16;
// The reader takes longer salts too, while the writer uses exactly kSaltSize. If kSaltSize fell
// below this minimum, open_export_file would refuse the files written here.
constexpr std::size_t kMinSaltSize = 16;
constexpr std::size_t kSaltSize = 16;

// Wipes a buffer of secret bytes when it goes.
template <typename Buffer>
struct Wiped {
    // A reference, so the buffer must be declared before its Wiped to be destroyed after it. It
    // must not reallocate in between, because only the storage it holds at the end is wiped.
    Buffer& b;
    // A plain memset just before destruction may be optimised away; OPENSSL_cleanse is not.
    ~Wiped() { OPENSSL_cleanse(b.data(), b.size()); }
};
// Spelt out for compilers without aggregate deduction (clang before 17).
template <typename Buffer>
Wiped(Buffer&) -> Wiped<Buffer>;

// Requires only that the numbers fit 32 bits. Their limits are applied in open_export_file, so a
// readable header with extreme values gets kBadParameters and not a parse error.
KdfHeader kdf_from(const Value& v) {
    static constexpr json::Field<KdfHeader> kFields[] = {
        {"alg", json::set<&KdfHeader::alg, json::expect_string>, json::kRequired},
        {"m", json::set<&KdfHeader::m, json::expect_u32>, json::kRequired},
        {"t", json::set<&KdfHeader::t, json::expect_u32>, json::kRequired},
        {"p", json::set<&KdfHeader::p, json::expect_u32>, json::kRequired},
        {"salt", json::set<&KdfHeader::salt, json::expect_string>, json::kRequired},
    };
    return json::read_record(v, "KdfHeader", kFields, json::RecordForm::ObjectOrArray);
}

CipherHeader cipher_from(const Value& v) {
    static constexpr json::Field<CipherHeader> kFields[] = {
        {"alg", json::set<&CipherHeader::alg, json::expect_string>, json::kRequired},
        {"nonce", json::set<&CipherHeader::nonce, json::expect_string>, json::kRequired},
    };
    return json::read_record(v, "CipherHeader", kFields, json::RecordForm::ObjectOrArray);
}

Container container_from(const Value& v) {
    static constexpr json::Field<Container> kFields[] = {
        {"format", json::set<&Container::format, json::expect_string>, json::kRequired},
        {"version", json::set<&Container::version, json::expect_u32>, json::kRequired},
        {"kdf", json::set<&Container::kdf, kdf_from>, json::kRequired},
        {"cipher", json::set<&Container::cipher, cipher_from>, json::kRequired},
        {"data", json::set<&Container::data, json::expect_string>, json::kRequired},
    };
    return json::read_record(v, "Container", kFields, json::RecordForm::ObjectOrArray);
}

// One unreadable plant fails the whole payload, because the exception from exported_plant_from
// leaves before the list is returned.
std::vector<ExportedPlant> exported_plants_from(const Value& v) {
    std::vector<ExportedPlant> out;
    for (const Value& item : json::expect_array(v)) out.push_back(exported_plant_from(item));
    return out;
}

Payload1 payload_from(const Value& v) {
    static constexpr json::Field<Payload1> kFields[] = {
        {"createdBy", json::set<&Payload1::created_by, json::expect_string>, json::kRequired},
        {"createdAt", json::set<&Payload1::created_at, json::expect_u64>, json::kRequired},
        {"plants", json::set<&Payload1::plants, exported_plants_from>, json::kRequired},
    };
    return json::read_record(v, "Payload1", kFields, json::RecordForm::ObjectOrArray);
}

std::uint64_t seconds_since_epoch() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number: -5 would become 18446744073709551611. Such a clock yields 0.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> out{};
    platform::random_bytes(out);
    return out;
}

}  // namespace

// Counts the bytes that do not continue a UTF-8 sequence, which have the form 10xxxxxx. "Grün" is
// five bytes, 47 72 C3 BC 6E; BC masks to 80 and is passed over, so the result is 4.
std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The salt and nonce go in as the Base64 text of the header, not as decoded bytes. The writer's
// text begins "vantiro-export|3|argon2id|65536|3|1|". Changing the order, the separator or a
// number's format would make existing files fail to open, with the wrong-password message.
std::string header_aad(const Container& c) {
    const std::array<std::string, 9> fields{c.format,
                                            std::to_string(c.version),
                                            c.kdf.alg,
                                            std::to_string(c.kdf.m),
                                            std::to_string(c.kdf.t),
                                            std::to_string(c.kdf.p),
                                            c.kdf.salt,
                                            c.cipher.alg,
                                            c.cipher.nonce};
    std::string out = fields[0];
    for (std::size_t i = 1; i < fields.size(); ++i) out += "|" + fields[i];
    return out;
}

std::string write_container(const Container& c) {
    // An ordered_json object keeps its keys in insertion order, so the order of these assignments
    // is the order in the file.
    nlohmann::ordered_json kdf = nlohmann::ordered_json::object();
    kdf["alg"] = c.kdf.alg;
    kdf["m"] = c.kdf.m;
    kdf["t"] = c.kdf.t;
    kdf["p"] = c.kdf.p;
    kdf["salt"] = c.kdf.salt;
    nlohmann::ordered_json cipher = nlohmann::ordered_json::object();
    cipher["alg"] = c.cipher.alg;
    cipher["nonce"] = c.cipher.nonce;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["format"] = c.format;
    j["version"] = c.version;
    j["kdf"] = std::move(kdf);
    j["cipher"] = std::move(cipher);
    j["data"] = c.data;
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Container> read_container(std::string_view text) {
    return json::read_document(text, [](const Value& v) { return container_from(v); });
}

std::string write_payload(const Payload1& payload) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ExportedPlant& p : payload.plants) list.push_back(exported_plant_json(p));
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["createdBy"] = payload.created_by;
    j["createdAt"] = payload.created_at;
    j["plants"] = std::move(list);
    return plants::dump(j);
}

Result<Payload1> read_payload(std::span<const std::uint8_t> plaintext) {
    std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    return json::read_document(text, [](const Value& v) { return payload_from(v); });
}

// The header must be complete before the call, since the key and the authenticated data both come
// from it. `c.data` is not part of that data and is set only on success, so a failure leaves it as
// it was.
Result<void> seal_payload(Container& c, std::string_view password, std::string_view payload_text) {
    auto salt = base64_decode(c.kdf.salt);
    auto nonce = base64_decode(c.cipher.nonce);
    if (!salt || !nonce) return ErrorChain("Verschlüsselung fehlgeschlagen");
    auto key = derive_key(bytes_of(password), salt.value(), c.kdf.m, c.kdf.t, c.kdf.p);
    if (!key) return std::move(key).error();
    Wiped wipe_key{key.value()};
    auto sealed = gcm_seal(key.value(), nonce.value(), header_aad(c), bytes_of(payload_text));
    if (!sealed) return std::move(sealed).error();
    c.data = base64_encode(sealed.value());
    return success();
}

Result<std::string> build_export_file(std::vector<ExportedPlant> plants, std::string_view password,
                                      std::string_view created_by) {
    // The limit counts characters, not bytes: "Schlüss" takes eight bytes but has seven characters
    // and is refused. This and the empty-list check come first, so a hopeless request costs no key
    // derivation.
    if (count_chars(password) < kMinPasswordChars)
        return ErrorChain("Das Export-Passwort muss mindestens " + std::to_string(kMinPasswordChars) +
                          " Zeichen lang sein.");
    if (plants.empty()) return ErrorChain(kNothingSelected);

    Payload1 payload{std::string(created_by), seconds_since_epoch(), std::move(plants)};
    std::string payload_text = write_payload(payload);
    Wiped wipe_payload{payload_text};

    // Both are drawn anew for each file. GCM loses its protection if a nonce repeats under one
    // key, and a new salt gives a new key even for the same password.
    auto salt = random_array<kSaltSize>();
    auto nonce = random_array<kNonceSize>();
    Container c;
    c.format = std::string(kFormatTag);
    c.version = kFormatVersion;
    c.kdf = {std::string(kKdfAlg), kWriterMemoryKib, kWriterPasses, kWriterLanes, base64_encode(salt)};
    c.cipher = {std::string(kCipherAlg), base64_encode(nonce)};
    if (auto sealed = seal_payload(c, password, payload_text); !sealed) return std::move(sealed).error();
    return write_container(c);
}

Result<std::vector<ExportedPlant>> open_export_file(std::span<const std::uint8_t> file, std::string_view password) {
    std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    auto read = read_container(text);
    if (!read) return std::move(read).error().context(kNotValidFile);
    const Container& c = read.value();

    if (c.format != kFormatTag) return ErrorChain(kNotExportFile);
    // Tested before the algorithm names, so a file from a newer version that also uses a new
    // algorithm gets the advice to update. Version 0 ends here as well.
    if (c.version < 1 || c.version > kFormatVersion)
        return ErrorChain("Die Datei hat Formatversion " + std::to_string(c.version) +
                          " – diese App kennt nur bis Version " + std::to_string(kFormatVersion) +
                          ". Bitte Vantiro aktualisieren.");
    if (c.kdf.alg != kKdfAlg || c.cipher.alg != kCipherAlg) return ErrorChain(kUnknownAlgorithm);
    // The header is not authenticated until gcm_open succeeds, so its cost is bounded before
    // derive_key spends any memory on it. For example, m = 2097152 asks for 2 GiB and is refused,
    // while 1048576 is still accepted.
    if (c.kdf.m < kMinMemoryKib || c.kdf.m > kMaxMemoryKib || c.kdf.t > kMaxPasses || c.kdf.p > kMaxLanes)
        return ErrorChain(kBadParameters);

    auto salt = base64_decode(c.kdf.salt);
    if (!salt) return ErrorChain(kDamaged);
    auto nonce = base64_decode(c.cipher.nonce);
    if (!nonce) return ErrorChain(kDamaged);
    auto data = base64_decode(c.data);
    if (!data) return ErrorChain(kDamaged);
    // The salt may be longer than the minimum, but the nonce must have the exact size.
    if (salt->size() < kMinSaltSize || nonce->size() != kNonceSize) return ErrorChain(kDamaged);

    auto key = derive_key(bytes_of(password), salt.value(), c.kdf.m, c.kdf.t, c.kdf.p);
    if (!key) return std::move(key).error();
    Wiped wipe_key{key.value()};

    auto plaintext = gcm_open(key.value(), nonce.value(), header_aad(c), data.value());
    // A failed tag check cannot tell a wrong key from changed bytes, in the header or the data, so
    // the message names both causes.
    if (!plaintext) return ErrorChain(kWrongPassword);
    Wiped wipe_plaintext{plaintext.value()};

    auto payload = read_payload(plaintext.value());
    if (!payload) return ErrorChain(kDamaged);
    // The plants are moved into the result before the wipers run at the end of the scope.
    return std::move(payload.value().plants);
}

}  // namespace vtr::transfer
