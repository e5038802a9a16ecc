// The Reolink JSON interface against the fake camera: login and lease,
// renewal, refusals, cameras without token login, and the logout.
#include <gtest/gtest.h>

#include <thread>

#include "camera/camera_bed.hpp"
#include "camera/fake_camera.hpp"
#include "camera/reolink.hpp"
#include "rfb_diag/log_capture.hpp"

namespace vtr::testing {
namespace {

using plants::CameraVendor;
using std::chrono::seconds;

// Runs Reolink commands through a client against a fake camera on a local port, then checks the
// returned value or error text and the requests the camera recorded. call() blocks until its
// coroutine has ended, and state_of() reads the client's token state under the client's own lock.
// Replies set with reolink_code or script are used up by later requests, so they are set just
// before the call they are meant for. Clients of one test share the fixture's camera, so request
// counts add up over them. Validity and blocking times are passed with skip_time instead of being
// waited for.
struct Call {
    bool ok = false;
    std::string error;
    json::Value value;
};

// Runs one command to its end on the calling thread. error stays empty on success, so a test can
// compare it with "" for both outcomes. The 0 is the request's "action" value.
Call call(Runtime& rt, const std::shared_ptr<camera::CameraClient>& client, std::string cmd = "GetAbility") {
    auto r = rt.run(camera::reolink_call(client, std::move(cmd), 0, nlohmann::json::object()));
    Call out;
    out.ok = r.ok();
    if (r)
        out.value = std::move(r).value();
    else
        out.error = r.error().text();
    return out;
}

// The client goes in as a parameter, not as a capture, because parameters are copied into the
// coroutine frame and keep it alive while the coroutine runs. The state is copied out before guard
// releases the lock.
camera::ReolinkLoginState state_of(Runtime& rt, const std::shared_ptr<camera::CameraClient>& client) {
    return rt.run([](auto c) -> boost::asio::awaitable<camera::ReolinkLoginState> {
        auto guard = co_await c->reolink.lock();
        co_return *guard;
    }(client));
}

// For effects that happen on another thread and give no result to wait on. Polls every 10 ms for
// about 3 s, then tests one last time.
template <typename P>
bool eventually(P pred) {
    for (int i = 0; i < 300; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class ReolinkTest : public ::testing::Test {
protected:
    // With logout left null, make_client gets no runtime for a Logout; the test of the logout
    // passes one.
    std::shared_ptr<camera::CameraClient> client(Runtime* logout = nullptr) {
        return make_client(test_camera(CameraVendor::Reolink, cam.port(), "admin", "pw"), logout);
    }
    // Declared first and so destroyed last: the camera and the log capture go before the runtime
    // that the calls ran on.
    Runtime rt;
    FakeCamera cam{CameraVendor::Reolink, "admin", "pw"};
    LogCapture log;
};

TEST_F(ReolinkTest, RequestsAreWrittenAsTheCameraExpectsThem) {
    auto c = client();
    ASSERT_TRUE(rt.run(camera::reolink_call(c, "GetEnc", 1, nlohmann::json{{"channel", 0}})).ok());
    auto reqs = cam.requests();
    // One call, two requests: the client has no token yet, so it logs in before GetEnc.
    ASSERT_EQ(reqs.size(), 2U);
    EXPECT_EQ(reqs[0].target, "/cgi-bin/api.cgi?cmd=Login");
    // The exact text depends on nlohmann::json sorting object keys by name; a type that keeps
    // insertion order would fail here though the content is equal.
    EXPECT_EQ(reqs[0].body, R"([{"cmd":"Login","param":{"User":{"Version":"0","password":"pw","userName":"admin"}}}])");
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/cgi-bin/api.cgi?cmd=GetEnc&token=tok1");
    EXPECT_EQ(reqs[1].body, R"([{"action":1,"cmd":"GetEnc","param":{"channel":0}}])");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].header("User-Agent"), "Vantiro");
}

TEST_F(ReolinkTest, CallsOfOneCameraRunOneAtATime) {
    auto c = client();
    std::vector<std::future<Call>> running;
    // The threads use c by reference, which holds because every future is waited for before c goes
    // out of scope.
    for (int i = 0; i < 6; ++i) running.push_back(std::async(std::launch::async, [&] { return call(rt, c); }));
    for (auto& r : running) EXPECT_TRUE(r.get().ok);
    // All six start without a token. One Login shows that the first to hold the lock logs in and
    // the others find its token.
    EXPECT_EQ(cam.requests_to("cmd=Login").size(), 1U);
    EXPECT_EQ(cam.requests_to("cmd=GetAbility").size(), 6U);
}

TEST_F(ReolinkTest, TheLeaseSetsHowLongATokenIsUsed) {
    const auto max = camera::Clock::time_point::max();
    struct Case {
        std::string lease;
        std::optional<seconds> valid;  // none: saturated
    };
    // A token is used for its lease minus 60 s, but at least 30 s: 100 gives 40, while 60 gives 0
    // and is raised to 30. A lease that is not a plain non-negative integer (-5, 1.5, a string,
    // 36e2) counts like 3600 and gives 3540. Integers too large for the time type saturate instead
    // of wrapping.
    const Case cases[] = {
        {"3600", seconds(3540)},
        {"100", seconds(40)},
        {"60", seconds(30)},
        {"30", seconds(30)},
        {"0", seconds(30)},
        {"-0", seconds(30)},
        {"-5", seconds(3540)},
        {"1.5", seconds(3540)},
        {"\"7200\"", seconds(3540)},
        {"36e2", seconds(3540)},
        {"99999999999999999999999999", std::nullopt},
        {"18446744073709551615", std::nullopt},
    };
    for (const auto& c : cases) {
        // The lease is put into the answer as raw JSON text, so the quotes of "7200" make it a
        // string there.
        cam.reolink_lease(c.lease);
        // A new client for each case, since one that holds a token would not log in again and
        // would miss the new lease.
        auto cl = client();
        ASSERT_TRUE(call(rt, cl).ok) << c.lease;
        auto s = state_of(rt, cl);
        ASSERT_TRUE(s.token) << c.lease;
        if (!c.valid) {
            EXPECT_EQ(s.token_valid_until, max) << c.lease;
            continue;
        }
        // The login happened a little earlier, so the time left is at most the expected value; the
        // 5 s below it leave room for a slow machine.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.token_valid_until - test_now());
        EXPECT_LE(left, *c.valid) << c.lease;
        EXPECT_GT(left, *c.valid - seconds(5)) << c.lease;
    }
}

TEST_F(ReolinkTest, ATokenIsReusedUntilItsTimeAndRenewedWhenRefused) {
    auto c = client();
    ASSERT_TRUE(call(rt, c).ok);
    ASSERT_TRUE(call(rt, c).ok);
    EXPECT_EQ(cam.requests_to("cmd=Login").size(), 1U);
    // One second past the 3540 s that a lease of 3600 s allows.
    skip_time(seconds(3541));
    ASSERT_TRUE(call(rt, c).ok);
    EXPECT_EQ(cam.requests_to("cmd=Login").size(), 2U);
    // Renewing an outdated token does not log the old one out.
    EXPECT_EQ(cam.requests_to("cmd=Logout").size(), 0U);

    // The camera forgot its tokens: one new login, the request repeated.
    cam.reolink_expire_tokens();
    ASSERT_TRUE(call(rt, c).ok);
    EXPECT_EQ(cam.requests_to("cmd=Login").size(), 3U);
    // The fake camera numbers its tokens by login, so tok3 belongs to the third one.
    EXPECT_EQ(state_of(rt, c).token, "tok3");

    // Refused again after the new login: the call fails, the second token stays.
    cam.reolink_code("GetAbility", -6);
    // The -6 meets the first attempt and causes the login that yields tok4; the -21 meets the
    // repeat. There is no third attempt.
    cam.reolink_code("GetAbility", -21);
    auto twice = call(rt, c);
    EXPECT_EQ(twice.error, "Kamera „Tor Süd“: Anmeldung abgelaufen – bitte erneut versuchen.");
    EXPECT_EQ(state_of(rt, c).token, "tok4");
    EXPECT_TRUE(log.contains(log::kCamera, "warning", "Kamera Tor Süd: Reolink GetAbility abgelehnt (rspCode -21, )"));
}

TEST_F(ReolinkTest, ARefusalBlocksTheCameraForAMinuteWithoutTraffic) {
    auto c = client();
    cam.reolink_code("GetAbility", -7, "bad user");
    const std::string refused = "Kamera „Tor Süd“: Anmeldung abgelehnt – Benutzername und Kennwort prüfen.";
    EXPECT_EQ(call(rt, c).error, refused);
    auto before = cam.requests().size();
    // Another command on purpose: the block belongs to the client, not to the command that was
    // refused.
    EXPECT_EQ(call(rt, c, "GetPtzPreset").error, refused);
    EXPECT_EQ(cam.requests().size(), before);
    skip_time(seconds(61));
    EXPECT_TRUE(call(rt, c).ok);
    // The refusal also dropped the token, so the first call after the minute logs in again.
    EXPECT_EQ(cam.requests_to("cmd=Login").size(), 2U);

    // A login that the camera refuses, and one that cannot reach it.
    auto wrong = make_client(test_camera(CameraVendor::Reolink, cam.port(), "admin", "falsch"));
    // A client of its own, so it starts without the block of c and really meets the camera.
    EXPECT_EQ(call(rt, wrong).error, refused);
    EXPECT_TRUE(log.contains(log::kCamera, "warning",
                             "Kamera Tor Süd: Reolink-Anmeldung abgelehnt (rspCode -7, login failed)"));
    std::uint16_t closed;
    {
        // Takes a port and gives it back at the end of the scope, which leaves a port where nobody
        // listens.
        FakeCamera gone(CameraVendor::Reolink);
        closed = gone.port();
    }
    auto unreachable = make_client(test_camera(CameraVendor::Reolink, closed, "admin", "pw"));
    auto first = call(rt, unreachable);
    const std::string outer = "Kamera „Tor Süd“ (127.0.0.1:" + std::to_string(closed) + ") nicht erreichbar";
    // A prefix test, because the text after the colon comes from the system.
    EXPECT_EQ(first.error.rfind(outer + ": ", 0), 0U) << first.error;
    // The repeated call gives the same text without a cause behind it.
    EXPECT_EQ(call(rt, unreachable).error, outer);
}

TEST_F(ReolinkTest, CamerasWithoutTokenLoginGetTheCredentialsInTheQuery) {
    // The two ways in which the fake camera can lack the login; both must end in the same
    // requests.
    for (bool by_404 : {true, false}) {
        FakeCamera plain(CameraVendor::Reolink, "ad min", "p&w=ä");
        plain.reolink_without_login(by_404);
        auto c = make_client(test_camera(CameraVendor::Reolink, plain.port(), "ad min", "p&w=ä"));
        ASSERT_TRUE(call(rt, c).ok) << by_404;
        ASSERT_TRUE(call(rt, c).ok);
        // The missing login is remembered, so the second call does not try it again.
        EXPECT_EQ(plain.requests_to("cmd=Login").size(), 1U);
        auto calls = plain.requests_to("cmd=GetAbility");
        ASSERT_EQ(calls.size(), 2U);
        // Unencoded, the & would end the password parameter and the space would end the request
        // target. The ä becomes its two UTF-8 bytes, C3 and A4.
        EXPECT_EQ(calls[1].target, "/cgi-bin/api.cgi?cmd=GetAbility&user=ad%20min&password=p%26w%3D%C3%A4");
        EXPECT_TRUE(state_of(rt, c).no_login);
    }
    EXPECT_TRUE(log.contains(log::kCamera, "info",
                             "Kamera Tor Süd: kein Reolink-Login verfügbar, Zugangsdaten in der Anfrage"));
}

TEST_F(ReolinkTest, AnswersAndTheirErrorTexts) {
    auto c = client();
    ASSERT_TRUE(call(rt, c).ok);
    struct Case {
        std::string body;
        std::string error;  // empty: success with a null value
    };
    // An error is found in an array's element as well as in a bare object, and a missing rspCode
    // counts as 0. An empty array or an element without a value is a success.
    const Case cases[] = {
        {"[]", ""},
        {R"([{"cmd":"GetAbility","code":0}])", ""},
        {"<html>", "Kamera „Tor Süd“: unerwartete Antwort auf GetAbility"},
        {R"([{"error":{"detail":"oops"}}])", "Kamera „Tor Süd“ meldet einen Fehler (Reolink-Code 0: oops)."},
        {R"({"error":{"rspCode":-5}})",
         "Kamera „Tor Süd“: zu viele gleichzeitige Anmeldungen an der Kamera. Andere Programme oder Browser dort "
         "abmelden und erneut versuchen."},
        {R"([{"error":{"rspCode":-9,"detail":"not support"}}])", "Kamera „Tor Süd“ unterstützt diese Funktion nicht."},
    };
    for (const auto& k : cases) {
        cam.script("cmd=GetAbility", FakeReply::json(k.body));
        auto r = call(rt, c);
        EXPECT_EQ(r.error, k.error) << k.body;
        if (k.error.empty()) {
            EXPECT_TRUE(r.value.is_null()) << k.body;
        }
    }
    cam.script("cmd=GetAbility", FakeReply::status(500, "Internal Server Error"));
    EXPECT_EQ(call(rt, c).error, "Kamera „Tor Süd“ meldet HTTP 500");

    EXPECT_EQ(camera::reolink_code_error("A", -1, ""), "Kamera „A“ meldet einen Fehler (Reolink-Code -1).");
    EXPECT_EQ(camera::reolink_code_error("A", -27, "x"),
              "Kamera „A“: Anmeldung abgelehnt – Benutzername und Kennwort prüfen.");
    using E = std::optional<std::pair<std::int64_t, std::string>>;
    EXPECT_EQ(camera::reolink_error(R"([{"error":{"rspCode":-7,"detail":"d"}}])"), (E{{-7, "d"}}));
    // A code that is no integer or does not fit 64 bits becomes 0, and a detail that is no string
    // becomes empty; it is still an error.
    EXPECT_EQ(camera::reolink_error(R"({"error":{"rspCode":1.5,"detail":3}})"), (E{{0, ""}}));
    EXPECT_EQ(camera::reolink_error(R"({"error":{"rspCode":99999999999999999999}})"), (E{{0, ""}}));
    // E{} means no error at all, unlike the pair of 0 and an empty text above.
    EXPECT_EQ(camera::reolink_error("[]"), E{});
    EXPECT_EQ(camera::reolink_error("[5]"), E{});
    EXPECT_EQ(camera::percent_encode("aZ09-._~/+=% ä"), "aZ09-._~%2F%2B%3D%25%20%C3%A4");
}

TEST_F(ReolinkTest, TheCameraCannotSmuggleATokenIntoTheRequestLine) {
    cam.reolink_token_text("abc&user=x HTTP/1.1");
    auto c = client();
    EXPECT_EQ(call(rt, c).error, "Kamera „Tor Süd“ hat ein ungültiges Anmelde-Token gesendet.");
    // Only the Login went out. The token would stand in the query, where its & starts a parameter
    // and its space ends the target.
    EXPECT_EQ(cam.requests().size(), 1U);
}

TEST_F(ReolinkTest, AStalledAnswerDoesNotKeepTheLock) {
    auto c = client();
    ASSERT_TRUE(call(rt, c).ok);
    cam.script("cmd=GetAbility", FakeReply::failing(FakeReply::Fault::StallBody));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(rt, c).error, "Kamera „Tor Süd“ antwortet nicht (Zeitüberschreitung)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    // Works only if the call that timed out has released the lock.
    EXPECT_TRUE(call(rt, c).ok);
}

TEST_F(ReolinkTest, AClientThatEndsLogsItsTokenOut) {
    // Declared outside the block so that it outlives c, whose end hands the Logout to it.
    Runtime logout;
    {
        auto c = client(&logout);
        ASSERT_TRUE(call(rt, c).ok);
        skip_time(seconds(4000));  // past its validity, but still held
    }
    // The Logout is sent in the background after c is gone, so there is no call to wait for.
    ASSERT_TRUE(eventually([&] { return cam.requests_to("cmd=Logout").size() == 1; }));
    auto out = cam.requests_to("cmd=Logout").at(0);
    EXPECT_EQ(out.target, "/cgi-bin/api.cgi?cmd=Logout&token=tok1");
    EXPECT_EQ(out.body, R"([{"cmd":"Logout","param":{}}])");
    EXPECT_FALSE(out.has_header("User-Agent"));
    EXPECT_EQ(out.header("Content-Length"), "29");

    // Without a token, nothing is sent.
    { auto idle = client(&logout); }
    // That nothing happens can only be checked after a fixed wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cam.requests_to("cmd=Logout").size(), 1U);
}

}  // namespace
}  // namespace vtr::testing
