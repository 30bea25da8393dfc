/*
 * Repairs raw bytes into valid UTF-8 and works on the result line by line. tail_lines chains the
 * steps: utf8_lossy first, then split_lines, then a join of the last lines. No state is kept
 * between calls, so each function can also be used alone.
 */
#include "core/text.h"

#include <cctype>

namespace ruze::core {

std::string utf8_lossy(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        std::size_t len = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        // A stray continuation byte, 0xC0, 0xC1 or anything above 0xF4 leaves len at 0 and fails
        // here; the bound keeps the loop below inside the input.
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Rejects overlong forms, surrogates and values past U+10FFFF: F4 90 80 80 decodes to
        // 0x110000.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (ok) {
            out.append(bytes, i, len);
            i += len;
        } else {
            // E2 82 41 gives one U+FFFD for E2 82, then keeps the 41.
            out += "\xEF\xBF\xBD";
            ++i;
            // Skip the continuation bytes of the broken sequence as one replacement.
            while (i < n && (s[i] & 0xC0) == 0x80 && len > 1) {
                ++i;
                --len;
            }
        }
    }
    return out;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            // Without a newline after it, a trailing "\r" stays.
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

bool is_blank(const std::string& line) {
    // Unsigned, because isspace is undefined for negative values; an empty line counts as blank.
    for (unsigned char c : line)
        if (!std::isspace(c)) return false;
    return true;
}

std::string tail_lines(const std::string& bytes, std::size_t n) {
    auto lines = split_lines(utf8_lossy(bytes));
    // Comparing first avoids unsigned wraparound when n exceeds the line count.
    std::size_t from = lines.size() > n ? lines.size() - n : 0;
    std::string out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace ruze::core
