// JSON writing in the record layouts (compact, and pretty with two-space indent) and strict reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ruze::json {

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
    // An already-serialised value (must be compact JSON); the caller vouches for it.
    void raw(std::string_view compact_json);
    bool pretty() const { return pretty_; }

private:
    void before_value();
    void newline();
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

}  // namespace ruze::json
