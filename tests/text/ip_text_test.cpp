/*
 * Runs tables of texts through the strict readers for unsigned numbers, host addresses and
 * host:port pairs, and compares either the value read or the exact error text. Accepted addresses
 * are compared in printed form, so a row checks reading and canonical writing together. The tests
 * share no state, and new cases belong in the tables.
 */
#include "text/ip_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vtr::text {
namespace {

using namespace std::string_literals;

TEST(DecimalNumber, ReadsUnsignedWithOptionalPlus) {
    struct Case {
        std::string text;
        std::string expected;  // the value, or the error text
    };
    const Case cases[] = {
        {"0", "0"},
        {"255", "255"},
        {"+7", "7"},
        {"007", "7"},
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"-", "invalid digit found in string"},
        {"-0", "invalid digit found in string"},
        {"++1", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
        {"1a", "invalid digit found in string"},
        {"256", "number too large to fit in target type"},
        // Read from the left: the overflow at the third digit comes first.
        {"300x", "number too large to fit in target type"},
        {"3x00", "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto r = parse_u8(c.text);
        // Value and error share one column, so a row also fails when a text is accepted that
        // should be refused. The reader's result is printed in decimal, which is why "007" is
        // expected as "7".
        EXPECT_EQ(r ? std::to_string(*r) : r.error().text(), c.expected) << "'" << c.text << "'";
    }
    EXPECT_EQ(*parse_u16("65535"), 65535);
    EXPECT_EQ(parse_u16("65536").error().text(), "number too large to fit in target type");
    // The largest 64-bit value, 2^64 - 1, is still read; one more must be refused and not wrap
    // round to 0.
    EXPECT_EQ(*parse_u64("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(parse_u64("18446744073709551616").error().text(), "number too large to fit in target type");
}

TEST(HostAddress, AcceptsOnlyStrictAddressForms) {
    struct Case {
        std::string text;
        const char* address;  // canonical form, or nullptr when refused
    };
    const Case cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {" 10.0.0.1 ", "10.0.0.1"},
        {"\u00a010.0.0.1\u3000", "10.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"::1", "::1"},
        {"::", "::"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"FE80::A", "fe80::a"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"", nullptr},
        {"   ", nullptr},
        {"010.0.0.1", nullptr},
        {"1.2.3.00", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"256.1.1.1", nullptr},
        {"1.2.3.4.", nullptr},
        {"+1.2.3.4", nullptr},
        {"0x1.2.3.4", nullptr},
        {"1 .2.3.4", nullptr},
        {"1.2.3.4:80", nullptr},
        {"10.0.0.1/24", nullptr},
        {"fe80::1%eth0", nullptr},
        {"[::1]", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"::1:2:3:4:5:6:7:8", nullptr},
        {"1::2::3", nullptr},
        {":::1", nullptr},
        {":1::", nullptr},
        {"1:", nullptr},
        {"12345::1", nullptr},
        {"::1.2.3.04", nullptr},
        {"1.2.3.4::", nullptr},
        {"1:2:3:4:5:6::1.2.3.4", nullptr},
        {"example.com", nullptr},
        {"localhost", nullptr},
        {"1.2.3.4\0"s, nullptr},
        {"1.2.3.4\0junk"s, nullptr},
    };
    for (const auto& c : cases) {
        auto addr = parse_host_address(c.text);
        if (c.address == nullptr) {
            // The streamed text is evaluated only when the check fails, that is, when there is an
            // address to print.
            EXPECT_FALSE(addr.has_value()) << "'" << c.text << "' -> " << addr->to_string();
        } else {
            // ASSERT ends the test here, since the next line reads the address.
            ASSERT_TRUE(addr.has_value()) << "'" << c.text << "'";
            EXPECT_EQ(addr->to_string(), c.address) << "'" << c.text << "'";
        }
    }
}

// A mapped address must not collapse into its IPv4 form, even though its tail is written in dotted
// notation.
TEST(HostAddress, KeepsIpv4MappedAsIpv6) {
    auto addr = parse_host_address("::ffff:10.0.0.1");
    ASSERT_TRUE(addr.has_value());
    EXPECT_TRUE(addr->is_v6());
    EXPECT_FALSE(parse_ip_address(" 1.2.3.4").has_value());  // the plain reader does not trim
}

}  // namespace
}  // namespace vtr::text

namespace vtr::text {
namespace {

// The port is split off at the last colon, and a failure is told apart by its place: a missing
// colon or bracket spoils the whole address, while a bad text after the colon is a port error.
// "host:99999" is the latter, as 99999 exceeds 65535.
TEST(SplitHostPort, Table) {
    struct Case {
        const char* text;
        const char* host;  // null: refused with `error`
        std::uint16_t port;
        const char* error;
    };
    const Case cases[] = {
        {"vpn.example.org:51820", "vpn.example.org", 51820, nullptr},
        {"10.0.0.1:1", "10.0.0.1", 1, nullptr},
        {"[fd00::1]:51820", "fd00::1", 51820, nullptr},
        {"fd00::1:51820", "fd00::1", 51820, nullptr},  // the last colon separates the port
        {"host", nullptr, 0, "invalid socket address"},
        {"[fd00::1]", nullptr, 0, "invalid socket address"},
        {"[fd00::1:51820", nullptr, 0, "invalid socket address"},
        {"host:", nullptr, 0, "invalid port value"},
        {"host:99999", nullptr, 0, "invalid port value"},
        {"host:-1", nullptr, 0, "invalid port value"},
    };
    for (const auto& c : cases) {
        // Names the row in every failure below, including those of the ASSERT lines.
        SCOPED_TRACE(c.text);
        auto r = split_host_port(c.text);
        if (c.host) {
            ASSERT_TRUE(r.ok()) << r.error().text();
            EXPECT_EQ(r->host, c.host);
            EXPECT_EQ(r->port, c.port);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

}  // namespace
}  // namespace vtr::text
