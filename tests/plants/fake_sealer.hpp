/*
 * Stands in for a real sealer in tests by putting a fixed marker before the plain data and
 * checking and removing it again, with switches that make either direction fail.
 */
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

#include "plants/store.hpp"

namespace vtr::testing {

// A seal that only frames the data, and can be told to fail.
class FakeSealer : public plants::Sealer {
public:
    Result<std::vector<uint8_t>> seal(std::span<const uint8_t> data) const override {
        // Checked before `fail_seal`, so with both set the exception wins over the returned error.
        if (throw_in_seal) throw std::runtime_error("seal exploded");
        if (fail_seal) return ErrorChain("no key");
        std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
    Result<std::vector<uint8_t>> unseal(std::span<const uint8_t> blob) const override {
        // The size test comes first, as std::equal would otherwise read past a short blob.
        // "SEALED:abc" gives "abc"; the bare marker gives empty data.
        if (fail_unseal || blob.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), blob.begin()))
            return ErrorChain("authentication failed");
        return std::vector<uint8_t>(blob.begin() + static_cast<long>(kMagic.size()), blob.end());
    }
    // Seals `text` as a sealed plant file would hold it.
    std::vector<uint8_t> sealed(const std::string& text) const {
        auto r = seal(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        return r.value();
    }

    // Mutable, so a test can switch them through a const reference.
    mutable std::atomic<bool> fail_seal{false};
    mutable std::atomic<bool> fail_unseal{false};
    mutable std::atomic<bool> throw_in_seal{false};

private:
    static constexpr std::string_view kMagic = "SEALED:";
};

}  // namespace vtr::testing
