// The per-process key that the page bridge attaches to every command call.
#pragma once

#include <string>
#include <string_view>

namespace ruze::platform {

// Z85 text of data; data's length must be a multiple of 4 (else the result is empty).
std::string z85_encode(std::string_view data);

// 16 bytes from the operating system's random generator as 20 characters of Z85 text.
// Returns an empty string when the random generator fails.
std::string make_invoke_key();

}  // namespace ruze::platform
