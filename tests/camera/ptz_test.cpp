// Pan, tilt, zoom and presets: the requests built from an action, the
// presets read from the cameras' answers, and both against the fake camera.
#include <gtest/gtest.h>

#include "camera/camera_bed.hpp"
#include "camera/fake_camera.hpp"
#include "camera/ptz.hpp"
#include "german_locale.hpp"
#include "rfb_diag/log_capture.hpp"

namespace vtr::testing {
namespace {

using namespace camera::ptz;
using camera::PtzAction;
using camera::PtzPreset;
using plants::CameraVendor;
using std::chrono::milliseconds;

std::string error_of(const Result<std::string>& r) { return r ? "" : r.error().text(); }

TEST(ReolinkPtzCall, OperationAndMotionTimeFollowTheAction) {
    struct Case {
        PtzAction action;
        std::string op;
        std::optional<long> ms;
    };
    const Case cases[] = {
        {Move{-10, 0}, "Left", 300},        {Move{2, -1}, "RightDown", 100}, {Move{3.5, 0}, "Right", 105},
        {Move{100, 0}, "Right", 2000},      {Move{0, -5}, "Down", 150},      {Move{-1, 4}, "LeftUp", 120},
        {Move{-0.0, 7}, "Up", 210},         {Zoom{1000}, "ZoomInc", 400},    {Zoom{-500}, "ZoomDec", 200},
        {Zoom{250}, "ZoomInc", 100},        {Zoom{253}, "ZoomInc", 101},     {Zoom{INT32_MIN}, "ZoomDec", 2000},
        {Preset{0}, "ToPos", std::nullopt},
    };
    for (const auto& c : cases) {
        auto call = camera::reolink_ptz_call(c.action);
        ASSERT_TRUE(call) << c.op;
        EXPECT_EQ(call->param["op"], c.op);
        EXPECT_EQ(call->param["speed"], 32);
        EXPECT_EQ(call->param["channel"], 0);
        if (c.ms)
            EXPECT_EQ(call->motion, milliseconds(*c.ms)) << c.op;
        else
            EXPECT_FALSE(call->motion);
    }
    EXPECT_EQ(camera::reolink_ptz_call(Preset{0})->param.dump(), R"({"channel":0,"id":0,"op":"ToPos","speed":32})");

    struct Refused {
        PtzAction action;
        std::string text;
    };
    const Refused refused[] = {
        {Move{0, 0}, "Ungültige Bewegung"},
        {Move{std::nan(""), 1}, "Ungültige Bewegung"},
        {Move{1, INFINITY}, "Ungültige Bewegung"},
        {Zoom{0}, "Ungültiger Zoom"},
        {Center{1, 1, 2, 2}, "Diese PTZ-Funktion gibt es bei Reolink-Kameras nicht."},
        {Home{}, "Diese PTZ-Funktion gibt es bei Reolink-Kameras nicht."},
    };
    for (const auto& r : refused) EXPECT_EQ(camera::reolink_ptz_call(r.action).error().text(), r.text);
}

// The queries as the camera reads them, with a decimal point whatever the
// locale.
void expect_axis_queries() {
    struct Case {
        PtzAction action;
        std::string query;
    };
    const Case cases[] = {
        {Move{12.34, -5}, "rpan=12.3&rtilt=-5.0"},
        {Move{500, -1e300}, "rpan=180.0&rtilt=-180.0"},
        {Move{0, 0}, "rpan=0.0&rtilt=0.0"},
        {Move{-10, 0.25}, "rpan=-10.0&rtilt=0.2"},
        {Zoom{20000}, "rzoom=9999"},
        {Zoom{-20000}, "rzoom=-9999"},
        {Zoom{0}, "rzoom=0"},
        {Center{640, 480, 640, 480}, "center=640,480&imagewidth=640&imageheight=480"},
        {Preset{7}, "gotoserverpresetno=7"},
        {Home{}, "move=home"},
    };
    for (const auto& c : cases) EXPECT_EQ(camera::axis_ptz_query(c.action).value(), c.query);
}

TEST(AxisPtzQuery, ValuesAreLimitedAndWrittenAsTheCameraReadsThem) {
    expect_axis_queries();
    EXPECT_EQ(error_of(camera::axis_ptz_query(Center{641, 10, 640, 480})), "Ungültiger Bildpunkt");
    EXPECT_EQ(error_of(camera::axis_ptz_query(Center{0, 0, 0, 480})), "Ungültiger Bildpunkt");
    EXPECT_EQ(error_of(camera::axis_ptz_query(Preset{0})), "Ungültiger Preset");
    EXPECT_EQ(error_of(camera::axis_ptz_query(Move{std::nan(""), 0})), "Ungültige Bewegung");
}

using AxisPtzQueryUnderGermanLocale = GermanLocaleTest;

TEST_F(AxisPtzQueryUnderGermanLocale, ValuesKeepTheirDecimalPoint) { expect_axis_queries(); }

TEST(AxisPresets, LinesAreReadLenientlyAndSortedByNumber) {
    EXPECT_EQ(camera::axis_presets("presetposno1=Home\r\npresetposno10=Tor\r\npresetposno2=Einfahrt\r\n"),
              (std::vector<PtzPreset>{{1, "Home"}, {2, "Einfahrt"}, {10, "Tor"}}));
    EXPECT_EQ(camera::axis_presets("presetposno=Home\npresetposno-1=X\npresetposno4294967296=X\npresetposno 7=X\n"
                                   "no equals\npresetposno+3=X\npresetposno5=\npresetposno3=a=b\n"
                                   " presetposno4294967295 = Weit \r"),
              (std::vector<PtzPreset>{{3, "X"}, {3, "a=b"}, {5, ""}, {4294967295u, "Weit"}}));
    EXPECT_EQ(camera::axis_presets("presetposno1=Caf\xE9"), (std::vector<PtzPreset>{{1, "Caf\u00e9"}}));
    EXPECT_TRUE(camera::axis_presets("").empty());
    EXPECT_TRUE(camera::axis_presets(" \r\n\t").empty());
}

TEST(ReolinkPresets, OnlyEnabledPresetsWithAValidId) {
    auto presets = [](const std::string& value) { return camera::reolink_presets(json::parse(value).value()); };
    EXPECT_EQ(presets(R"({"PtzPreset":[{"enable":1,"id":3,"name":" Tor "},{"enable":0,"id":1,"name":"Aus"},
        {"enable":-1,"id":2},{"enable":1.5,"id":4,"name":"x"},{"enable":"1","id":5},{"id":6},
        {"enable":1,"id":-1},{"enable":1,"id":4294967296},{"enable":1,"id":3,"name":"Zweit"},
        {"enable":1,"id":7,"name":5}]})"),
              (std::vector<PtzPreset>{{2, ""}, {3, "Tor"}, {3, "Zweit"}, {7, ""}}));
    EXPECT_TRUE(presets(R"({"PtzPreset":{}})").empty());
    EXPECT_TRUE(presets(R"({"PtzPreset":[]})").empty());
}

class PtzCameraTest : public ::testing::Test {
protected:
    Runtime rt;
    LogCapture log;

    std::string ptz(FakeCamera& cam, CameraVendor vendor, PtzAction action) {
        auto client = make_client(test_camera(vendor, cam.port(), "admin", "pw"), &rt);
        auto r = rt.run(camera::camera_ptz(client, action));
        return r ? "ok" : r.error().text();
    }
    std::string presets(FakeCamera& cam, CameraVendor vendor) {
        auto client = make_client(test_camera(vendor, cam.port(), "admin", "pw"), &rt);
        auto r = rt.run(camera::camera_ptz_presets(client));
        if (!r) return r.error().text();
        std::string out;
        for (const auto& p : *r) out += std::to_string(p.no) + ":" + p.name + ";";
        return out;
    }
};

TEST_F(PtzCameraTest, ReolinkMovesStopAfterTheirMotionTime) {
    FakeCamera cam(CameraVendor::Reolink, "admin", "pw");
    EXPECT_EQ(ptz(cam, CameraVendor::Reolink, Move{-10, 0}), "ok");
    auto calls = cam.requests_to("cmd=PtzCtrl");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].reolink_param, R"({"channel":0,"op":"Left","speed":32})");
    EXPECT_EQ(calls[1].reolink_param, R"({"channel":0,"op":"Stop"})");
    EXPECT_GE(calls[1].at - calls[0].at, milliseconds(300));

    // A preset is one call, without a Stop.
    EXPECT_EQ(ptz(cam, CameraVendor::Reolink, Preset{0}), "ok");
    calls = cam.requests_to("cmd=PtzCtrl");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].reolink_param, R"({"channel":0,"id":0,"op":"ToPos","speed":32})");

    // A refused action sends nothing.
    EXPECT_EQ(ptz(cam, CameraVendor::Reolink, Home{}), "Diese PTZ-Funktion gibt es bei Reolink-Kameras nicht.");
    EXPECT_EQ(ptz(cam, CameraVendor::Reolink, Move{0, 0}), "Ungültige Bewegung");
    EXPECT_EQ(cam.requests_to("cmd=PtzCtrl").size(), 3u);
}

TEST_F(PtzCameraTest, AFailedReolinkStartIsStoppedAtOnceAndReported) {
    FakeCamera cam(CameraVendor::Reolink, "admin", "pw");
    cam.reolink_code("PtzCtrl", -4, "param error");
    const std::string error = ptz(cam, CameraVendor::Reolink, Zoom{5000});
    EXPECT_NE(error, "ok");
    auto calls = cam.requests_to("cmd=PtzCtrl");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].reolink_param, R"({"channel":0,"op":"Stop"})");
    EXPECT_LT(calls[1].at - calls[0].at, milliseconds(100));
}

TEST_F(PtzCameraTest, ACamerasLineBreaksForgeNoLogLineAndNoTextForTheUser) {
    const std::string forged = "bad\r\n[2027-01-02T08:00:00.000Z warn vtr_app_lib::camera] FORGED\x1b[2J";
    FakeCamera cam(CameraVendor::Reolink, "admin", "pw");
    cam.reolink_code("PtzCtrl", -3, forged);
    EXPECT_EQ(ptz(cam, CameraVendor::Reolink, Move{-10, 0}),
              "Kamera „Tor Süd“ meldet einen Fehler (Reolink-Code -3: bad [2027-01-02T08:00:00.000Z warn "
              "vtr_app_lib::camera] FORGED [2J).");
    const auto lines = log.lines(log::kCamera, "warning");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Kamera Tor Süd: Reolink PtzCtrl abgelehnt (rspCode -3, bad\\r\\n[2027-01-02T08:00:00.000Z warn "
              "vtr_app_lib::camera] FORGED\\x1b[2J)");

    FakeCamera axis(CameraVendor::Axis, "admin", "pw");
    FakeReply refusal;
    refusal.body = "Error: bad value\r\n[x] FORGED";
    axis.script("ptz.cgi", refusal);
    EXPECT_EQ(ptz(axis, CameraVendor::Axis, Zoom{1}),
              "Kamera „Tor Süd“: PTZ-Befehl abgelehnt (Error: bad value [x] FORGED).");
    EXPECT_TRUE(log.contains(log::kCamera, "warning", "rzoom=1&camera=1 -> Error: bad value\\r\\n[x] FORGED"));
}

TEST_F(PtzCameraTest, AxisCommandsAndTheirAnswers) {
    FakeCamera cam(CameraVendor::Axis, "admin", "pw");
    cam.require(FakeCamera::Auth::DigestBoth);
    EXPECT_EQ(ptz(cam, CameraVendor::Axis, Preset{7}), "ok");
    EXPECT_EQ(cam.requests().back().target, "/axis-cgi/com/ptz.cgi?gotoserverpresetno=7&camera=1");
    EXPECT_EQ(ptz(cam, CameraVendor::Axis, Home{}), "ok");
    EXPECT_EQ(cam.requests().back().target, "/axis-cgi/com/ptz.cgi?move=home&camera=1");

    struct Answer {
        FakeReply reply;
        std::string result;
    };
    auto body = [](std::string text) {
        FakeReply r;
        r.body = std::move(text);
        return r;
    };
    const Answer answers[] = {
        {body("  Error: bad value\r\n"), "Kamera „Tor Süd“: PTZ-Befehl abgelehnt (Error: bad value)."},
        {body("error in lower case"), "ok"},
        {body("Error " + std::string(200, 'x')),
         "Kamera „Tor Süd“: PTZ-Befehl abgelehnt (Error " + std::string(114, 'x') + ")."},
        {FakeReply::failing(FakeReply::Fault::StallBody), "ok"},
        {FakeReply::status(401), "Kamera „Tor Süd“: Anmeldung abgelehnt (HTTP 401). Benutzername und Kennwort prüfen."},
        {FakeReply::status(404), "Kamera „Tor Süd“: Bildpfad nicht gefunden (HTTP 404). Hersteller oder Pfad prüfen."},
    };
    for (const auto& a : answers) {
        cam.script("ptz.cgi", a.reply);
        EXPECT_EQ(ptz(cam, CameraVendor::Axis, Zoom{1}), a.result);
    }
    EXPECT_TRUE(log.contains(log::kCamera, "warning",
                             "Kamera Tor Süd: PTZ /axis-cgi/com/ptz.cgi?rzoom=1&camera=1 -> Error: bad value"));
}

TEST_F(PtzCameraTest, OtherMakersAreNotSteered) {
    FakeCamera cam(CameraVendor::Mobotix);
    const std::string text = "PTZ-Steuerung gibt es derzeit nur für Axis- und Reolink-Kameras.";
    EXPECT_EQ(ptz(cam, CameraVendor::Mobotix, Move{0, 0}), text);
    EXPECT_EQ(ptz(cam, CameraVendor::Other, Home{}), text);
    EXPECT_EQ(presets(cam, CameraVendor::Mobotix), text);
    EXPECT_TRUE(cam.requests().empty());
}

TEST_F(PtzCameraTest, AxisPresetsOrTheirAbsence) {
    FakeCamera cam(CameraVendor::Axis, "admin", "pw");
    cam.axis_preset_body("presetposno10=Tor\r\npresetposno2=Einfahrt\r\npresetposno1=Caf\xE9\r\n");
    EXPECT_EQ(presets(cam, CameraVendor::Axis), "1:Caf\u00e9;2:Einfahrt;10:Tor;");
    EXPECT_EQ(cam.requests().back().target, "/axis-cgi/com/ptz.cgi?query=presetposcam&camera=1");

    cam.axis_preset_body("  Error 1: unsupported");
    EXPECT_EQ(presets(cam, CameraVendor::Axis), "Kamera „Tor Süd“ hat keine PTZ-Steuerung.");
    cam.script("presetposcam", FakeReply::status(404));
    EXPECT_EQ(presets(cam, CameraVendor::Axis), "Kamera „Tor Süd“ hat keine PTZ-Steuerung.");
    cam.script("presetposcam", FakeReply::status(401));
    EXPECT_EQ(presets(cam, CameraVendor::Axis),
              "Kamera „Tor Süd“: Anmeldung abgelehnt (HTTP 401). Benutzername und Kennwort prüfen.");
}

TEST_F(PtzCameraTest, ReolinkPresetsFollowTheCamerasAbilities) {
    FakeCamera cam(CameraVendor::Reolink, "admin", "pw");
    EXPECT_EQ(presets(cam, CameraVendor::Reolink), "1:Tor;");
    auto ability = cam.requests_to("cmd=GetAbility");
    ASSERT_EQ(ability.size(), 1u);
    EXPECT_EQ(ability[0].reolink_param, R"({"User":{"userName":"admin"}})");

    struct Case {
        std::string ability;
        std::string result;
    };
    const Case cases[] = {
        {R"({"Ability":{"abilityChn":[{"ptzType":{"permit":0}}]}})", "Kamera „Tor Süd“ hat keine PTZ-Steuerung."},
        {R"({"Ability":{"abilityChn":[{"ptzType":{"permit":0},"ptzCtrl":{"permit":1}}]}})", "1:Tor;"},
        {R"({"Ability":{"abilityChn":[{"ptzType":{"permit":1.5}}]}})", "1:Tor;"},
        {R"({"Ability":{"abilityChn":[{}]}})", "1:Tor;"},
        {R"({"Ability":{}})", "1:Tor;"},
    };
    for (const auto& c : cases) {
        cam.reolink_ability(c.ability);
        EXPECT_EQ(presets(cam, CameraVendor::Reolink), c.result) << c.ability;
    }

    // A failed ability query does not stop the list; a failed list says why.
    cam.reolink_code("GetAbility", -1, "");
    EXPECT_EQ(presets(cam, CameraVendor::Reolink), "1:Tor;");
    cam.reolink_code("GetPtzPreset", -9, "not support");
    EXPECT_EQ(presets(cam, CameraVendor::Reolink),
              "Kamera „Tor Süd“ hat keine PTZ-Steuerung (Kamera „Tor Süd“ unterstützt diese Funktion nicht.).");
    cam.reolink_presets("{}");
    EXPECT_EQ(presets(cam, CameraVendor::Reolink), "Kamera „Tor Süd“ hat keine PTZ-Steuerung.");
}

}  // namespace
}  // namespace vtr::testing
