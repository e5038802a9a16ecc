#include "service/msg.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace vtr::service {

namespace {

using json::ReadFailure;
using json::Value;
using nlohmann::ordered_json;

ordered_json opt(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

// The reader of one variant: remembers which fields it met so that a second
// occurrence fails, and reports the first missing required one.
class FieldReader {
public:
    explicit FieldReader(const Value& object) : object_(object) {}

    // Calls `take(value)` for the member named `key`, if present; fails on a duplicate.
    template <typename F>
    bool field(std::string_view key, F&& take) {
        const Value* found = nullptr;
        for (const auto& [k, v] : object_.members) {
            if (k != key) continue;
            if (found) throw ReadFailure("duplicate field `" + std::string(key) + "`", v.end);
            found = &v;
        }
        if (!found) return false;
        take(*found);
        return true;
    }
    [[noreturn]] void missing(std::string_view key) const {
        throw ReadFailure("missing field `" + std::string(key) + "`", object_.end);
    }

private:
    const Value& object_;
};

std::vector<std::string> string_list(const Value& v) {
    std::vector<std::string> out;
    for (const auto& item : json::expect_array(v)) out.push_back(json::expect_string(item));
    return out;
}

Msg read_msg(const Value& v) {
    json::expect_object(v, "internally tagged enum Msg");
    FieldReader r(v);
    std::string type;
    if (!r.field("type", [&](const Value& t) { type = json::expect_string(t); })) r.missing("type");

    if (type == "config") {
        ConfigMsg m;
        if (!r.field("wg_config", [&](const Value& x) { m.wg_config = json::expect_string(x); }))
            r.missing("wg_config");
        return m;
    }
    if (type == "up") {
        UpMsg m;
        bool have_addresses = r.field("addresses", [&](const Value& x) { m.addresses = string_list(x); });
        bool have_routes = r.field("routes", [&](const Value& x) { m.routes = string_list(x); });
        r.field("full_tunnel", [&](const Value& x) { m.full_tunnel = json::expect_bool(x); });
        r.field("dns", [&](const Value& x) { m.dns = string_list(x); });
        r.field("warning", [&](const Value& x) { m.warning = json::expect_optional_string(x); });
        if (!have_addresses) r.missing("addresses");
        if (!have_routes) r.missing("routes");
        return m;
    }
    if (type == "stats") {
        StatsMsg m;
        r.field("handshake_secs_ago", [&](const Value& x) {
            if (!x.is_null()) m.handshake_secs_ago = json::expect_u64(x);
        });
        bool have_rx = r.field("rx_bytes", [&](const Value& x) { m.rx_bytes = json::expect_u64(x); });
        bool have_tx = r.field("tx_bytes", [&](const Value& x) { m.tx_bytes = json::expect_u64(x); });
        if (!have_rx) r.missing("rx_bytes");
        if (!have_tx) r.missing("tx_bytes");
        return m;
    }
    if (type == "error") {
        ErrorMsg m;
        if (!r.field("message", [&](const Value& x) { m.message = json::expect_string(x); })) r.missing("message");
        return m;
    }
    const Value* t = v.find("type");
    throw ReadFailure("unknown variant `" + type + "`, expected one of `config`, `up`, `stats`, `error`", t->end);
}

// A text in double quotes with backslash escapes; control characters as \u{..}.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted(items[i]);
    }
    return out + "]";
}

template <typename T, typename F>
std::string option(const std::optional<T>& v, F&& show) {
    return v ? "Some(" + show(*v) + ")" : "None";
}

struct DebugText {
    std::string operator()(const ConfigMsg&) const { return "Config { wg_config: .. }"; }
    std::string operator()(const UpMsg& m) const {
        return "Up { addresses: " + list(m.addresses) + ", routes: " + list(m.routes) +
               ", full_tunnel: " + (m.full_tunnel ? "true" : "false") + ", dns: " + list(m.dns) +
               ", warning: " + option(m.warning, quoted) + " }";
    }
    std::string operator()(const StatsMsg& m) const {
        return "Stats { handshake_secs_ago: " +
               option(m.handshake_secs_ago, [](std::uint64_t n) { return std::to_string(n); }) +
               ", rx_bytes: " + std::to_string(m.rx_bytes) + ", tx_bytes: " + std::to_string(m.tx_bytes) + " }";
    }
    std::string operator()(const ErrorMsg& m) const { return "Error { message: " + quoted(m.message) + " }"; }
};

struct Writer {
    ordered_json operator()(const ConfigMsg& m) const {
        ordered_json j;
        j["type"] = "config";
        j["wg_config"] = m.wg_config;
        return j;
    }
    ordered_json operator()(const UpMsg& m) const {
        ordered_json j;
        j["type"] = "up";
        j["addresses"] = m.addresses;
        j["routes"] = m.routes;
        j["full_tunnel"] = m.full_tunnel;
        j["dns"] = m.dns;
        j["warning"] = opt(m.warning);
        return j;
    }
    ordered_json operator()(const StatsMsg& m) const {
        ordered_json j;
        j["type"] = "stats";
        j["handshake_secs_ago"] = m.handshake_secs_ago ? ordered_json(*m.handshake_secs_ago) : ordered_json(nullptr);
        j["rx_bytes"] = m.rx_bytes;
        j["tx_bytes"] = m.tx_bytes;
        return j;
    }
    ordered_json operator()(const ErrorMsg& m) const {
        ordered_json j;
        j["type"] = "error";
        j["message"] = m.message;
        return j;
    }
};

}  // namespace

std::string write_msg(const Msg& msg) {
    return std::visit(Writer{}, msg).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<Msg> parse_msg_line(std::string_view line) { return json::read_document(line, read_msg); }

std::string msg_debug(const Msg& msg) { return std::visit(DebugText{}, msg); }

bool is_stop_line(std::string_view line) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    return line == "stop";
}

}  // namespace vtr::service
