// Export files made for the reader's tests: the header as JSON fragments
// that a test can change one by one, and a payload sealed at the reader's
// lowest cost (8 MiB, one pass) so that every derivation stays quick.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/random.hpp"
#include "transfer/export_file.hpp"

namespace vtr::transfer::testing {

struct FileFields {
    // Text inside the quotes of the string members; raw JSON for the numbers.
    std::string format = "vantiro-export";
    std::string version = "3";
    std::string kdf_alg = "argon2id";
    std::string m = "8192", t = "1", p = "1";
    std::string salt;
    std::string cipher_alg = "aes-256-gcm";
    std::string nonce;
    std::string data;
    bool data_member = true;
    std::string extra;  // raw members appended after "data"

    std::string text() const {
        std::string out = "{\n  \"format\": \"" + format + "\",\n  \"version\": " + version +
                          ",\n  \"kdf\": {\"alg\": \"" + kdf_alg + "\", \"m\": " + m + ", \"t\": " + t +
                          ", \"p\": " + p + ", \"salt\": \"" + salt + "\"},\n  \"cipher\": {\"alg\": \"" + cipher_alg +
                          "\", \"nonce\": \"" + nonce + "\"}";
        if (data_member) out += ",\n  \"data\": \"" + data + "\"";
        return out + extra + "\n}";
    }
};

inline std::vector<ExportedPlant> sample_records() {
    ExportedPlant alpha;
    alpha.name = "Alpha „Süd“";
    alpha.wg_config = "[Interface]\nPrivateKey = x\n";
    alpha.vnc_host = "10.0.0.1";
    alpha.vnc_port = 5901;
    alpha.vnc_password = "geheim";
    alpha.cameras = {
        plants::Camera{"c1", "Tor", plants::CameraVendor::Reolink, "10.0.0.5", 80, "admin", "pw", false, std::nullopt}};
    alpha.vnc_name = "Hauptbild";
    ExportedPlant beta;
    beta.name = "Beta";
    beta.wg_config = "wg";
    beta.vnc_host = "10.0.0.2";
    beta.vnc_port = 5900;
    return {alpha, beta};
}

inline FileFields small_file_with_payload(const std::string& password, const std::string& payload,
                                          uint32_t version = 3) {
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 12> nonce{};
    platform::random_bytes(salt);
    platform::random_bytes(nonce);
    Container c;
    c.format = "vantiro-export";
    c.version = version;
    c.kdf = {"argon2id", 8192, 1, 1, base64_encode(salt)};
    c.cipher = {"aes-256-gcm", base64_encode(nonce)};
    if (!seal_payload(c, password, payload)) throw std::runtime_error("sealing failed");
    FileFields f;
    f.version = std::to_string(version);
    f.salt = c.kdf.salt;
    f.nonce = c.cipher.nonce;
    f.data = c.data;
    return f;
}

inline FileFields small_file(const std::string& password, const std::vector<ExportedPlant>& records,
                             uint32_t version = 3) {
    return small_file_with_payload(password, write_payload(Payload1{"Vantiro 0.1.0", 1, records}), version);
}

}  // namespace vtr::transfer::testing
