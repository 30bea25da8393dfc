/*
 * Writes and reads JSON text without building a tree. Writer appends to the caller's string and
 * keeps a stack of frames from which it works out commas and line breaks; callers supply values in
 * document order, with key() before a value inside an object. Reader moves one position through a
 * text: peek() classifies the next value, the read methods consume it, and begin_object or
 * begin_array, followed by next_key or next_element until false, walks a container. Reader's
 * errors leave through fail_after as a ParseError with line and column, and their texts reuse the
 * writer's escaping and number formatting.
 */
#include "model/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace ruze::model::json {

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

const char kHex[] = "0123456789abcdef";

// Bytes from 0x7F up pass unescaped, so UTF-8 text is copied as it stands; its validity is not
// checked here.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

template <class F>
void append_float(std::string& out, F v) {
    // JSON has no notation for infinity or NaN, so they are written as null.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back to v
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    out += text;
    // Keeps a whole value recognisable as floating point: 3.0 prints as "3" and becomes "3.0",
    // while "0.5" and "1e+20" are left alone.
    if (text.find_first_of(".en") == std::string_view::npos) out += ".0";
}

}  // namespace

// True when any of the eight bytes is a control character, a quote or a backslash.
static inline bool word_needs_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // Non-zero when a byte of x is zero: subtracting 1 from it sets its high bit, and ~x drops
    // bytes whose high bit was set before. XOR with a repeated character, as below, turns a match
    // into such a zero byte.
    auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    // The same trick with 0x20: a line feed, 0x0A, becomes 0xEA with the high bit set, while ~w
    // rules out bytes from 0x80 up. A borrow can mark a neighbouring byte wrongly, but it starts
    // at a byte that is a true hit, so the answer for the whole word stays exact.
    std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
}

// Appends s without surrounding quotes. Plain stretches are copied in one go: for a"b the quote at
// index 1 flushes "a", writes the escape and sets run to 2, and the last append copies "b".
void append_escaped(std::string& out, std::string_view s) {
    std::size_t run = 0;  // start of the pending stretch that needs no escaping
    std::size_t i = 0;
    while (i < s.size()) {
        // Most texts hold nothing to escape: skip them eight bytes at a time.
        if (i + 8 <= s.size()) {
            std::uint64_t w;
            // memcpy because the position need not be aligned for a 64-bit read.
            std::memcpy(&w, s.data() + i, 8);
            if (!word_needs_escape(w)) {
                i += 8;
                continue;
            }
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (!needs_escape(c)) {
            ++i;
            continue;
        }
        // The stretch has to go out before the escape, or the order of the text would change.
        out.append(s.data() + run, i - run);
        run = ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
        }
    }
    out.append(s.data() + run, s.size() - run);
}

std::string quoted(std::string_view s) {
    std::string out;
    // Exact when nothing needs escaping; otherwise the string grows as usual.
    out.reserve(s.size() + 2);
    out += '"';
    append_escaped(out, s);
    out += '"';
    return out;
}

std::string number_text(double v) {
    std::string s;
    append_float(s, v);
    return s;
}

// Formats as float, not widened to double: 0.1f gives "0.1", where the widened value would print
// the digits of its rounding error.
std::string number32_text(float v) {
    std::string s;
    append_float(s, v);
    return s;
}

Writer::Writer(std::string& out, bool pretty, int level) : out_(out), pretty_(pretty), level_(level) {}

void Writer::newline() {
    // One copy out of a ready line break and indentation instead of a character at a time.
    static const std::string breaks = "\n" + std::string(2 * 128, ' ');
    // Two spaces a level, with level_ as the offset for output placed inside an already indented
    // text: level 1 and depth 1 give four spaces.
    auto n = static_cast<std::size_t>(2 * (level_ + depth_));
    if (n < breaks.size()) {
        // n + 1 counts the line feed, so n may reach 256, the number of spaces held in breaks.
        out_.append(breaks.data(), n + 1);
    } else {
        out_ += '\n';
        out_.append(n, ' ');
    }
}

// Runs ahead of whatever is written as a value and places its separator. After a key there is
// nothing to add, because key() has already written the comma and line break; in an array the
// frame's first flag decides about the comma.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value has no frame and takes no separator.
    if (depth_ == 0) return;
    Frame& f = stack_[depth_ - 1];
    if (!f.first) out_ += ',';
    f.first = false;
    if (pretty_) newline();
}

void Writer::open(char bracket, bool is_object) {
    // Must come before the push: the comma belongs to the enclosing container's frame, not to the
    // new one.
    before_value();
    out_ += bracket;
    stack_[depth_++] = Frame{true, is_object};
}

void Writer::close(char bracket) {
    // Popping first makes the closing bracket indent at the outer level. An empty container gets
    // no line break and stays {} or [] even in pretty mode.
    bool empty = stack_[--depth_].first;
    if (pretty_ && !empty) newline();
    out_ += bracket;
}

void Writer::begin_object() { open('{', true); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('[', false); }
void Writer::end_array() { close(']'); }

// Needs an open object, as it reads the innermost frame without a test. It has to be followed by
// one value, which clears after_key_.
void Writer::key(std::string_view k) {
    Frame& f = stack_[depth_ - 1];
    if (!f.first) out_ += ',';
    f.first = false;
    if (pretty_) newline();
    out_ += '"';
    append_escaped(out_, k);
    out_ += pretty_ ? "\": " : "\":";
    after_key_ = true;
}

void Writer::string(std::string_view s) {
    before_value();
    out_ += '"';
    append_escaped(out_, s);
    out_ += '"';
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
    before_value();
    // The longest 64-bit values take 20 characters, so the conversion fits.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
}

// A value that is not finite comes out as null, so readers of the text have to allow for it.
void Writer::number(double v) {
    before_value();
    append_float(out_, v);
}

void Writer::number32(float v) {
    before_value();
    append_float(out_, v);
}

// Writes a value in both cases, so a key written before it is never left without one. The other
// _or_null methods work the same way.
void Writer::string_or_null(const std::optional<std::string>& v) {
    if (v)
        string(*v);
    else
        null();
}

void Writer::number_or_null(const std::optional<double>& v) {
    if (v)
        number(*v);
    else
        null();
}

void Writer::unsigned_or_null(const std::optional<std::uint64_t>& v) {
    if (v)
        unsigned_integer(*v);
    else
        null();
}

void Writer::integer_or_null(const std::optional<std::int64_t>& v) {
    if (v)
        integer(*v);
    else
        null();
}

// Inserts text unchecked and unindented; it must be one complete JSON value, or the surrounding
// document breaks.
void Writer::raw(std::string_view compact_json) {
    before_value();
    out_ += compact_json;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // Bytes are read as unsigned, since the comparisons below would fail for a signed char above
    // 0x7F. The caller ensures i is inside s.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    // Bounds for the second byte, narrowed for four lead bytes: after 0xE0 and 0xF0 they shut out
    // overlong forms, after 0xED the surrogates D800 to DFFF, and after 0xF4 values above 10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, the overlong leads 0xC0 and 0xC1, and leads above 0xF4.
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed.
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

void append_utf8(std::string& out, std::uint32_t cp) {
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

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Counts open arrays and objects together. It also bounds the recursion of skip_value: the 129th
// nested container is refused.
constexpr int kMaxDepth = 128;

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Fast path over plain ASCII, eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            // A set high bit means a byte outside ASCII; the sequence check then advances until a
            // later round finds a plain word again.
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= s.size()) break;
        std::size_t n = utf8_sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading

Reader::Reader(std::string_view text) : text_(text) {}

void Reader::fail_after(std::string_view message, std::size_t end) {
    if (end > text_.size()) end = text_.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::string s(message);
    s += " at line ";
    s += std::to_string(line);
    s += " column ";
    s += std::to_string(end - line_start);
    throw ParseError(s);
}

// Points at the offending byte itself, whereas fail_after(..., pos_) points at the last one
// consumed.
void Reader::fail_at_next(std::string_view message) { fail_after(message, pos_ + 1); }

void Reader::skip_ws() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++pos_;
    }
}

// Skips white space but leaves the value unread. It judges by the first character alone, so "nope"
// is reported as Null until parse_literal rejects it.
Reader::Token Reader::peek() {
    skip_ws();
    if (pos_ >= text_.size()) return Token::End;
    switch (text_[pos_]) {
        case 'n': return Token::Null;
        case 't':
        case 'f': return Token::Bool;
        case '"': return Token::String;
        case '[': return Token::Array;
        case '{': return Token::Object;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': return Token::Number;
        default: return Token::Other;
    }
}

// Does not look at what follows the word: in "nullx" the x is left for the next structural check
// or finish() to refuse.
void Reader::parse_literal(std::string_view word) {
    for (char c : word) {
        if (pos_ >= text_.size()) fail_after("EOF while parsing a value", text_.size());
        if (text_[pos_] != c) fail_at_next("expected ident");
        ++pos_;
    }
}

// Expects pos_ on the opening quote. A string without escapes comes back as a view into the text;
// one with escapes is assembled in scratch, and that view holds until scratch is used again.
std::string_view Reader::parse_string_view(std::string& scratch) {
    ++pos_;  // opening quote
    std::size_t start = pos_;
    bool escaped = false;
    while (true) {
        if (pos_ >= text_.size()) fail_after("EOF while parsing a string", text_.size());
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            std::string_view out;
            if (escaped) {
                scratch.append(text_.data() + start, pos_ - start);
                out = scratch;
            } else {
                out = text_.substr(start, pos_ - start);
            }
            ++pos_;
            return out;
        }
        // JSON demands that control characters in a string be escaped, so a raw line break is
        // refused.
        if (c < 0x20) fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(text_, pos_);
            if (n == 0) fail_at_next("invalid unicode code point");
            pos_ += n;
            continue;
        }
        if (c != '\\') {
            ++pos_;
            continue;
        }
        // scratch is cleared at the first escape, not on entry, so strings without escapes never
        // touch it.
        if (!escaped) {
            scratch.clear();
            escaped = true;
        }
        scratch.append(text_.data() + start, pos_ - start);
        ++pos_;
        if (pos_ >= text_.size()) fail_after("EOF while parsing a string", text_.size());
        char e = text_[pos_++];
        switch (e) {
            case '"': scratch += '"'; break;
            case '\\': scratch += '\\'; break;
            case '/': scratch += '/'; break;
            case 'b': scratch += '\b'; break;
            case 'f': scratch += '\f'; break;
            case 'n': scratch += '\n'; break;
            case 'r': scratch += '\r'; break;
            case 't': scratch += '\t'; break;
            case 'u': {
                auto read_hex4 = [&]() -> std::uint32_t {
                    std::uint32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (pos_ >= text_.size()) fail_after("EOF while parsing a string", text_.size());
                        int h = hex_value(text_[pos_]);
                        if (h < 0) fail_at_next("invalid escape");
                        v = v * 16 + static_cast<std::uint32_t>(h);
                        ++pos_;
                    }
                    return v;
                };
                std::uint32_t cp = read_hex4();
                // A low surrogate may not come first; it is valid as the second half of a pair
                // alone.
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail_after("lone leading surrogate in hex escape", pos_);
                // Characters above FFFF arrive as two escapes, and the second must follow at once.
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                        fail_after("unexpected end of hex escape", pos_ + 1);
                    pos_ += 2;
                    std::uint32_t lo = read_hex4();
                    if (lo < 0xDC00 || lo > 0xDFFF) fail_after("lone leading surrogate in hex escape", pos_);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                append_utf8(scratch, cp);
                break;
            }
            default: fail_after("invalid escape", pos_);
        }
        // The next plain stretch begins after the escape; without this its source characters would
        // be copied as well.
        start = pos_;
    }
}

// Checks the JSON grammar and returns the text with its sign and whether it is an integer, leaving
// the conversion to the caller. A fraction or exponent clears integer, so 1.0 and 1e3 do not count
// as integers.
Reader::Number Reader::scan_number() {
    std::size_t start = pos_;
    Number n{{}, true, false};
    // Yields a null character past the end, which matches none of the tests, so they need no
    // bounds check of their own.
    auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto need_digit = [&]() {
        if (pos_ >= text_.size()) fail_after("EOF while parsing a value", text_.size());
        if (!digit(text_[pos_])) fail_at_next("invalid number");
    };
    if (at(pos_) == '-') {
        n.negative = true;
        ++pos_;
    }
    need_digit();
    if (text_[pos_] == '0') {
        ++pos_;
        // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
        if (digit(at(pos_))) fail_at_next("invalid number");
    } else {
        while (digit(at(pos_))) ++pos_;
    }
    if (at(pos_) == '.') {
        n.integer = false;
        ++pos_;
        need_digit();
        while (digit(at(pos_))) ++pos_;
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
        n.integer = false;
        ++pos_;
        if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
        need_digit();
        while (digit(at(pos_))) ++pos_;
    }
    n.text = text_.substr(start, pos_ - start);
    return n;
}

namespace {

// The value of a number already checked against the JSON grammar; false when it overflows.
bool number_value(std::string_view text, double& out) {
    auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    if (res.ec == std::errc{}) return true;
    // Out of range: an underflow reads as zero, an overflow is refused.
    auto e = text.find_first_of("eE");
    bool underflow = e != std::string_view::npos
                         ? (e + 1 < text.size() && text[e + 1] == '-')
                         : (text.substr(text[0] == '-' ? 1 : 0, 1) == "0");
    if (!underflow) return false;
    // The sign survives: -1e-400 gives -0.0.
    out = text[0] == '-' ? -0.0 : 0.0;
    return true;
}

}  // namespace

// Consumes a scalar, so the error position falls after it, but leaves an array or object unopened.
// A malformed scalar throws its own syntax error here, which then takes the place of the type
// error.
std::string Reader::describe_next() {
    switch (peek()) {
        case Token::Null: parse_literal("null"); return "null";
        case Token::Bool:
            if (text_[pos_] == 't') {
                parse_literal("true");
                return "boolean `true`";
            }
            parse_literal("false");
            return "boolean `false`";
        case Token::String: {
            std::string_view s = parse_string_view(scratch_);
            return "string " + quoted(s);
        }
        case Token::Number: {
            Number n = scan_number();
            if (n.integer) return "integer `" + std::string(n.text) + "`";
            double v;
            if (!number_value(n.text, v)) fail_after("number out of range", pos_);
            return "floating point `" + number_text(v) + "`";
        }
        case Token::Array: return "sequence";
        case Token::Object: return "map";
        case Token::End: fail_after("EOF while parsing a value", text_.size());
        case Token::Other: break;
    }
    fail_at_next("expected value");
}

void Reader::invalid_type(const char* expected) {
    // Done as a separate step so that pos_ has moved past a scalar before it is used below.
    std::string what = describe_next();
    fail_after("invalid type: " + what + ", expected " + expected, pos_);
}

void Reader::missing_field(std::string_view name) {
    fail_after("missing field `" + std::string(name) + "`", pos_);
}

void Reader::duplicate_field(std::string_view name) {
    // Uses key_end_ because next_key has moved on past the colon. Reading a nested object
    // overwrites it, so a duplicate has to be reported before the value is read.
    fail_after("duplicate field `" + std::string(name) + "`", key_end_);
}

void Reader::unknown_variant(std::string_view value, const char* accepted) {
    fail_after("unknown variant `" + std::string(value) + "`, expected " + accepted, pos_);
}

void Reader::invalid_length(std::size_t n, const char* expected) {
    fail_after("invalid length " + std::to_string(n) + ", expected " + expected, pos_);
}

// Returns false with the value still unread, so a caller can try null first and then read the real
// type.
bool Reader::read_null() {
    if (peek() != Token::Null) return false;
    parse_literal("null");
    return true;
}

bool Reader::read_bool(const char* expected) {
    if (peek() == Token::Bool) {
        if (text_[pos_] == 't') {
            parse_literal("true");
            return true;
        }
        parse_literal("false");
        return false;
    }
    invalid_type(expected);
}

std::string Reader::read_string(const char* expected) {
    if (peek() != Token::String) invalid_type(expected);
    return std::string(parse_string_view(scratch_));
}

std::uint64_t Reader::read_unsigned(std::uint64_t max, const char* expected) {
    if (peek() != Token::Number) invalid_type(expected);
    std::size_t start = pos_;
    Number n = scan_number();
    if (!n.integer) {
        // Goes back to the number's start so that invalid_type can scan and describe it: 1.5 is
        // reported as floating point.
        pos_ = start;
        invalid_type(expected);
    }
    std::uint64_t v = 0;
    // from_chars takes no minus sign for an unsigned type, so it is skipped here and judged below:
    // -0 is accepted as 0, while -5 is refused.
    auto res = std::from_chars(n.text.data() + (n.negative ? 1 : 0), n.text.data() + n.text.size(), v);
    bool zero = res.ec == std::errc{} && v == 0;
    if (res.ec != std::errc{} || (n.negative && !zero) || v > max)
        fail_after("invalid value: integer `" + std::string(n.text) + "`, expected " + expected, pos_);
    return v;
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, const char* expected) {
    if (peek() != Token::Number) invalid_type(expected);
    std::size_t start = pos_;
    Number n = scan_number();
    if (!n.integer) {
        pos_ = start;
        invalid_type(expected);
    }
    std::int64_t v = 0;
    // The signed conversion reads the minus itself, so the lowest 64-bit value is parsed without
    // overflow.
    auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (res.ec != std::errc{} || v < min || v > max)
        fail_after("invalid value: integer `" + std::string(n.text) + "`, expected " + expected, pos_);
    return v;
}

// Accepts integers too, so 3 reads as 3.0.
double Reader::read_double(const char* expected) {
    if (peek() != Token::Number) invalid_type(expected);
    Number n = scan_number();
    double v;
    if (!number_value(n.text, v)) fail_after("number out of range", pos_);
    return v;
}

void Reader::open(Token kind, const char* expected) {
    if (peek() != kind) invalid_type(expected);
    // Checked before the bracket is consumed, so the error points at it.
    if (++depth_ > kMaxDepth) fail_at_next("recursion limit exceeded");
    ++pos_;
    // Marks the container as not yet having an entry, which tells next_key and next_element that
    // no comma is due.
    first_flags_.push_back(1);
}

// Callers have already seen the matching bracket at pos_; it is not tested again.
void Reader::close() {
    ++pos_;
    first_flags_.pop_back();
    --depth_;
}

void Reader::begin_object(const char* expected) { open(Token::Object, expected); }
void Reader::begin_array(const char* expected) { open(Token::Array, expected); }

// Returns true with pos_ after the colon; the caller must then consume exactly one value, with
// skip_value if it is unwanted. On the closing brace it leaves the object and returns false.
bool Reader::next_key(std::string_view& key) {
    skip_ws();
    if (pos_ >= text_.size()) fail_after("EOF while parsing an object", text_.size());
    char c = text_[pos_];
    if (first_flags_.back()) {
        first_flags_.back() = 0;
        if (c == '}') {
            close();
            return false;
        }
    } else if (c == ',') {
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) fail_after("EOF while parsing a value", text_.size());
        c = text_[pos_];
        if (c == '}') fail_at_next("trailing comma");
    } else if (c == '}') {
        close();
        return false;
    } else {
        fail_at_next("expected `,` or `}`");
    }
    if (c != '"') fail_at_next("key must be a string");
    // The view may point into scratch_, which a string value with escapes overwrites, so the key
    // must be compared or copied before the value is read.
    key = parse_string_view(scratch_);
    key_end_ = pos_;
    skip_ws();
    if (pos_ >= text_.size()) fail_after("EOF while parsing an object", text_.size());
    if (text_[pos_] != ':') fail_at_next("expected `:`");
    ++pos_;
    return true;
}

// Moves to the next element without reading it. For [1,2] the first call returns true at 1, the
// second passes the comma and returns true at 2, and the third closes the array and returns false.
bool Reader::next_element() {
    skip_ws();
    if (pos_ >= text_.size()) fail_after("EOF while parsing a list", text_.size());
    char c = text_[pos_];
    if (first_flags_.back()) {
        first_flags_.back() = 0;
        if (c != ']') return true;
    } else if (c == ',') {
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) fail_after("EOF while parsing a value", text_.size());
        if (text_[pos_] == ']') fail_at_next("trailing comma");
        return true;
    } else if (c != ']') {
        fail_at_next("expected `,` or `]`");
    }
    close();
    return false;
}

// Skipped values are still checked for syntax, but numbers are not converted: 1e999 passes here
// although read_double refuses it.
void Reader::skip_value() {
    switch (peek()) {
        case Token::Null: parse_literal("null"); return;
        case Token::Bool: parse_literal(text_[pos_] == 't' ? "true" : "false"); return;
        case Token::String: parse_string_view(scratch_); return;
        case Token::Number: scan_number(); return;
        case Token::Array:
            begin_array("a sequence");
            while (next_element()) skip_value();
            return;
        case Token::Object: {
            begin_object("a map");
            std::string_view k;
            while (next_key(k)) skip_value();
            return;
        }
        case Token::End: fail_after("EOF while parsing a value", text_.size());
        case Token::Other: fail_at_next("expected value");
    }
}

// To be called after the top-level value; without it, text such as "1 2" would be taken as 1.
void Reader::finish() {
    skip_ws();
    if (pos_ < text_.size()) fail_at_next("trailing characters");
}

}  // namespace ruze::model::json
