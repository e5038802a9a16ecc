// libFuzzer entry for the WireGuard configuration parser (clang builds only).
//
// Checks beyond the sanitizers: a parsed configuration has an address and
// prefix lengths within their family's; its lists keep the written order (an
// Address appended in a further [Interface] comes last, after the others);
// CR LF line ends read as LF ones, to the same result or the same error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tunnel/wg_config.hpp"

namespace {

using namespace vtr::tunnel;

[[noreturn]] void fault() { __builtin_trap(); }

bool prefixes_fit(const std::vector<IpNetwork>& list) {
    for (const IpNetwork& n : list)
        if (n.prefix_len > (n.addr.is_v4() ? 32 : 128)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = parse_wg_config(text);

    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto again = parse_wg_config(crlf);
    if (r.ok() != again.ok() || (r.ok() ? *r != *again : r.error().text() != again.error().text())) fault();

    if (!r.ok()) return 0;
    if (r->addresses.empty() || !prefixes_fit(r->addresses) || !prefixes_fit(r->allowed_ips)) fault();
    auto more = parse_wg_config(std::string(text) + "\n[Interface]\nAddress = 192.0.2.1/32\n");
    if (!more || more->addresses.size() != r->addresses.size() + 1) fault();
    if (!std::equal(r->addresses.begin(), r->addresses.end(), more->addresses.begin())) fault();
    if (more->addresses.back() != IpNetwork{boost::asio::ip::make_address("192.0.2.1"), 32}) fault();
    return 0;
}
