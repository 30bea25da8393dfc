/*
 * Holds the JSON number formatting, string quoting, document writer, pull reader and UTF-8 check
 * to exact results, mostly through tables of input and expected text. The writer tests compare
 * whole output strings, so a changed digit, space or escape fails them. The reader tests drive the
 * reader call by call, or through a helper that skips one value and then demands the end of the
 * text, and compare the complete message with its line and column. Those messages are therefore
 * part of the contract: a reworded error or a shifted column counts as a failure.
 */
#include "model/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace ruze::model::json {
namespace {

struct FloatCase {
    double value;
    const char* text;
};

TEST(JsonWriter, DoublesInShortestFormKeepingAFraction) {
    const double inf = std::numeric_limits<double>::infinity();
    // The text must read back as the same double with as few digits as possible: 0.1 needs one
    // digit, while 0.30000000000000004 needs all 17 because 0.3 is a different double. Whole
    // numbers keep ".0" so they stay recognisable as floating point, unless an exponent already
    // marks them, as in 1e+20. Negative zero keeps its sign. JSON has no spelling for NaN or
    // infinity, so these become null.
    const FloatCase cases[] = {
        {1.0, "1.0"},          {0.1, "0.1"},          {-0.0, "-0.0"},
        {0.0, "0.0"},          {-2.5, "-2.5"},        {123456789.0, "123456789.0"},
        {1e20, "1e+20"},       {1.5e-7, "1.5e-07"},   {0.30000000000000004, "0.30000000000000004"},
        {std::nan(""), "null"}, {inf, "null"},         {-inf, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.value;
}

TEST(JsonWriter, FloatsInTheShortestFormOfTheir32BitValue) {
    struct Case {
        float value;
        const char* text;
    };
    // Shortness is judged against 32-bit neighbours. Widened to double, 0.3f is
    // 0.30000001192092896, so formatting it through the double path would print those extra digits
    // instead of 0.3.
    const Case cases[] = {
        {0.3f, "0.3"},        {0.1f, "0.1"},  {1.0f, "1.0"},  {16777216.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e+38"}, {0.75f, "0.75"}, {-1e-10f, "-1e-10"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(number32_text(c.value), c.text) << c.value;
}

TEST(JsonWriter, EscapesQuoteBackslashAndControlCharactersOnly) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
        {"/ \x7f", "\"/ \x7f\""},
        {"C:\\Temp\\Ürlaub 日本", "\"C:\\\\Temp\\\\Ürlaub 日本\""},
    };
    // The full qualification switches off argument-dependent lookup, which for a std::string
    // argument would also consider std::quoted wherever <iomanip> is included.
    for (const auto& c : cases) EXPECT_EQ(ruze::model::json::quoted(c.in), c.out);
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
    // Runs one fixed sequence of calls in either layout, so the two expected texts differ in white
    // space alone. It covers empty and filled containers, and level sets the depth at which
    // indentation starts.
    auto write = [](bool pretty, int level) {
        std::string out;
        Writer w(out, pretty, level);
        w.begin_object();
        w.key("a");
        w.begin_array();
        w.integer(-1);
        // This is 2^64 - 1, which a signed 64-bit or double path could not carry exactly.
        w.unsigned_integer(18446744073709551615ull);
        w.end_array();
        w.key("e");
        w.begin_array();
        w.end_array();
        w.key("o");
        w.begin_object();
        w.end_object();
        w.key("n");
        w.begin_object();
        w.key("x");
        w.null();
        w.key("y");
        w.boolean(false);
        w.end_object();
        w.key("r");
        // Raw text goes in as given: even the pretty layout leaves {"z":1} on one line without
        // inner spaces.
        w.raw("{\"z\":1}");
        w.end_object();
        return out;
    };
    EXPECT_EQ(write(false, 0),
              "{\"a\":[-1,18446744073709551615],\"e\":[],\"o\":{},\"n\":{\"x\":null,\"y\":false},"
              "\"r\":{\"z\":1}}");
    EXPECT_EQ(write(true, 0),
              "{\n"
              "  \"a\": [\n"
              "    -1,\n"
              "    18446744073709551615\n"
              "  ],\n"
              "  \"e\": [],\n"
              "  \"o\": {},\n"
              "  \"n\": {\n"
              "    \"x\": null,\n"
              "    \"y\": false\n"
              "  },\n"
              "  \"r\": {\"z\":1}\n"
              "}");
    // A nested writer continues the indentation of the enclosing document.
    std::string nested = write(true, 2);
    // With a start level of 2, a member of the inner object sits two levels deeper, at level 4,
    // which is 8 spaces at 2 spaces a level.
    EXPECT_NE(nested.find("\n        \"x\": null,\n"), std::string::npos) << nested;
    // The closing brace returns to the start level: a line break, 4 spaces and the brace make the
    // 6 characters compared.
    EXPECT_EQ(nested.substr(nested.size() - 6), "\n    }");
}

// Reads any one value and requires the end after it.
std::string read_error(std::string_view text) {
    // The message is copied into the returned string before the exception object goes away. Text
    // that passes both steps gives "ok", so one table can hold accepted and refused input.
    try {
        Reader r(text);
        r.skip_value();
        r.finish();
    } catch (const ParseError& e) {
        return e.what();
    }
    return "ok";
}

TEST(JsonReader, SyntaxErrorsWithLineAndColumn) {
    struct Case {
        std::string text;
        const char* error;
    };
    // Columns count bytes from 1, and an early end reports the bytes read so far, hence column 0
    // for empty text. In [1,] the bracket at byte 4 is blamed, not the comma. A high surrogate
    // followed by the closing quote fails at that quote, byte 8, where a second escape was due. Of
    // 200 opening brackets 128 are accepted and the 129th hits the depth limit.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[1e+]", "invalid number at line 1 column 5"},
        {"[-]", "invalid number at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"[\"abc", "EOF while parsing a string at line 1 column 5"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul1", "expected ident at line 1 column 4"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"[1e400]", "ok"},  // skipped values are checked for form, not range,
        {"{\n  \"a\": x}", "expected value at line 2 column 8"},
        {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
        {"{\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\\ud83d\\ude00\"} \n\t", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(JsonReader, ValuesAndTypeErrors) {
    // Each value is preceded by next_element, which deals with the commas and returns false at the
    // closing bracket. The spaces around the array must not disturb begin_array or finish.
    Reader r(" [\"a\\u00e9\\ud83d\\ude00\", 12, -3, 2.5e1, 1e-400, true, null] ");
    r.begin_array("a sequence");
    ASSERT_TRUE(r.next_element());
    // The surrogate pair d83d de00 joins to 0x10000 + (0x3d << 10) + 0x200 = U+1F600, which is the
    // four bytes f0 9f 98 80 in UTF-8. Storing each half separately would give invalid UTF-8.
    EXPECT_EQ(r.read_string(), "a\xc3\xa9\xf0\x9f\x98\x80");
    ASSERT_TRUE(r.next_element());
    // The caller supplies the inclusive limit; the type name beside it serves the error text and
    // must be kept in step with the limit by hand.
    EXPECT_EQ(r.read_unsigned(255, "u8"), 12u);
    ASSERT_TRUE(r.next_element());
    EXPECT_EQ(r.read_signed(-10, 10, "i8"), -3);
    ASSERT_TRUE(r.next_element());
    EXPECT_EQ(r.read_double(), 25.0);
    ASSERT_TRUE(r.next_element());
    EXPECT_EQ(r.read_double(), 0.0);  // an underflow reads as zero
    ASSERT_TRUE(r.next_element());
    EXPECT_TRUE(r.read_bool());
    ASSERT_TRUE(r.next_element());
    EXPECT_TRUE(r.read_null());
    EXPECT_FALSE(r.next_element());
    r.finish();

    struct Case {
        const char* text;
        const char* error;
    };
    // Scalars are blamed at their last byte, but a sequence or map at column 0, before its opening
    // bracket is consumed. 1e3 counts as floating point although its value is whole, and is shown
    // as 1000.0. An integer too large for 64 bits keeps its original digits in the message.
    const Case cases[] = {
        {"null", "invalid type: null, expected u32 at line 1 column 4"},
        {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
        {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
        {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"99999999999999999999", "invalid value: integer `99999999999999999999`, expected u32 at line 1 column 20"},
        {"\"7\"", "invalid type: string \"7\", expected u32 at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
        {"[7]", "invalid type: sequence, expected u32 at line 1 column 0"},
        {"{}", "invalid type: map, expected u32 at line 1 column 0"},
    };
    for (const auto& c : cases) {
        std::string got = "ok";
        try {
            Reader rr(c.text);
            rr.read_unsigned(4294967295u, "u32");
        } catch (const ParseError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.error) << c.text;
    }
    Reader z("-0");
    // Minus zero is accepted as an unsigned 0, whereas -1 is refused as an invalid value.
    EXPECT_EQ(z.read_unsigned(10, "u8"), 0u);
    try {
        Reader big("[1e400]");
        big.begin_array("a sequence");
        big.next_element();
        big.read_double();
        // Reached only when read_double returns instead of throwing. The same text passes
        // skip_value, so the range check belongs to converting the number and not to scanning it.
        ADD_FAILURE() << "1e400 read";
    } catch (const ParseError& e) {
        EXPECT_STREQ(e.what(), "number out of range at line 1 column 6");
    }
}

TEST(JsonUtf8, Validation) {
    EXPECT_TRUE(is_valid_utf8("plain ascii text that is longer than eight bytes"));
    EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"));
    // The bad byte is at index 8, just past a full block of eight ASCII bytes, so a check that
    // works in blocks must also look at the remainder.
    EXPECT_FALSE(is_valid_utf8("abcdefgh\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe6\x97"));          // cut short
}

}  // namespace
}  // namespace ruze::model::json
