// Small text helpers for tool output.
#pragma once

#include <string>
#include <vector>

namespace ruze::core {

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(const std::string& bytes);

// Lines split at "\n", dropping one "\r" before it; a final "\n" adds no empty line.
std::vector<std::string> split_lines(const std::string& text);

// True when the line holds only white space.
bool is_blank(const std::string& line);

// The last n lines of the text joined with "\n".
std::string tail_lines(const std::string& bytes, std::size_t n);

}  // namespace ruze::core
