// Text from outside shown to the user: one line, each run of control
// characters one blank.
#include <gtest/gtest.h>

#include "text/controls.hpp"

namespace vtr::text {
namespace {

TEST(SingleLine, RunsOfControlCharactersBecomeOneBlank) {
    const struct {
        std::string_view text;
        std::string_view shown;
    } cases[] = {
        {"Kamera „Tor Süd“: param error", "Kamera „Tor Süd“: param error"},
        {"bad\r\n[2027-01-02T08:00:00.000Z warn vtr_app_lib::camera] FORGED",
         "bad [2027-01-02T08:00:00.000Z warn vtr_app_lib::camera] FORGED"},
        {"Fehler:\n\n  Zugriff verweigert\n", "Fehler: Zugriff verweigert"},
        {"\x1b[2Jleer", "[2Jleer"},
        {"a\tb\177c", "a b c"},
        {"csi\u009b2J ls\u2028ende", "csi 2J ls ende"},
        {"a \r\nb", "a b"},
        {"\r\n", ""},
        {" 1.3.4 ", " 1.3.4 "},
        {"  \n x \t", "x"},
        {"latin1 \xfc", "latin1 \xfc"},
    };
    for (const auto& c : cases) EXPECT_EQ(single_line(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace vtr::text
