// Picture paths, the Reolink size rule and fetch_snapshot against the fake camera.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "camera/camera_bed.hpp"
#include "camera/fake_camera.hpp"
#include "camera/snapshot.hpp"
#include "rfb_diag/log_capture.hpp"

namespace vtr::testing {
namespace {

using camera::CameraPaths;
using plants::CameraVendor;

TEST(CameraPaths, PerVendorOrTheCustomPath) {
    auto with = [](CameraVendor v, std::optional<std::string> path) {
        auto c = test_camera(v, 80);
        c.path = std::move(path);
        return camera::camera_paths(c);
    };
    EXPECT_EQ(with(CameraVendor::Mobotix, std::nullopt),
              (CameraPaths{"/control/faststream.jpg?stream=full", "/record/current.jpg"}));
    EXPECT_EQ(with(CameraVendor::Reolink, std::nullopt),
              (CameraPaths{std::nullopt, "/cgi-bin/api.cgi?cmd=Snap&channel=0"}));
    EXPECT_EQ(with(CameraVendor::Axis, std::nullopt),
              (CameraPaths{"/axis-cgi/mjpg/video.cgi", "/axis-cgi/jpg/image.cgi"}));
    EXPECT_EQ(with(CameraVendor::Other, std::nullopt), (CameraPaths{std::nullopt, "/"}));
    EXPECT_EQ(with(CameraVendor::Reolink, " snap.jpg\u3000"), (CameraPaths{"/snap.jpg", "/snap.jpg"}));
    EXPECT_EQ(with(CameraVendor::Axis, "/a/b?c=1"), (CameraPaths{"/a/b?c=1", "/a/b?c=1"}));
    EXPECT_EQ(with(CameraVendor::Mobotix, "  "),
              (CameraPaths{"/control/faststream.jpg?stream=full", "/record/current.jpg"}));
}

TEST(SnapSize, LargeStreamsAreScaledToFit) {
    using camera::FullSize;
    using camera::ScaledSize;
    struct Case {
        std::string size;
        camera::SnapSize expected;
    };
    const Case cases[] = {
        {"2560*1440", ScaledSize{1920, 1080}},
        {"3840x2160", ScaledSize{1920, 1080}},
        {"2592*1944", ScaledSize{1440, 1080}},
        {"1920*1200", ScaledSize{1728, 1080}},
        {"4512*2512", ScaledSize{1920, 1068}},
        {"2880*1616", ScaledSize{1920, 1078}},
        {"2002*2160", ScaledSize{1002, 1080}},
        {"100000*1", ScaledSize{1920, 2}},
        {" 3840 X +2160 ", ScaledSize{1920, 1080}},
        {"1920*1080", FullSize{}},
        {"1280x720", FullSize{}},
        {"0*1080", FullSize{}},
        {"2560×1440", FullSize{}},
        {"2560*", FullSize{}},
        {"-2560*1440", FullSize{}},
        {"4294967296*1", FullSize{}},
    };
    for (const auto& c : cases) EXPECT_EQ(camera::snap_size_for(c.size), c.expected) << c.size;
}

struct Shot {
    std::size_t bytes = 0;
    std::string error;
};

Shot shoot(Runtime& rt, const std::shared_ptr<camera::CameraClient>& c) {
    auto r = rt.run(camera::fetch_snapshot(c));
    if (!r) return {0, r.error().text()};
    return {r->size(), ""};
}

class SnapshotTest : public ::testing::Test {
protected:
    Runtime rt;
    LogCapture log;
};

TEST_F(SnapshotTest, PlainCamerasAreFetchedWithOneGet) {
    struct Case {
        CameraVendor vendor;
        std::optional<std::string> path;
        std::string asked;
    };
    const Case cases[] = {
        {CameraVendor::Axis, std::nullopt, "/axis-cgi/jpg/image.cgi"},
        {CameraVendor::Mobotix, std::nullopt, "/record/current.jpg"},
        {CameraVendor::Other, std::nullopt, "/"},
        {CameraVendor::Reolink, "axis-cgi/jpg/image.cgi", "/axis-cgi/jpg/image.cgi"},
    };
    for (const auto& c : cases) {
        FakeCamera cam(c.vendor == CameraVendor::Reolink ? CameraVendor::Axis : c.vendor, "u", "p");
        cam.require(FakeCamera::Auth::DigestBoth);
        auto camera = test_camera(c.vendor, cam.port(), "u", "p");
        camera.path = c.path;
        auto shot = shoot(rt, make_client(camera));
        EXPECT_EQ(shot.error, "") << c.asked;
        EXPECT_GT(shot.bytes, 0U);
        auto reqs = cam.requests();
        ASSERT_EQ(reqs.size(), 2U) << c.asked;  // the challenge, then the picture
        EXPECT_EQ(reqs[1].target, c.asked);
        EXPECT_TRUE(cam.auth_failures().empty());
    }
}

TEST_F(SnapshotTest, WhatAPlainCameraSendsInsteadOfAPicture) {
    FakeCamera cam(CameraVendor::Axis);
    auto c = make_client(test_camera(CameraVendor::Axis, cam.port()));
    struct Case {
        FakeReply reply;
        Shot shot;
    };
    FakeReply html = FakeReply::json("<html>Login</html>");
    FakeReply marker = FakeReply::json("\xFF\xD8");
    FakeReply reolink = FakeReply::json(R"([{"error":{"rspCode":-1,"detail":"busy"}}])");
    FakeReply big = FakeReply::jpeg(20971521);
    const Case cases[] = {
        {html, {0, "Kamera „Tor Süd“ liefert kein JPEG-Bild unter diesem Pfad."}},
        {marker, {2, ""}},
        {reolink, {0, "Kamera „Tor Süd“ meldet einen Fehler (Reolink-Code -1: busy)."}},
        {FakeReply::status(404, "Not Found"),
         {0, "Kamera „Tor Süd“: Bildpfad nicht gefunden (HTTP 404). Hersteller oder Pfad prüfen."}},
        {FakeReply::status(403, "Forbidden"),
         {0, "Kamera „Tor Süd“: Anmeldung abgelehnt (HTTP 403). Benutzername und Kennwort prüfen."}},
        {big, {0, "Antwort zu groß (20971521 Byte)"}},
    };
    for (const auto& k : cases) {
        cam.script("image.cgi", k.reply);
        auto shot = shoot(rt, c);
        EXPECT_EQ(shot.error, k.shot.error);
        EXPECT_EQ(shot.bytes, k.shot.bytes);
    }
    EXPECT_TRUE(log.contains(log::kCamera, "warning", "Kamera Tor Süd: Fehlerantwort statt Bild (rspCode -1, busy)"));

    // A custom path that would break the request line is never sent.
    auto odd = test_camera(CameraVendor::Axis, cam.port());
    odd.path = "/snap.jpg HTTP/1.1\r\nX: y";
    auto before = cam.connections();
    EXPECT_EQ(shoot(rt, make_client(odd)).error,
              "Kamera „Tor Süd“: Methode oder Pfad enthält Leer- oder Steuerzeichen; die Anfrage wird nicht gesendet.");
    EXPECT_EQ(cam.connections(), before);
}

TEST_F(SnapshotTest, APlainSnapshotWhoseBodyStallsEndsInTime) {
    auto cam = std::make_unique<FakeCamera>(CameraVendor::Axis);
    auto c = make_client(test_camera(CameraVendor::Axis, cam->port()));
    cam->script("image.cgi", FakeReply::failing(FakeReply::Fault::StallBody));
    auto pending = std::async(std::launch::async, [&] { return shoot(rt, c); });
    const bool in_time = pending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!in_time) cam.reset();  // ends the stalled answer, so that the fetch returns at all
    EXPECT_TRUE(in_time);
    EXPECT_EQ(pending.get().error, "Kamera „Tor Süd“ antwortet nicht (Zeitüberschreitung)");
    if (!cam) return;
    EXPECT_EQ(shoot(rt, c).error, "");
}

class ReolinkSnapshotTest : public SnapshotTest {
protected:
    std::shared_ptr<camera::CameraClient> client(std::string name = "Tor Süd") {
        auto c = test_camera(CameraVendor::Reolink, cam.port(), "admin", "pw");
        c.name = std::move(name);
        return make_client(c);
    }
    std::vector<std::string> snaps() {
        std::vector<std::string> out;
        for (auto& r : cam.requests_to("cmd=Snap")) out.push_back(r.target);
        return out;
    }
    FakeCamera cam{CameraVendor::Reolink, "admin", "pw"};
};

TEST_F(ReolinkSnapshotTest, ALargeStreamIsAskedForOnceAndSnapshotsScaled) {
    auto c = client();
    EXPECT_EQ(shoot(rt, c).error, "");
    EXPECT_EQ(shoot(rt, c).error, "");
    EXPECT_EQ(cam.requests_to("cmd=GetEnc").size(), 1U);
    EXPECT_EQ(cam.requests_to("cmd=Login").size(), 1U);
    auto s = snaps();
    ASSERT_EQ(s.size(), 2U);
    const std::regex scaled(
        R"(/cgi-bin/api\.cgi\?cmd=Snap&channel=0&width=1920&height=1080&rs=[0-9a-f]{12}&token=tok1)");
    EXPECT_TRUE(std::regex_match(s[0], scaled)) << s[0];
    EXPECT_NE(s[0], s[1]);  // a new rs every time

    for (std::optional<std::string> size : {std::optional<std::string>("1280*720"), std::optional<std::string>()}) {
        cam.reolink_main_size(size);
        auto small = client();
        EXPECT_EQ(shoot(rt, small).error, "");
        EXPECT_EQ(snaps().back().find("width"), std::string::npos);
    }
}

TEST_F(ReolinkSnapshotTest, NotSupportedIsTheCamerasCodeNotAWordInTheName) {
    // -9: full size for good, asked once.
    cam.reolink_code("GetEnc", -9, "not support");
    auto c = client();
    EXPECT_EQ(shoot(rt, c).error, "");
    EXPECT_EQ(shoot(rt, c).error, "");
    EXPECT_EQ(cam.requests_to("cmd=GetEnc").size(), 1U);
    EXPECT_EQ(snaps().back().find("width"), std::string::npos);
    EXPECT_EQ(
        log.lines(log::kCamera, "info"),
        std::vector<std::string>{"Kamera Tor Süd: Stream-Auflösung nicht abfragbar, Einzelbilder in voller Größe"});

    // Another failure of a camera whose name holds the word: asked again next time.
    cam.script("cmd=GetEnc", FakeReply::status(500, "Internal Server Error"));
    auto named = client("unterstützt-Kamera");
    EXPECT_EQ(shoot(rt, named).error, "");
    EXPECT_EQ(snaps().back().find("width"), std::string::npos);
    EXPECT_EQ(shoot(rt, named).error, "");
    EXPECT_EQ(cam.requests_to("cmd=GetEnc").size(), 3U);
    EXPECT_NE(snaps().back().find("width=1920"), std::string::npos);
}

TEST_F(ReolinkSnapshotTest, RefusedSnapsAreRepeatedOnlyForTheirReasons) {
    auto c = client();
    ASSERT_EQ(shoot(rt, c).error, "");

    // A scaled Snap refused with another code: full size from now on.
    cam.reolink_code("Snap", -1, "bad size");
    EXPECT_EQ(shoot(rt, c).error, "");
    auto s = snaps();
    EXPECT_NE(s[s.size() - 2].find("width"), std::string::npos);
    EXPECT_EQ(s.back().find("width"), std::string::npos);
    EXPECT_TRUE(log.contains(log::kCamera, "info",
                             "Kamera Tor Süd: verkleinerte Einzelbilder abgelehnt (rspCode -1), volle Größe"));
    EXPECT_EQ(shoot(rt, c).error, "");
    EXPECT_EQ(snaps().back().find("width"), std::string::npos);

    // -6: one renewal at the same size; -6 again ends the fetch.
    auto scaled = client();
    ASSERT_EQ(shoot(rt, scaled).error, "");
    cam.reolink_code("Snap", -6);
    EXPECT_EQ(shoot(rt, scaled).error, "");
    EXPECT_NE(snaps().back().find("width=1920"), std::string::npos);
    cam.reolink_code("Snap", -6);
    cam.reolink_code("Snap", -6);
    EXPECT_EQ(shoot(rt, scaled).error, "Kamera „Tor Süd“: Anmeldung abgelaufen – bitte erneut versuchen.");

    // -7: refused; the camera's calls fail for a minute without traffic.
    cam.reolink_code("Snap", -7);
    const std::string refused = "Kamera „Tor Süd“: Anmeldung abgelehnt – Benutzername und Kennwort prüfen.";
    EXPECT_EQ(shoot(rt, scaled).error, refused);
    auto before = cam.requests().size();
    EXPECT_EQ(shoot(rt, scaled).error, refused);
    EXPECT_EQ(cam.requests().size(), before);

    // A Snap whose body stalls ends in time and leaves the camera usable.
    auto stalled = client();
    ASSERT_EQ(shoot(rt, stalled).error, "");
    cam.script("cmd=Snap", FakeReply::failing(FakeReply::Fault::StallBody));
    EXPECT_EQ(shoot(rt, stalled).error, "Kamera „Tor Süd“ antwortet nicht (Zeitüberschreitung)");
    EXPECT_EQ(shoot(rt, stalled).error, "");

    // A body that is neither picture nor error.
    auto other = client();
    cam.script("cmd=Snap", FakeReply::json("{}"));
    EXPECT_EQ(shoot(rt, other).error, "Kamera „Tor Süd“ liefert kein JPEG-Bild.");
}

}  // namespace
}  // namespace vtr::testing
