// What the raw player's warning line says it dropped, for the tests that let a loaded machine's
// dropped frames through as long as they are counted.
#pragma once

#include <cstddef>
#include <string>

namespace qzs_test {

// The frames the raw player reported dropped in this part of the log (its warning line, one per
// clip played).
inline std::size_t dropped_frames(const std::string& text) {
    const std::string what = "link behind the clip's frame rate: ";
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n += std::stoul(text.substr(at + what.size()));
    return n;
}

}  // namespace qzs_test
