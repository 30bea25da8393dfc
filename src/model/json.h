// JSON writing in the record layouts (compact, and pretty with two-space indent) and strict reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ruze::model::json {

// Appends JSON to a string. Compact: no white space. Pretty: one member or element per line,
// two spaces per level, ": " after keys, "[]" / "{}" for empty containers.
class Writer {
public:
    Writer(std::string& out, bool pretty, int level = 0);
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view s);
    void null();
    void boolean(bool b);
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    void number(double v);   // shortest round-trip text, whole values keep ".0", non-finite -> null
    void number32(float v);  // the same for the 32-bit value
    // The value, or null when there is none.
    void string_or_null(const std::optional<std::string>& v);
    void number_or_null(const std::optional<double>& v);
    void unsigned_or_null(const std::optional<std::uint64_t>& v);
    void integer_or_null(const std::optional<std::int64_t>& v);
    // An already-serialised value (must be compact JSON); the caller vouches for it.
    void raw(std::string_view compact_json);
    bool pretty() const { return pretty_; }

private:
    void before_value();
    void newline();
    void open(char bracket, bool is_object);
    void close(char bracket);
    std::string& out_;
    bool pretty_;
    int level_;
    struct Frame { bool first = true; bool is_object = false; };
    Frame stack_[64];
    int depth_ = 0;
    bool after_key_ = false;
};

// JSON string content with the record escaping rules (quote, backslash, control characters).
void append_escaped(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

// The text of a float as the writer gives it ("1.0", "0.1", "1e+20"); "null" when not finite.
std::string number_text(double v);
std::string number32_text(float v);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view s);

// A reading failure; what() is the full text, ending in " at line L column C".
class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A strict pull reader over one JSON text. Every reading call skips white space first and throws
// ParseError with the wording of the usual JSON error kinds (invalid type, invalid value, missing
// field, duplicate field, unknown variant, invalid length, syntax errors), line and column included.
// `expected` names what the caller wanted, as in "a string", "u32" or "struct Settings".
class Reader {
public:
    enum class Token { Null, Bool, Number, String, Array, Object, End, Other };

    explicit Reader(std::string_view text);

    Token peek();
    // Consumes null and answers true when the next value is null; otherwise consumes nothing.
    bool read_null();
    bool read_bool(const char* expected = "a boolean");
    std::string read_string(const char* expected = "a string");
    // Integers: a fraction or exponent is an invalid type, a value outside [min, max] an invalid value.
    std::uint64_t read_unsigned(std::uint64_t max, const char* expected);
    std::int64_t read_signed(std::int64_t min, std::int64_t max, const char* expected);
    // Any JSON number.
    double read_double(const char* expected = "f64");

    // Objects: begin_object(), then next_key() until it answers false (the closing brace is consumed).
    void begin_object(const char* expected);
    bool next_key(std::string_view& key);  // the view lives until the next reading call
    // Arrays: begin_array(), then next_element() before each element until it answers false.
    void begin_array(const char* expected);
    bool next_element();

    // Skips one well-formed value of any kind.
    void skip_value();
    // Only white space may follow the value.
    void finish();

    // Errors in the reader's wording, at the reader's position.
    [[noreturn]] void invalid_type(const char* expected);  // describes the next value
    [[noreturn]] void missing_field(std::string_view name);      // after a closing brace
    [[noreturn]] void duplicate_field(std::string_view name);    // after the key just read
    [[noreturn]] void unknown_variant(std::string_view value, const char* accepted);  // after the string
    [[noreturn]] void invalid_length(std::size_t n, const char* expected);  // after a closing bracket
    [[noreturn]] void fail_after(std::string_view message, std::size_t end);  // position: end of [0, end)
    [[noreturn]] void fail_at_next(std::string_view message);
    std::size_t offset() const { return pos_; }

private:
    void skip_ws();
    std::string_view parse_string_view(std::string& scratch);
    void parse_literal(std::string_view word);
    struct Number { std::string_view text; bool integer; bool negative; };
    Number scan_number();
    std::string describe_next();
    void open(Token kind, const char* expected);
    void close();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t key_end_ = 0;
    int depth_ = 0;
    std::string scratch_;
    // Per open container: whether its next key or element is its first.
    std::string first_flags_;
};

}  // namespace ruze::model::json
