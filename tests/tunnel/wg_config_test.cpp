/*
 * Checks the configuration parser and the prefix match against tables of literal cases. key_from
 * and net build expected values, while full_config and minimal build input texts, the latter
 * extended case by case. Accepted texts are compared field by field or, for line endings, as whole
 * results. Rejected ones must give an exact message and list of causes, so a changed wording or a
 * changed order of checks fails here.
 */
#include "tunnel/wg_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vtr::tunnel {
namespace {

namespace ip = boost::asio::ip;

// Keys whose bytes are 0..31, 32..63 and 64..95.
constexpr const char* kPriv = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3=";
constexpr const char* kPub = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
constexpr const char* kPsk = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

// Expected bytes for the constants above: they count up from first, so key_from(32) is 32..63, the
// content of kPub. The highest value used is 64 + 31 = 95, far from wrapping.
WgKey key_from(std::uint8_t first) {
    WgKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

IpNetwork net(const char* addr, std::uint8_t len) { return {ip::make_address(addr), len}; }

// One line of the configuration a line of code.
// clang-format off
std::string full_config() {
    return std::string("[Interface]\n") +
           "PrivateKey = " + kPriv + "\n"
           "Address = 10.8.0.5/24, fd00::5/64\n"
           "DNS = 10.8.0.1, anlage.local, fd00::1\n"
           "MTU = 1380\n"
           "ListenPort = 51820\n"
           "\n"
           "# the plant's endpoint\n"
           "[Peer]\n"
           "PublicKey = " + kPub + "\n"
           "PresharedKey = " + kPsk + "\n"
           "Endpoint = vpn.example.net:51820\n"
           "AllowedIPs = 192.168.10.0/24 # the plant network\n"
           "PersistentKeepalive = 25\n";
}
// clang-format on

TEST(WgConfig, ReadsEveryKey) {
    auto r = parse_wg_config(full_config());
    ASSERT_TRUE(r.ok()) << r.error().text();
    const WgConfig& c = *r;
    EXPECT_EQ(c.private_key, key_from(0));
    EXPECT_EQ(c.addresses, (std::vector{net("10.8.0.5", 24), net("fd00::5", 64)}));
    // The name anlage.local is dropped without an error, leaving the two addresses in their order.
    EXPECT_EQ(c.dns, (std::vector{ip::make_address("10.8.0.1"), ip::make_address("fd00::1")}));
    EXPECT_EQ(c.mtu, 1380u);
    EXPECT_EQ(c.public_key, key_from(32));
    EXPECT_EQ(c.preshared_key, key_from(64));
    EXPECT_EQ(c.endpoint, "vpn.example.net:51820");
    EXPECT_EQ(c.allowed_ips, std::vector{net("192.168.10.0", 24)});
    EXPECT_EQ(c.persistent_keepalive, 25);
}

TEST(WgConfig, CrLfParsesLikeLf) {
    std::string crlf;
    for (char ch : full_config()) {
        // Only the line ends change. A carriage return left in a value would show up in the
        // endpoint, for instance, and make the two results differ.
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    auto a = parse_wg_config(full_config());
    auto b = parse_wg_config(crlf);
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(*a, *b);
}

std::string minimal(const std::string& extra_interface, const std::string& extra_peer) {
    return std::string("[Interface]\nPrivateKey = ") + kPriv + "\nAddress = 10.0.0.2\n" + extra_interface +
           "[Peer]\nPublicKey = " + kPub + "\nEndpoint = 1.2.3.4:51820\n" + extra_peer;
}

// Variations that parse; each checks the fields it is about.
TEST(WgConfig, VariationsThatParse) {
    struct Case {
        const char* name;
        std::string text;
        void (*check)(const WgConfig&);
    };
    const Case cases[] = {
        {"defaults", minimal("", ""),
         [](const WgConfig& c) {
             // An address without a prefix length stands for a single host: /32 here, /128 for
             // IPv6 further down.
             EXPECT_EQ(c.addresses, std::vector{net("10.0.0.2", 32)});
             EXPECT_EQ(c.mtu, 1420u);
             EXPECT_FALSE(c.preshared_key.has_value());
             EXPECT_FALSE(c.persistent_keepalive.has_value());
             EXPECT_TRUE(c.dns.empty());
             EXPECT_TRUE(c.allowed_ips.empty());
         }},
        {"headers and keys in any ASCII case",
         std::string("[INTERFACE]\nprivatekey = ") + kPriv + "\nADDRESS = 10.0.0.2\n[PeEr]\n" + "PUBLICKEY = " + kPub +
             "\nendpoint = h:1\n",
         [](const WgConfig& c) {
             EXPECT_EQ(c.private_key, key_from(0));
             EXPECT_EQ(c.public_key, key_from(32));
         }},
        {"lower-case peer header",
         std::string("[interface]\nPrivateKey=") + kPriv + "\nAddress=10.0.0.2\n[peer]\n" + "PublicKey=" + kPub +
             "\nEndpoint=h:1\n",
         [](const WgConfig& c) { EXPECT_EQ(c.endpoint, "h:1"); }},
        {"peer before interface",
         std::string("[Peer]\nPublicKey = ") + kPub + "\nEndpoint = h:1\n[Interface]\n" + "PrivateKey = " + kPriv +
             "\nAddress = 10.0.0.2\n",
         [](const WgConfig& c) { EXPECT_EQ(c.endpoint, "h:1"); }},
        {"only the first peer counts",
         minimal("", "AllowedIPs = 10.1.0.0/16\n[Peer]\nPublicKey = " + std::string(kPsk) +
                         "\nEndpoint = other:2\nAllowedIPs = 10.2.0.0/16\nPresharedKey = bad\n"),
         [](const WgConfig& c) {
             // The second peer section is skipped whole, without even a check of its values:
             // PresharedKey = bad raises no error there.
             EXPECT_EQ(c.public_key, key_from(32));
             EXPECT_EQ(c.endpoint, "1.2.3.4:51820");
             EXPECT_EQ(c.allowed_ips, std::vector{net("10.1.0.0", 16)});
             EXPECT_FALSE(c.preshared_key.has_value());
         }},
        {"keys of the other section and unknown ones are ignored",
         minimal("Endpoint = wrong:1\nPublicKey = nonsense\nTable = off\n",
                 "PrivateKey = nonsense\nMTU = x\nPostUp = iptables\n") +
             "[Peers]\nMTU = junk\n",
         [](const WgConfig& c) {
             // Values under the wrong header are not looked at, so MTU = x in [Peer] and MTU =
             // junk in the unknown [Peers] raise no error, while either would be rejected in
             // [Interface].
             EXPECT_EQ(c.endpoint, "1.2.3.4:51820");
             EXPECT_EQ(c.mtu, 1420u);
         }},
        {"lines before the first header are ignored", "Address = garbage\n" + minimal("", ""),
         [](const WgConfig& c) { EXPECT_EQ(c.addresses.size(), 1u); }},
        {"a second [Interface] continues the first", minimal("", "") + "[Interface]\nAddress = fd00::2\nMTU = 1280\n",
         [](const WgConfig& c) {
             EXPECT_EQ(c.addresses, (std::vector{net("10.0.0.2", 32), net("fd00::2", 128)}));
             EXPECT_EQ(c.mtu, 1280u);
         }},
        {"address lists: pieces trimmed, empty ones skipped, host bits kept",
         minimal("Address = , 10.0.0.5 / 24 ,, fd00::1/0\n", ""),
         [](const WgConfig& c) {
             EXPECT_EQ(c.addresses, (std::vector{net("10.0.0.2", 32), net("10.0.0.5", 24), net("fd00::1", 0)}));
         }},
        {"empty AllowedIPs, then two lines in order",
         minimal("", "AllowedIPs =\nAllowedIPs = 10.0.0.0/8\nAllowedIPs = ::/0, 0.0.0.0/0\n"),
         [](const WgConfig& c) {
             // An empty value adds nothing and is no error; later lines append in the order
             // written, not sorted by prefix.
             EXPECT_EQ(c.allowed_ips, (std::vector{net("10.0.0.0", 8), net("::", 0), net("0.0.0.0", 0)}));
         }},
        {"DNS drops what is no address", minimal("DNS = 1.1.1.1, example.com\nDNS = 010.1.1.1, ::1\n", ""),
         [](const WgConfig& c) {
             EXPECT_EQ(c.dns, (std::vector{ip::make_address("1.1.1.1"), ip::make_address("::1")}));
         }},
        {"numbers with a plus; the last value wins; keep-alive 0 is none",
         minimal("MTU = +1280\nMTU = 1300\n", "PersistentKeepalive = +25\nPersistentKeepalive = 0\n"),
         [](const WgConfig& c) {
             EXPECT_EQ(c.mtu, 1300u);
             // The 0 is not merely ignored: it clears the 25 read from the line before.
             EXPECT_FALSE(c.persistent_keepalive.has_value());
         }},
        {"empty endpoint is present", minimal("", "Endpoint =\n"),
         [](const WgConfig& c) { EXPECT_EQ(c.endpoint, ""); }},
        {"comments cut values, Unicode space trimmed",
         minimal("", "AllowedIPs = 10.0.0.0/24#, 10.9.0.0/16\nEndpoint =\u00a0h:1\u3000# x\n"),
         [](const WgConfig& c) {
             EXPECT_EQ(c.allowed_ips, std::vector{net("10.0.0.0", 24)});
             // U+00A0 before the value and U+3000 after it are both trimmed, and the later
             // Endpoint replaces the one from minimal().
             EXPECT_EQ(c.endpoint, "h:1");
         }},
        {"no trailing newline", minimal("", "PersistentKeepalive = 65535"),
         [](const WgConfig& c) { EXPECT_EQ(c.persistent_keepalive, 65535); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_wg_config(c.text);
        ASSERT_TRUE(r.ok()) << r.error().text();
        c.check(*r);
    }
}

TEST(WgConfig, ErrorsAndTheirCauses) {
    struct Case {
        std::string text;
        std::string message;
        // Underlying reasons, kept apart from the message. They separate failures that share a
        // message: prefix 33 fits the number type but exceeds 32 and has no cause, while 300 does
        // not fit and says so.
        std::vector<std::string> causes;
    };
    const std::string p = std::string("PrivateKey = ") + kPriv + "\n";
    const std::string peer = std::string("[Peer]\nPublicKey = ") + kPub + "\nEndpoint = h:1\n";
    const std::string line7 = "Zeile 7: Erwartet 'Schlüssel = Wert'";
    const Case cases[] = {
        // Completion checks, in their order.
        {"", "[Interface] Address fehlt in der WireGuard-Konfiguration", {}},
        {"[Interface]\n" + p + peer, "[Interface] Address fehlt in der WireGuard-Konfiguration", {}},
        {"[Interface]\nAddress = 10.0.0.2\n" + peer + p,
         "[Interface] PrivateKey fehlt in der WireGuard-Konfiguration",
         {}},
        {"[Interface]\nAddress = 10.0.0.2\n" + p, "[Peer] PublicKey fehlt in der WireGuard-Konfiguration", {}},
        {"[Interface]\nAddress = 10.0.0.2\n" + p + "[Peer]\nPublicKey = " + kPub + "\n",
         "[Peer] Endpoint fehlt in der WireGuard-Konfiguration",
         {}},
        // A line without "=" on line 7, in every section state.
        {"[Interface]\nAddress = 10.0.0.2\n" + p + peer + "PublicKey\n", line7, {}},
        {"[Interface]\nAddress = 10.0.0.2\n" + p + "[Peer]\n\n# c\nPublicKey\n", line7, {}},
        {"[Interface]\nAddress = 10.0.0.2\n" + p + "[Peer]\n[Peer]\n\nPublicKey\n", line7, {}},
        {"[Interface]\nAddress = 10.0.0.2\n" + p + "[Other]\n\n\nPublicKey\n", line7, {}},
        {"\r\n\r\n\r\n\r\n\r\n\r\nPublicKey # no value\r\n", line7, {}},
        {"[Interface]\nAddress = 10.0.0.2\n" + p + "[ Peer ]\n\n\nPublicKey\n", line7, {}},
        // Addresses.
        {"[Interface]\nAddress = 10.0.0.2/33\n", "Ungültiges Präfix: 10.0.0.2/33", {}},
        {"[Interface]\nAddress = fd00::2/129\n", "Ungültiges Präfix: fd00::2/129", {}},
        {"[Interface]\nAddress = 10.0.0.2/ab\n", "Ungültiges Präfix: 10.0.0.2/ab", {"invalid digit found in string"}},
        {"[Interface]\nAddress = 10.0.0.2/\n",
         "Ungültiges Präfix: 10.0.0.2/",
         {"cannot parse integer from empty string"}},
        {"[Interface]\nAddress = 10.0.0.2/300\n",
         "Ungültiges Präfix: 10.0.0.2/300",
         {"number too large to fit in target type"}},
        {"[Interface]\nAddress = 10.0.0.x/24\n", "Ungültige IP-Adresse: 10.0.0.x/24", {"invalid IP address syntax"}},
        {"[Interface]\nAddress = 10.0.0.2, fe80::1%eth0/64\n",
         "Ungültige IP-Adresse: fe80::1%eth0/64",
         {"invalid IP address syntax"}},
        {"[Interface]\nAddress = 10.0.0.2\n" + p + peer + "AllowedIPs = 10.0.0.0/8, host/8\n",
         "Ungültige IP-Adresse: host/8",
         {"invalid IP address syntax"}},
        // Numbers.
        {"[Interface]\nMTU = abc\n", "MTU ist keine Zahl", {"invalid digit found in string"}},
        {"[Interface]\nMTU =\n", "MTU ist keine Zahl", {"cannot parse integer from empty string"}},
        {"[Interface]\nMTU = 18446744073709551616\n", "MTU ist keine Zahl", {"number too large to fit in target type"}},
        {"[Peer]\nPersistentKeepalive = 70000\n",
         "PersistentKeepalive ist keine Zahl",
         {"number too large to fit in target type"}},
        {"[Peer]\nPersistentKeepalive = -1\n", "PersistentKeepalive ist keine Zahl", {"invalid digit found in string"}},
        // Keys.
        {"[Interface]\nPrivateKey = AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3\n",
         "PrivateKey ist kein gültiger Base64-Schlüssel",
         {"Invalid padding"}},
        {"[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAA==\n", "PublicKey muss genau 32 Byte lang sein", {}},
        {"[Peer]\nPresharedKey = abc*\n",
         "PresharedKey ist kein gültiger Base64-Schlüssel",
         {"Invalid symbol 42, offset 3."}},
        {"[Peer]\nPublicKey =\n", "PublicKey muss genau 32 Byte lang sein", {}},
        // The first error met wins over later ones and over the completion checks.
        {"[Interface]\nMTU = x\nAddress = 10.0.0.2/40\n", "MTU ist keine Zahl", {"invalid digit found in string"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_wg_config(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().causes(), c.causes);
    }
}

TEST(WgConfig, ContainmentByPrefix) {
    struct Case {
        // One match in the list is enough, wherever it stands; an empty list contains nothing.
        std::vector<IpNetwork> networks;
        const char* address;
        bool contained;
    };
    const Case cases[] = {
        {{}, "10.0.0.1", false},
        {{net("10.0.0.0", 24)}, "10.0.0.77", true},
        {{net("10.0.0.0", 24)}, "10.0.1.1", false},
        {{net("10.0.0.5", 24)}, "10.0.0.200", true},  // host bits of the network ignored
        {{net("10.0.0.1", 32)}, "10.0.0.1", true},
        {{net("10.0.0.1", 32)}, "10.0.0.2", false},
        {{net("10.0.0.4", 31)}, "10.0.0.5", true},
        {{net("10.0.0.4", 31)}, "10.0.0.6", false},
        {{net("10.128.0.0", 9)}, "10.200.0.1", true},
        {{net("10.128.0.0", 9)}, "10.1.0.1", false},
        {{net("0.0.0.0", 0)}, "203.0.113.9", true},
        {{net("0.0.0.0", 0)}, "::1", false},
        {{net("10.0.0.0", 8)}, "::ffff:10.0.0.1", false},  // mapped addresses are IPv6
        {{net("::", 0)}, "::ffff:10.0.0.1", true},
        {{net("::", 0)}, "10.0.0.1", false},
        {{net("fd00::", 8)}, "fd12::1", true},
        {{net("fd00::", 8)}, "fe00::1", false},
        {{net("fd00::", 127)}, "fd00::1", true},
        {{net("fd00::", 127)}, "fd00::2", false},
        {{net("fd00::1", 128)}, "fd00::1", true},
        {{net("192.168.0.0", 16), net("fd00::", 64), net("10.0.0.0", 8)}, "10.9.9.9", true},
        {{net("192.168.0.0", 16), net("fd00::", 64)}, "10.9.9.9", false},
    };
    for (const auto& c : cases) {
        // The message shows just the first network; the check for an empty list keeps networks[0]
        // from being read when there is none.
        EXPECT_EQ(allowed_ips_contain(c.networks, ip::make_address(c.address)), c.contained)
            << c.address << " in " << (c.networks.empty() ? "{}" : c.networks[0].addr.to_string());
    }
}

}  // namespace
}  // namespace vtr::tunnel
