/*
 * Makes a random key and turns it into printable text: make_invoke_key draws the bytes and
 * z85_encode maps each four of them to five characters.
 */
#include "platform/gui_invoke_key.h"

#include "platform/random.h"

#include <cstdint>

namespace ruze::platform {

std::string z85_encode(std::string_view data) {
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    if (data.size() % 4 != 0) return {};
    std::string out;
    out.reserve(data.size() / 4 * 5);
    for (std::size_t i = 0; i < data.size(); i += 4) {
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) v = v * 256 + static_cast<unsigned char>(data[i + j]);
        char block[5];
        // Digits come out lowest first, so the block fills from its end: bytes 0, 0, 0, 1 give
        // "00001". Five suffice, as 85^5 exceeds 2^32.
        for (int j = 4; j >= 0; --j) {
            block[j] = kAlphabet[v % 85];
            v /= 85;
        }
        out.append(block, 5);
    }
    return out;
}

std::string make_invoke_key() {
    char bytes[16];
    if (!random_bytes(bytes, sizeof bytes).empty()) return {};
    return z85_encode(std::string_view(bytes, sizeof bytes));
}

}  // namespace ruze::platform
