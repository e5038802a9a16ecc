#include "camera/fake_camera.hpp"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "text/ascii.hpp"

namespace vtr::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string hex_digest(const EVP_MD* md, const std::string& text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
    std::string hex;
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", out[i]);
        hex += buf;
    }
    return hex;
}

namespace {

std::string base64(const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The parameters of a Digest Authorization value, read independently of
// the program's own challenge reader.
std::map<std::string, std::string> digest_params(const std::string& v) {
    std::map<std::string, std::string> out;
    static const std::regex param(R"re(\s*([A-Za-z]+)=("((?:[^"\\]|\\.)*)"|([^,]*))\s*(,|$))re");
    auto begin = std::sregex_iterator(v.begin(), v.end(), param);
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        std::string value = (*it)[3].matched ? (*it)[3].str() : (*it)[4].str();
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && (*it)[3].matched && i + 1 < value.size()) ++i;
            unescaped += value[i];
        }
        out[(*it)[1].str()] = unescaped;
    }
    return out;
}

bool is_hex(const std::string& s, std::size_t n) {
    return s.size() == n &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string FakeRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (text::ascii_iequal(n, name)) return v;
    return {};
}

bool FakeRequest::has_header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (text::ascii_iequal(n, name)) return true;
    return false;
}

std::optional<std::string> FakeRequest::query(std::string_view key) const {
    auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string rest = target.substr(q + 1);
    std::size_t pos = 0;
    while (pos <= rest.size()) {
        auto amp = rest.find('&', pos);
        std::string part = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        auto eq = part.find('=');
        if (part.substr(0, eq) == key) {
            std::string raw = eq == std::string::npos ? std::string() : part.substr(eq + 1), value;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '%' && i + 2 < raw.size()) {
                    value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    value += raw[i];
                }
            }
            return value;
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return std::nullopt;
}

std::string fake_jpeg(std::size_t size) {
    std::string s(std::max<std::size_t>(size, 4), 'j');
    s[0] = '\xFF';
    s[1] = '\xD8';
    s[s.size() - 2] = '\xFF';
    s[s.size() - 1] = '\xD9';
    return s;
}

FakeReply FakeReply::status(int code, std::string reason) {
    FakeReply r;
    r.start_line = "HTTP/1.0 " + std::to_string(code) + (reason.empty() ? "" : " " + reason);
    r.headers = {{"Content-Type", "text/plain"}};
    return r;
}

FakeReply FakeReply::jpeg(std::size_t size) {
    FakeReply r;
    r.headers = {{"Content-Type", "image/jpeg"}};
    r.body = fake_jpeg(size);
    return r;
}

FakeReply FakeReply::json(std::string body) {
    FakeReply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

FakeReply FakeReply::failing(Fault fault) {
    FakeReply r = jpeg(4000);
    r.fault = fault;
    return r;
}

struct FakeCamera::State {
    plants::CameraVendor vendor;
    std::string user, password;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    std::vector<FakeRequest> requests;
    std::vector<std::string> auth_failures;
    int connections = 0;
    std::deque<std::pair<std::string, FakeReply>> scripted;

    Auth auth = Auth::None;
    bool qop = true;
    std::optional<std::string> opaque;
    int nonce_limit = 1000000;
    int nonce_counter = 0;
    std::map<std::string, int> nonce_uses;  // issued nonce -> accepted uses
    std::map<std::string, std::set<std::string>> seen_nc;
    std::set<std::string> seen_cnonce;

    std::deque<std::pair<std::string, std::pair<int, std::string>>> reolink_codes;
    std::string lease = "3600";
    std::optional<std::string> main_size = std::string("2560*1440");
    std::optional<bool> without_login;  // true: 404, false: -9
    std::set<std::string> tokens;
    std::string token_text;
    int token_counter = 0;
    std::string ability = R"({"Ability":{"abilityChn":[{"ptzCtrl":{"permit":6},"ptzType":{"permit":6}}]}})";
    std::string presets = R"({"PtzPreset":[{"enable":1,"id":1,"name":"Tor"},{"enable":0,"id":2,"name":"Aus"}]})";
    std::string axis_presets = "presetposno1=Home\r\npresetposno2=Einfahrt\r\n";
    std::vector<std::string> web_sessions;
    // Makes the session ids of two fake cameras differ.
    std::uint16_t port_for_sid = 0;
    int open = 0;
    std::vector<std::string> pictures;
    std::size_t next_picture = 0;
    std::chrono::milliseconds picture_interval{100};

    // Under the mutex.
    std::string take_picture() { return pictures[next_picture++ % pictures.size()]; }

    // `r` with real pictures, when the camera has them.
    FakeReply with_pictures(const FakeRequest& req, FakeReply r) {
        if (pictures.empty() || r.start_line.find(" 200") == std::string::npos) return r;
        const std::string path = req.target.substr(0, req.target.find('?'));
        if (path == "/axis-cgi/mjpg/video.cgi" || path == "/control/faststream.jpg") {
            r.headers = {{"Content-Type", "multipart/x-mixed-replace; boundary=myboundary"}};
            r.body.clear();
            r.content_length = false;
            r.part_interval = picture_interval;
            r.endless_part = [this] {
                std::string jpeg;
                {
                    std::lock_guard lock(mutex);
                    jpeg = take_picture();
                }
                return "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                       "\r\n\r\n" + jpeg + "\r\n";
            };
            return r;
        }
        for (const auto& [name, value] : r.headers)
            if (text::ascii_iequal(name, "content-type") && value == "image/jpeg") r.body = take_picture();
        return r;
    }

    std::string next_nonce() { return "nonce" + std::to_string(++nonce_counter) + "/x+y="; }

    FakeReply challenge(bool stale) {
        FakeReply r = FakeReply::status(401, "Unauthorized");
        std::string nonce = next_nonce();
        nonce_uses[nonce] = 0;
        auto digest = [&](const char* alg) {
            std::string v = "Digest realm=\"cam@example\", " + std::string(qop ? "qop=\"auth\", " : "") +
                            "algorithm=" + alg + ", nonce=\"" + nonce + "\"";
            if (opaque) {
                std::string escaped;
                for (char ch : *opaque) {
                    if (ch == '\\' || ch == '"') escaped += '\\';
                    escaped += ch;
                }
                v += ", opaque=\"" + escaped + "\"";
            }
            if (stale) v += ", stale=true";
            return v;
        };
        if (auth == Auth::Basic) r.headers.push_back({"WWW-Authenticate", "Basic realm=\"cam@example\""});
        if (auth == Auth::DigestSha256 || auth == Auth::DigestBoth)
            r.headers.push_back({"WWW-Authenticate", digest("SHA-256")});
        if (auth == Auth::DigestMd5 || auth == Auth::DigestBoth)
            r.headers.push_back({"WWW-Authenticate", digest("MD5")});
        return r;
    }

    // None when the request may pass; else the 401 to send. Called under the mutex.
    std::optional<FakeReply> check_auth(const FakeRequest& req) {
        if (auth == Auth::None) return std::nullopt;
        std::string value = req.header("Authorization");
        if (value.empty()) return challenge(false);
        if (auth == Auth::Basic) {
            if (value == "Basic " + base64(user + ":" + password)) return std::nullopt;
            auth_failures.push_back("basic credentials wrong: " + value);
            return challenge(false);
        }
        if (value.rfind("Digest ", 0) != 0) {
            auth_failures.push_back("not digest: " + value);
            return challenge(false);
        }
        auto p = digest_params(value.substr(7));
        auto fail = [&](std::string why) {
            auth_failures.push_back(why);
            return challenge(false);
        };
        const std::string nonce = p["nonce"];
        auto uses = nonce_uses.find(nonce);
        if (uses == nonce_uses.end()) return fail("unknown nonce " + nonce);
        if (p["username"] != user) return fail("user " + p["username"]);
        if (p["realm"] != "cam@example") return fail("realm " + p["realm"]);
        if (p["uri"] != req.target) return fail("uri " + p["uri"] + " for " + req.target);
        if (opaque && p["opaque"] != *opaque) return fail("opaque " + p["opaque"]);
        const bool sha = p["algorithm"] == "SHA-256";
        if (!sha && p["algorithm"] != "MD5") return fail("algorithm " + p["algorithm"]);
        if ((auth == Auth::DigestMd5 && sha) || (auth == Auth::DigestSha256 && !sha))
            return fail("algorithm not offered");
        const EVP_MD* md = sha ? EVP_sha256() : EVP_md5();
        std::string ha1 = hex_digest(md, user + ":cam@example:" + password);
        std::string ha2 = hex_digest(md, req.method + ":" + req.target);
        std::string expected;
        if (qop) {
            const std::string nc = p["nc"], cnonce = p["cnonce"];
            if (p["qop"] != "auth") return fail("qop " + p["qop"]);
            if (!is_hex(nc, 8)) return fail("nc " + nc);
            if (!seen_nc[nonce].insert(nc).second) return fail("nc repeated " + nc);
            if (!is_hex(cnonce, 16)) return fail("cnonce " + cnonce);
            if (!seen_cnonce.insert(cnonce).second) return fail("cnonce repeated " + cnonce);
            expected = hex_digest(md, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
        } else {
            if (p.count("nc") || p.count("cnonce") || p.count("qop")) return fail("qop parameters without qop");
            expected = hex_digest(md, ha1 + ":" + nonce + ":" + ha2);
        }
        if (p["response"] != expected) return fail("response " + p["response"]);
        if (++uses->second > nonce_limit) {
            return challenge(true);
        }
        return std::nullopt;
    }

    FakeReply reolink_error(const std::string& cmd, int code, const std::string& detail) {
        nlohmann::json j =
            nlohmann::json::array({{{"cmd", cmd}, {"code", 1}, {"error", {{"detail", detail}, {"rspCode", code}}}}});
        return FakeReply::json(j.dump());
    }

    FakeReply reolink(const FakeRequest& req) {
        std::string cmd = req.query("cmd").value_or("");
        if (cmd.empty() && !req.body.empty()) {
            auto j = nlohmann::json::parse(req.body, nullptr, false);
            if (j.is_array() && !j.empty()) cmd = j[0].value("cmd", "");
        }
        for (auto it = reolink_codes.begin(); it != reolink_codes.end(); ++it) {
            if (it->first == cmd) {
                auto [code, detail] = it->second;
                reolink_codes.erase(it);
                return reolink_error(cmd, code, detail);
            }
        }
        if (cmd == "Login") {
            if (without_login) {
                if (*without_login) return FakeReply::status(404, "Not Found");
                return reolink_error("Login", -9, "not support");
            }
            auto j = nlohmann::json::parse(req.body, nullptr, false);
            auto u = j.is_array() && !j.empty() ? j[0]["param"]["User"] : nlohmann::json();
            if (!u.is_object() || u.value("userName", "") != user || u.value("password", "") != password)
                return reolink_error("Login", -7, "login failed");
            std::string token = token_text.empty() ? "tok" + std::to_string(++token_counter) : token_text;
            tokens.insert(token);
            return FakeReply::json(R"([{"cmd":"Login","code":0,"value":{"Token":{"leaseTime":)" + lease +
                                   R"(,"name":")" + token + R"("}}}])");
        }
        // Every other command needs a valid token, or the query credentials
        // when the camera has no token login.
        bool authorised = false;
        if (auto t = req.query("token")) authorised = tokens.count(*t) > 0;
        if (without_login && req.query("user") == user && req.query("password") == password) authorised = true;
        if (cmd == "Logout") {
            if (auto t = req.query("token")) tokens.erase(*t);
            return FakeReply::json(R"([{"cmd":"Logout","code":0,"value":{"rspCode":200}}])");
        }
        if (!authorised) return reolink_error(cmd, -6, "please login first");
        if (cmd == "GetEnc") {
            nlohmann::json main = nlohmann::json::object();
            if (main_size) main["size"] = *main_size;
            nlohmann::json j =
                nlohmann::json::array({{{"cmd", "GetEnc"}, {"code", 0}, {"value", {{"Enc", {{"mainStream", main}}}}}}});
            return FakeReply::json(j.dump());
        }
        if (cmd == "Snap") return FakeReply::jpeg(2000);
        if (cmd == "GetAbility") return FakeReply::json(R"([{"cmd":"GetAbility","code":0,"value":)" + ability + "}]");
        if (cmd == "GetPtzPreset")
            return FakeReply::json(R"([{"cmd":"GetPtzPreset","code":0,"value":)" + presets + "}]");
        return FakeReply::json(R"([{"cmd":")" + cmd + R"(","code":0,"value":{}}])");
    }

    static FakeReply html(std::string body) {
        FakeReply r;
        r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        r.body = std::move(body);
        return r;
    }

    static FakeReply redirect(std::string location) {
        FakeReply r;
        r.start_line = "HTTP/1.0 302 Found";
        r.headers = {{"Location", std::move(location)}};
        return r;
    }

    // The value of `key` in a form body "a=1&b=2" (no decoding).
    static std::string form_field(const std::string& body, const std::string& key) {
        for (std::size_t pos = 0; pos <= body.size();) {
            auto amp = body.find('&', pos);
            std::string part = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
            if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
            if (amp == std::string::npos) break;
            pos = amp + 1;
        }
        return {};
    }

    FakeReply axis_web(const FakeRequest& req, const std::string& path) {
        const std::string origin = "http://" + req.header("Host");
        const std::string form =
            "<html><body><form method=\"post\" action=\"/login.cgi\"><input name=\"user\"><input name=\"pass\" "
            "type=\"password\"><button>Anmelden</button></form></body></html>";
        if (path == "/") return redirect(origin + "/login.html");
        if (path == "/login.html") return html(form);
        if (path == "/login.cgi") {
            if (req.method != "POST" || form_field(req.body, "user") != user ||
                form_field(req.body, "pass") != password)
                return html("<html><body>Anmeldung fehlgeschlagen" + form + "</body></html>");
            std::string sid = "sid" + std::to_string(port_for_sid) + "-" + std::to_string(web_sessions.size() + 1);
            web_sessions.push_back(sid);
            FakeReply r = redirect(origin + "/index.html");
            r.headers.push_back({"Set-Cookie", "axis_sid=" + sid + "; Path=/; HttpOnly"});
            return r;
        }
        // "/index.html"
        std::string cookies = req.header("Cookie");
        for (const auto& sid : web_sessions) {
            const std::string piece = "axis_sid=" + sid;
            for (std::size_t at = cookies.find(piece); at != std::string::npos; at = cookies.find(piece, at + 1)) {
                const std::size_t end = at + piece.size();
                if ((at == 0 || cookies[at - 1] == ' ' || cookies[at - 1] == ';') &&
                    (end == cookies.size() || cookies[end] == ';'))
                    return html("<html><body>Angemeldet: " + sid + "</body></html>");
            }
        }
        return redirect("/login.html");
    }

    FakeReply vendor_reply(const FakeRequest& req) {
        std::string path = req.target.substr(0, req.target.find('?'));
        using V = plants::CameraVendor;
        switch (vendor) {
            case V::Axis:
                if (path == "/axis-cgi/jpg/image.cgi") return FakeReply::jpeg(1500);
                if (path == "/axis-cgi/com/ptz.cgi") {
                    if (req.query("query") == "presetposcam") {
                        FakeReply r;
                        r.headers = {{"Content-Type", "text/plain"}};
                        r.body = axis_presets;
                        return r;
                    }
                    FakeReply r;
                    r.start_line = "HTTP/1.0 204 No Content";
                    r.content_length = false;
                    return r;
                }
                if (path == "/" || path == "/login.html" || path == "/login.cgi" || path == "/index.html")
                    return axis_web(req, path);
                if (path == "/axis-cgi/mjpg/video.cgi") {
                    FakeReply r;
                    r.headers = {{"Content-Type", "multipart/x-mixed-replace; boundary=myboundary"}};
                    for (int i = 0; i < 3; ++i) {
                        std::string frame = fake_jpeg(500);
                        r.body += "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                  std::to_string(frame.size()) + "\r\n\r\n" + frame + "\r\n";
                    }
                    r.content_length = false;
                    return r;
                }
                break;
            case V::Mobotix:
                if (path == "/record/current.jpg") return FakeReply::jpeg(1200);
                if (path == "/control/faststream.jpg") return FakeReply::jpeg(1200);
                break;
            case V::Reolink:
                if (path == "/cgi-bin/api.cgi") return reolink(req);
                break;
            case V::Other:
                if (path == "/") return FakeReply::jpeg(800);
                break;
        }
        return FakeReply::status(404, "Not Found");
    }

    FakeReply answer(FakeRequest req) {
        req.at = std::chrono::steady_clock::now();
        req.reolink_cmd = req.query("cmd").value_or("");
        if (auto j = nlohmann::json::parse(req.body, nullptr, false); j.is_array() && !j.empty() && j[0].is_object()) {
            if (req.reolink_cmd.empty()) req.reolink_cmd = j[0].value("cmd", "");
            if (j[0].contains("param")) req.reolink_param = j[0]["param"].dump();
        }
        std::lock_guard lock(mutex);
        requests.push_back(req);
        for (auto it = scripted.begin(); it != scripted.end(); ++it) {
            if (req.target.find(it->first) != std::string::npos) {
                FakeReply r = std::move(it->second);
                scripted.erase(it);
                return r;
            }
        }
        if (auto refused = check_auth(req)) return *refused;
        return with_pictures(req, vendor_reply(req));
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        asio::streambuf buf(1 << 20);
        auto [ec, n] = co_await asio::async_read_until(socket, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
        buf.consume(n);
        FakeRequest req;
        std::size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
        req.method = request_line.substr(0, sp1);
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.version = request_line.substr(sp2 + 1);
        std::size_t pos = line_end + 2;
        while (pos < head.size()) {
            auto e = head.find("\r\n", pos);
            std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            if (line.empty()) break;
            auto colon = line.find(':');
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            req.headers.emplace_back(line.substr(0, colon), value);
        }
        if (auto cl = req.header("Content-Length"); !cl.empty()) {
            std::size_t want = std::stoul(cl);
            if (buf.size() < want) {
                auto [ec2, n2] = co_await asio::async_read(socket, buf, asio::transfer_exactly(want - buf.size()),
                                                           asio::as_tuple(asio::use_awaitable));
                if (ec2) co_return;
            }
            req.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(want));
        }
        FakeReply reply = answer(req);
        if (reply.fault == FakeReply::Fault::CloseAtOnce) co_return;
        asio::steady_timer forever(socket.get_executor(), std::chrono::hours(1));
        if (reply.fault == FakeReply::Fault::StallHead) {
            co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        std::string out = reply.start_line + "\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        if (reply.content_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (reply.fault == FakeReply::Fault::StallAfterBody) {
            out += reply.body;
            co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
            // Silent, but the end of the client's side is noticed.
            std::array<char, 256> sink;
            for (;;) {
                auto [e, k] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
                if (e || k == 0) break;
            }
            co_return;
        }
        if (reply.fault == FakeReply::Fault::ResetAfterBody) {
            out += reply.body;
            co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
            // Gives the bytes a moment to leave before the reset discards what is still queued.
            asio::steady_timer pause(socket.get_executor(), std::chrono::milliseconds(200));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            const ::linger abort{1, 0};
            (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            co_return;
        }
        if (reply.fault == FakeReply::Fault::StallBody) {
            out += reply.body.substr(0, reply.body.size() / 2);
            co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
            co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        out += reply.body;
        co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (reply.endless_part) co_return co_await send_endlessly(socket, reply);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        // Lets the client read to the end before the socket closes.
        std::array<char, 256> drain;
        for (;;) {
            auto [e, k] = co_await socket.async_read_some(asio::buffer(drain), asio::as_tuple(asio::use_awaitable));
            if (e || k == 0) break;
        }
    }

    asio::awaitable<void> send_endlessly(tcp::socket& socket, const FakeReply& reply) {
        asio::steady_timer pause(socket.get_executor());
        for (;;) {
            const std::string part = reply.endless_part();
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(part), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            pause.expires_after(reply.part_interval);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    asio::awaitable<void> counted(tcp::socket socket) {
        {
            std::lock_guard lock(mutex);
            ++open;
        }
        co_await serve(std::move(socket));
        std::lock_guard lock(mutex);
        --open;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            {
                std::lock_guard lock(mutex);
                ++connections;
            }
            asio::co_spawn(io, counted(std::move(socket)), asio::detached);
        }
    }
};

FakeCamera::FakeCamera(plants::CameraVendor vendor, std::string user, std::string password)
    : state_(std::make_shared<State>()) {
    state_->vendor = vendor;
    state_->user = std::move(user);
    state_->password = std::move(password);
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(at.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(at);
    state_->acceptor.listen();
    state_->port_for_sid = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

FakeCamera::~FakeCamera() {
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t FakeCamera::port() const { return state_->acceptor.local_endpoint().port(); }

std::vector<std::string> FakeCamera::axis_web_sessions() const {
    std::lock_guard lock(state_->mutex);
    return state_->web_sessions;
}

void FakeCamera::require(Auth auth, bool qop, std::optional<std::string> opaque) {
    std::lock_guard lock(state_->mutex);
    state_->auth = auth;
    state_->qop = qop;
    state_->opaque = std::move(opaque);
}

void FakeCamera::nonce_uses(int n) {
    std::lock_guard lock(state_->mutex);
    state_->nonce_limit = n;
}

void FakeCamera::script(std::string match, FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->scripted.emplace_back(std::move(match), std::move(reply));
}

void FakeCamera::reolink_code(std::string cmd, int code, std::string detail) {
    std::lock_guard lock(state_->mutex);
    state_->reolink_codes.push_back({std::move(cmd), {code, std::move(detail)}});
}

void FakeCamera::reolink_lease(std::string lease_literal) {
    std::lock_guard lock(state_->mutex);
    state_->lease = std::move(lease_literal);
}

void FakeCamera::reolink_main_size(std::optional<std::string> size) {
    std::lock_guard lock(state_->mutex);
    state_->main_size = std::move(size);
}

void FakeCamera::reolink_without_login(bool by_404) {
    std::lock_guard lock(state_->mutex);
    state_->without_login = by_404;
}

void FakeCamera::reolink_expire_tokens() {
    std::lock_guard lock(state_->mutex);
    state_->tokens.clear();
}

void FakeCamera::reolink_token_text(std::string token) {
    std::lock_guard lock(state_->mutex);
    state_->token_text = std::move(token);
}

void FakeCamera::reolink_ability(std::string value_json) {
    std::lock_guard lock(state_->mutex);
    state_->ability = std::move(value_json);
}

void FakeCamera::reolink_presets(std::string value_json) {
    std::lock_guard lock(state_->mutex);
    state_->presets = std::move(value_json);
}

void FakeCamera::axis_preset_body(std::string body) {
    std::lock_guard lock(state_->mutex);
    state_->axis_presets = std::move(body);
}

void FakeCamera::serve_pictures(std::vector<std::string> jpegs, std::chrono::milliseconds interval) {
    std::lock_guard lock(state_->mutex);
    state_->pictures = std::move(jpegs);
    state_->picture_interval = interval;
}

int FakeCamera::open_connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

std::vector<FakeRequest> FakeCamera::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<FakeRequest> FakeCamera::requests_to(std::string_view part) const {
    std::vector<FakeRequest> out;
    for (auto& r : requests())
        if (r.target.find(part) != std::string::npos) out.push_back(r);
    return out;
}

std::vector<std::string> FakeCamera::auth_failures() const {
    std::lock_guard lock(state_->mutex);
    return state_->auth_failures;
}

int FakeCamera::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

}  // namespace vtr::testing
