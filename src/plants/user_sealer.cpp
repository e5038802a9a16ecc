/*
 * Adapts the platform layer's free seal and unseal functions to the Sealer interface, and hands
 * out one stateless instance, created on first use and then shared.
 */
#include "plants/store.hpp"
#include "platform/seal.hpp"

namespace vtr::plants {

namespace {

class UserSealer : public Sealer {
public:
    Result<std::vector<uint8_t>> seal(std::span<const uint8_t> data) const override { return platform::seal(data); }
    Result<std::vector<uint8_t>> unseal(std::span<const uint8_t> blob) const override { return platform::unseal(blob); }
};

}  // namespace

std::shared_ptr<const Sealer> user_sealer() {
    static auto sealer = std::make_shared<const UserSealer>();
    return sealer;
}

}  // namespace vtr::plants
