// Names from an exchange file that hold line breaks, terminal sequences and
// a whole forged log line, taken through import, connect and the cameras:
// every log record and every line of the diagnosis file stays one line with
// escapes, and window titles and texts for the user carry no control
// characters.
#include <gtest/gtest.h>

#include <fstream>

#include "camera/fake_camera.hpp"
#include "lib/commands.hpp"
#include "lib/fake_call.hpp"
#include "lib/state_bed.hpp"
#include "rfb_diag/log_capture.hpp"
#include "ws_proxy/vnc_servers.hpp"

namespace vtr::lib {
namespace {

using plants::CameraVendor;
using testing::call;
using testing::kWgConfig;

// The line break is followed by text in the shape of a log record's own prefix: written raw, it
// would read as a second, separate record.
const std::string kPlantName = "Werk\n[2027-01-05 00:00:00.000] [vtr_app_lib::tunnel] [info] gefälscht";
const std::string kVisuName = "Halle\r\x1b[2J\a";
const std::string kCameraName = "Axis\x1b[32mgrün\x1b]0;Titel\a";

// The cast matters: where char is signed, the UTF-8 bytes of an umlaut are negative and would
// count as below 0x20. A line break counts as a control too.
bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// Gives an empty string when the file cannot be opened; the check for a closing line break then
// fails.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ForgedNames, StayOneLineInTheLogsAndLeaveNoControlsInTitlesAndTexts) {
    testing::FakeVncServer vnc;
    testing::FakeCamera cam(CameraVendor::Axis, "admin", "pw");
    testing::FakeReply refusal;
    refusal.body = "Error: bad value";
    cam.script("ptz.cgi", refusal);

    plants::Plant original;
    original.id = "orig";
    original.name = kPlantName;
    original.wg_config = kWgConfig;
    original.vnc_host = "10.8.0.10";
    original.vnc_port = 5900;
    original.visus.push_back({"v", kVisuName, "127.0.0.1", vnc.port(), std::nullopt, false});
    original.cameras.push_back(
        plants::Camera{"c", kCameraName, CameraVendor::Axis, "127.0.0.1", cam.port(), "admin", "pw", false, {}});

    auto app = std::make_shared<testing::FakeApp>();
    testing::StateBed bed({original}, true, app);
    auto state = bed.state;
    testing::LogCapture capture;

    // Out through a file and back in as a new plant.
    const std::string file = (bed.dir / "anlagen.vantiro").string();
    ASSERT_TRUE(call(state, "export_plants",
                     R"({"ids":["orig"],"includePasswords":true,"password":"geheim123","path":")" + file + R"("})")
                    .ok);
    // With the list emptied, the import meets no plant of the same name; otherwise "keep" would
    // add a number and the name check below would fail.
    ASSERT_TRUE(plants::save_plants(state->plant_store, {}));
    ASSERT_TRUE(call(state, "import_open", R"({"path":")" + file + R"(","password":"geheim123"})").ok);
    auto applied = call(state, "import_apply", R"({"choices":[[0,"keep"]]})");
    ASSERT_TRUE(applied.ok) << applied.body;
    const auto imported = plants::load_plants(state->plant_store).value().at(0);
    ASSERT_EQ(imported.name, kPlantName);
    // Ids are read back from the store, since an imported plant does not keep the one it was
    // exported with.
    const std::string plant_id = imported.id, visu_id = imported.visus.at(0).id, camera_id = imported.cameras.at(0).id;

    bed.seed_route(plant_id);
    auto connected = call(state, "connect", R"({"plantId":")" + plant_id + R"(","visuId":")" + visu_id + R"("})");
    ASSERT_TRUE(connected.ok) << connected.body;
    const std::string camera_args = R"({"plantId":")" + plant_id + R"(","cameraId":")" + camera_id + R"("})";
    ASSERT_TRUE(call(state, "camera_open", R"({"plantId":")" + plant_id + R"("})").ok);
    auto ptz = call(
        state, "camera_ptz",
        R"({"plantId":")" + plant_id + R"(","cameraId":")" + camera_id + R"(","action":{"kind":"zoom","steps":1}})");
    EXPECT_FALSE(ptz.ok);
    // In texts for the user a control becomes a space, and one at the end goes: the ESC before
    // "[32m" turns into a space, the closing BEL leaves nothing. The printable rest of each
    // sequence stays.
    EXPECT_EQ(ptz.body, "Kamera „Axis [32mgrün ]0;Titel“: PTZ-Befehl abgelehnt (Error: bad value).");
    ASSERT_EQ(call(state, "camera_web", camera_args).body, "null");

    ASSERT_EQ(app->windows.size(), 1u);
    // The line break in the plant name becomes a space here as well, so the forged prefix stays
    // inside the one-line title.
    EXPECT_EQ(app->windows[0].title,
              "Axis [32mgrün ]0;Titel – Werk [2027-01-05 00:00:00.000] [vtr_app_lib::tunnel] [info] gefälscht · "
              "Vantiro");

    // The log escapes controls instead of blanking them: the line break becomes a backslash and an
    // n, BEL becomes \x07. The doubled backslashes are single ones in the record.
    const std::string header =
        "=== Verbindung zu Werk\\n[2027-01-05 00:00:00.000] [vtr_app_lib::tunnel] [info] gefälscht / "
        "Halle\\r\\x1b[2J\\x07 (127.0.0.1:" +
        std::to_string(vnc.port()) + ") ===";
    EXPECT_EQ(capture.lines(log::kRfbDiag), std::vector<std::string>{header});
    EXPECT_TRUE(capture.contains(log::kCamera, "warning", "Kamera Axis\\x1b[32mgrün\\x1b]0;Titel\\x07: PTZ "));
    for (const auto& r : capture.records()) EXPECT_FALSE(has_control(r)) << r;

    const std::string diag = read_file(bed.dir / "logs" / "vnc-diagnose.log");
    ASSERT_TRUE(diag.ends_with("\n"));
    // A raw line break from the plant name would make this count 2.
    EXPECT_EQ(std::count(diag.begin(), diag.end(), '\n'), 1) << diag;
    // Drops the line's first word, up to the first space, and compares all the text after it.
    EXPECT_EQ(diag.substr(diag.find(' ') + 1), header + "\n");
}

}  // namespace
}  // namespace vtr::lib
