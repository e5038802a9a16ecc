// Mutated configurations never crash the parser, and what it accepts keeps
// the parser's promises.
#include <gtest/gtest.h>

#include <random>

#include "tunnel/wg_config.hpp"

namespace vtr::tunnel {
namespace {

// Mixes CRLF and LF, both address families, a comment and a name among the DNS entries, so
// mutations start out from many parser paths.
const char* kSeed =
    "[Interface]\r\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\nAddress = 10.8.0.2/24, fd00::2/64\n"
    "DNS = 10.8.0.1, corp.example\nMTU = 1380\n[Peer]\nPublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\n"
    "PresharedKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\nEndpoint = vpn.example:51820 # comment\n"
    "AllowedIPs = 10.8.0.0/24,::/0\nPersistentKeepalive = 25\n";

TEST(WgConfigFuzz, MutationsNeverBreakThePromises) {
    std::mt19937 rng(20261227);
    const std::string seed = kSeed;
    // Characters with meaning to the parser, plus the UTF-8 bytes of U+00A0 and U+2003. Bytes are
    // picked singly, so broken sequences arise as well.
    const std::string alphabet = "[]=#,/:.+- \t\r\n0123456789abcdefABCDEF\xC2\xA0\xE2\x80\x83";
    ASSERT_TRUE(parse_wg_config(seed).ok());
    for (int round = 0; round < 20000; ++round) {
        std::string s = seed;
        int edits = 1 + static_cast<int>(rng() % 8);
        // An erase may empty the string, and the remainder by a size of zero would be undefined.
        for (int e = 0; e < edits && !s.empty(); ++e) {
            std::size_t pos = rng() % s.size();
            switch (rng() % 4) {
                case 0: s.erase(pos, 1 + rng() % 6); break;
                case 1: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
                case 2: s[pos] = static_cast<char>(rng()); break;
                // The start stays below the size, so substr cannot throw; a length past the end is
                // clipped.
                case 3: s.insert(pos, s.substr(rng() % s.size(), rng() % 12)); break;
            }
        }
        auto r = parse_wg_config(s);
        if (!r.ok()) {
            EXPECT_FALSE(r.error().message().empty()) << s;
            continue;
        }
        EXPECT_FALSE(r->addresses.empty()) << s;
        for (const auto& n : r->addresses) EXPECT_LE(n.prefix_len, n.addr.is_v4() ? 32 : 128) << s;
        for (const auto& n : r->allowed_ips) EXPECT_LE(n.prefix_len, n.addr.is_v4() ? 32 : 128) << s;
        if (r->persistent_keepalive) {
            // A configured 0 has to come back as no value at all.
            EXPECT_NE(*r->persistent_keepalive, 0) << s;
        }
    }
}

}  // namespace
}  // namespace vtr::tunnel
