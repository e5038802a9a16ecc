// Text from outside in log lines: one line, nothing that steers a terminal.
#include <gtest/gtest.h>

#include "log/escaped.hpp"

namespace vtr::log {
namespace {

TEST(LogEscaped, ControlCharactersBecomeEscapesAndTheRestStays) {
    const struct {
        std::string_view text;
        std::string_view logged;
    } cases[] = {
        {"Kamera „Tor Süd“ 12,5 °C", "Kamera „Tor Süd“ 12,5 °C"},
        {"bad\r\n[2027-01-02T08:00:00.000Z warn vtr_app_lib::camera] FORGED",
         "bad\\r\\n[2027-01-02T08:00:00.000Z warn vtr_app_lib::camera] FORGED"},
        {"a\tb", "a\\tb"},
        {"\x1b[31mrot\x1b[0m", "\\x1b[31mrot\\x1b[0m"},
        {std::string_view("nul\0!", 5), "nul\\x00!"},
        {"del\x7f", "del\\x7f"},
        {"C:\\Kamera\\n", "C:\\\\Kamera\\\\n"},
        {"csi \u009b2J", "csi \\u{9b}2J"},
        {"nel \xc2\x85 ls \xe2\x80\xa8 ps \xe2\x80\xa9", "nel \\u{85} ls \\u{2028} ps \\u{2029}"},
        {"latin1 \xfc \xc3", "latin1 \\xfc \\xc3"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.text), c.logged) << c.text;
}

}  // namespace
}  // namespace vtr::log
