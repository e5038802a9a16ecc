// Every message reaches the sinks in its escaped form, whoever logs it, and in
// the form its sink was given.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "log/log.hpp"

namespace vtr::log {
namespace {

// A target first used after the sink was added ("vtr_app_lib::neu") leaves
// the sink's pattern as it was.
TEST(LogSinks, EveryMessageArrivesEscapedOnOneLine) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%n %v");
    sinks()->add_sink(sink);
    struct Case {
        std::string_view target;
        std::string name;
        std::string line;
    };
    const Case cases[] = {
        {kTunnel, "Nord", "vtr_app_lib::tunnel Verbindung zu Nord"},
        {kTransfer, "Werk\n[2027-01-05 00:00:00.000] [vtr_app_lib::tunnel] [info] gefälscht",
         "vtr_app_lib::transfer Verbindung zu Werk\\n[2027-01-05 00:00:00.000] [vtr_app_lib::tunnel] [info] gefälscht"},
        {kCamera, "Axis\x1b[32mgrün\r\a", "vtr_app_lib::camera Verbindung zu Axis\\x1b[32mgrün\\r\\x07"},
        {"vtr_app_lib::neu", "\x1b]0;Titel\x07 \xff", "vtr_app_lib::neu Verbindung zu \\x1b]0;Titel\\x07 \\xff"},
    };
    for (const auto& c : cases) get(c.target)->info("Verbindung zu {}", c.name);
    sinks()->remove_sink(sink);

    std::string expected;
    for (const auto& c : cases) expected += c.line + "\n";
    EXPECT_EQ(out.str(), expected);
}

}  // namespace
}  // namespace vtr::log
