#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace vtr::json {

const Value* Value::find(std::string_view key) const {
    for (const auto& [k, v] : members)
        if (k == key) return &v;
    return nullptr;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

constexpr int kMaxDepth = 128;

struct ParseError {
    std::string message;
    std::size_t offset;
};

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    Value document() {
        skip_ws();
        Value v = value(0);
        skip_ws();
        if (pos_ < s_.size()) fail("trailing characters", pos_ + 1);
        return v;
    }

private:
    [[noreturn]] void fail(std::string message, std::size_t offset) { throw ParseError{std::move(message), offset}; }
    [[noreturn]] void eof(const char* what) { fail(std::string("EOF while parsing ") + what, s_.size()); }

    void skip_ws() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                ++pos_;
            else
                break;
        }
    }

    Value value(int depth) {
        if (pos_ >= s_.size()) eof("a value");
        char c = s_[pos_];
        switch (c) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': {
                Value v;
                v.kind = Kind::String;
                v.text = string();
                v.end = pos_;
                return v;
            }
            case 't': return literal("true", Kind::Bool, true);
            case 'f': return literal("false", Kind::Bool, false);
            case 'n': return literal("null", Kind::Null, false);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                fail("expected value", pos_ + 1);
        }
    }

    Value literal(std::string_view word, Kind kind, bool b) {
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (pos_ + i >= s_.size()) eof("a value");
            if (s_[pos_ + i] != word[i]) fail("expected ident", pos_ + i + 1);
        }
        pos_ += word.size();
        Value v;
        v.kind = kind;
        v.boolean = b;
        v.end = pos_;
        return v;
    }

    Value number() {
        std::size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size()) eof("a value");
        if (s_[pos_] == '0') {
            ++pos_;
            if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') fail("invalid number", pos_ + 1);
        } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        } else {
            fail("invalid number", pos_ + 1);
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (pos_ >= s_.size()) eof("a value");
            if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) fail("invalid number", pos_ + 1);
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (pos_ >= s_.size()) eof("a value");
            if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) fail("invalid number", pos_ + 1);
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        Value v;
        v.kind = Kind::Number;
        v.text = std::string(s_.substr(start, pos_ - start));
        v.end = pos_;
        return v;
    }

    static void put_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    uint32_t hex4() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= s_.size()) eof("a string");
            char c = s_[pos_++];
            const int digit = text::hex_digit(c);
            if (digit < 0) fail("invalid escape", pos_);
            v = (v << 4) | static_cast<uint32_t>(digit);
        }
        return v;
    }

    std::string string() {
        ++pos_;  // opening quote
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) eof("a string");
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
            if (c == '\\') {
                ++pos_;
                if (pos_ >= s_.size()) eof("a string");
                char e = s_[pos_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        uint32_t cp = hex4();
                        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape", pos_);
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                                fail("unexpected end of hex escape", pos_);
                            pos_ += 2;
                            uint32_t lo = hex4();
                            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape", pos_);
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        put_utf8(out, cp);
                        break;
                    }
                    default: fail("invalid escape", pos_);
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            std::size_t n = text::utf8_sequence_length(s_, pos_);
            if (n == 0) fail("invalid unicode code point", pos_ + 1);
            out.append(s_.substr(pos_, n));
            pos_ += n;
        }
    }

    Value array(int depth) {
        if (depth > kMaxDepth) fail("recursion limit exceeded", pos_ + 1);
        ++pos_;
        Value v;
        v.kind = Kind::Array;
        skip_ws();
        if (pos_ >= s_.size()) eof("a list");
        if (s_[pos_] == ']') {
            ++pos_;
            v.end = pos_;
            return v;
        }
        for (;;) {
            v.items.push_back(value(depth));
            skip_ws();
            if (pos_ >= s_.size()) eof("a list");
            char c = s_[pos_];
            if (c == ',') {
                ++pos_;
                skip_ws();
                if (pos_ < s_.size() && s_[pos_] == ']') fail("trailing comma", pos_ + 1);
                continue;
            }
            if (c == ']') {
                ++pos_;
                v.end = pos_;
                return v;
            }
            fail("expected `,` or `]`", pos_ + 1);
        }
    }

    Value object(int depth) {
        if (depth > kMaxDepth) fail("recursion limit exceeded", pos_ + 1);
        ++pos_;
        Value v;
        v.kind = Kind::Object;
        skip_ws();
        if (pos_ >= s_.size()) eof("an object");
        if (s_[pos_] == '}') {
            ++pos_;
            v.end = pos_;
            return v;
        }
        for (;;) {
            if (pos_ >= s_.size()) eof("an object");
            if (s_[pos_] != '"') fail("key must be a string", pos_ + 1);
            std::string key = string();
            skip_ws();
            if (pos_ >= s_.size()) eof("an object");
            if (s_[pos_] != ':') fail("expected `:`", pos_ + 1);
            ++pos_;
            skip_ws();
            Value member = value(depth);
            v.members.emplace_back(std::move(key), std::move(member));
            skip_ws();
            if (pos_ >= s_.size()) eof("an object");
            char c = s_[pos_];
            if (c == ',') {
                ++pos_;
                skip_ws();
                if (pos_ < s_.size() && s_[pos_] == '}') fail("trailing comma", pos_ + 1);
                continue;
            }
            if (c == '}') {
                ++pos_;
                v.end = pos_;
                return v;
            }
            fail("expected `,` or `}`", pos_ + 1);
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

bool is_integer_literal(const std::string& t) { return t.find_first_of(".eE") == std::string::npos; }

// Parses an integer literal; false when it does not fit.
bool parse_int(const std::string& t, int64_t& neg, uint64_t& pos, bool& negative) {
    negative = !t.empty() && t[0] == '-';
    if (negative) {
        auto r = std::from_chars(t.data(), t.data() + t.size(), neg);
        return r.ec == std::errc() && r.ptr == t.data() + t.size();
    }
    auto r = std::from_chars(t.data(), t.data() + t.size(), pos);
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// A literal beyond the range of a double: whether its magnitude is at least
// one (it overflows) or below (it underflows). The literal is valid JSON.
bool is_large(std::string_view t) {
    if (!t.empty() && t.front() == '-') t.remove_prefix(1);
    const std::size_t e = t.find_first_of("eE");
    const std::string_view mantissa = t.substr(0, e);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    // The power of ten of the first significant digit, plus one.
    std::int64_t order = 0;
    bool found = false;
    for (std::size_t i = 0; i < mantissa.size() && !found; ++i) {
        if (mantissa[i] == '.' || mantissa[i] == '0') continue;
        order = i < point ? static_cast<std::int64_t>(point - i) : -static_cast<std::int64_t>(i - point - 1);
        found = true;
    }
    if (!found) return false;
    std::int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = t.substr(e + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        // Saturates far beyond any double's exponent.
        for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
        if (negative) exponent = -exponent;
    }
    return order + exponent > 0;
}

}  // namespace

double number_value(std::string_view literal) {
    double d = 0;
    const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    if (r.ec != std::errc::result_out_of_range) return d;
    const bool negative = !literal.empty() && literal.front() == '-';
    const double magnitude = is_large(literal) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

namespace {

std::string float_text(const std::string& literal) {
    double d = number_value(literal);
    if (std::isinf(d)) return literal;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

template <typename T>
T expect_unsigned(const Value& v, std::string_view name) {
    if (v.kind != Kind::Number) fail_type(v, name);
    if (!is_integer_literal(v.text)) fail_type(v, name);
    int64_t n = 0;
    uint64_t p = 0;
    bool negative = false;
    if (!parse_int(v.text, n, p, negative)) {
        // Beyond 64 bits: the value reads as a float.
        throw ReadFailure("invalid type: floating point `" + float_text(v.text) + "`, expected " + std::string(name),
                          v.end);
    }
    if (negative) {
        if (n == 0) return 0;  // "-0"
        throw ReadFailure("invalid value: integer `" + v.text + "`, expected " + std::string(name), v.end);
    }
    if (p > std::numeric_limits<T>::max())
        throw ReadFailure("invalid value: integer `" + v.text + "`, expected " + std::string(name), v.end);
    return static_cast<T>(p);
}

}  // namespace

Result<Value> parse(std::string_view text) {
    try {
        Parser p(text);
        return p.document();
    } catch (const ParseError& e) {
        return ErrorChain(e.message + position_suffix(text, e.offset));
    }
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Kind::Number: {
            if (is_integer_literal(v.text)) {
                int64_t n;
                uint64_t p;
                bool neg;
                if (parse_int(v.text, n, p, neg)) return "integer `" + v.text + "`";
            }
            return "floating point `" + float_text(v.text) + "`";
        }
        case Kind::String: {
            // Escaped as Rust's Debug writes a str, so that a line break
            // from a peer's value stays inside the message.
            std::string out = "string \"";
            for (std::size_t i = 0; i < v.text.size(); ++i) {
                const auto c = static_cast<unsigned char>(v.text[i]);
                switch (c) {
                    case '"': out += "\\\""; continue;
                    case '\\': out += "\\\\"; continue;
                    case '\t': out += "\\t"; continue;
                    case '\r': out += "\\r"; continue;
                    case '\n': out += "\\n"; continue;
                    case 0: out += "\\0"; continue;
                    default: break;
                }
                // U+0080..U+009F are C2 80..C2 9F.
                const bool c1 = c == 0xC2 && i + 1 < v.text.size() &&
                                static_cast<unsigned char>(v.text[i + 1]) >= 0x80 &&
                                static_cast<unsigned char>(v.text[i + 1]) <= 0x9F;
                if (c < 0x20 || c == 0x7F || c1) {
                    const unsigned code = c1 ? static_cast<unsigned char>(v.text[++i]) : c;
                    char hex[8];
                    auto r = std::to_chars(hex, hex + sizeof hex, code, 16);
                    out += "\\u{" + std::string(hex, r.ptr) + "}";
                } else {
                    out += static_cast<char>(c);
                }
            }
            return out + "\"";
        }
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

void fail_type(const Value& v, std::string_view expected) {
    throw ReadFailure("invalid type: " + describe(v) + ", expected " + std::string(expected), v.end);
}

const std::string& expect_string(const Value& v) {
    if (v.kind != Kind::String) fail_type(v, "a string");
    return v.text;
}

bool expect_bool(const Value& v) {
    if (v.kind != Kind::Bool) fail_type(v, "a boolean");
    return v.boolean;
}

uint16_t expect_u16(const Value& v) { return expect_unsigned<uint16_t>(v, "u16"); }
uint32_t expect_u32(const Value& v) { return expect_unsigned<uint32_t>(v, "u32"); }
uint64_t expect_u64(const Value& v) { return expect_unsigned<uint64_t>(v, "u64"); }

int64_t expect_i64(const Value& v) {
    if (v.kind != Kind::Number || !is_integer_literal(v.text)) fail_type(v, "i64");
    int64_t n = 0;
    uint64_t p = 0;
    bool negative = false;
    if (!parse_int(v.text, n, p, negative))
        throw ReadFailure("invalid type: floating point `" + float_text(v.text) + "`, expected i64", v.end);
    if (negative) return n;
    if (p > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw ReadFailure("invalid value: integer `" + v.text + "`, expected i64", v.end);
    return static_cast<int64_t>(p);
}

double expect_f64(const Value& v) {
    if (v.kind != Kind::Number) fail_type(v, "f64");
    return number_value(v.text);
}

const std::vector<Value>& expect_array(const Value& v, std::string_view expected) {
    if (v.kind != Kind::Array) fail_type(v, expected);
    return v.items;
}

const Value& expect_object(const Value& v, std::string_view expected) {
    if (v.kind != Kind::Object) fail_type(v, expected);
    return v;
}

std::optional<std::string> expect_optional_string(const Value& v) {
    if (v.kind == Kind::Null) return std::nullopt;
    return expect_string(v);
}

}  // namespace vtr::json
