// Random bytes from the operating system (getrandom on Linux).
#pragma once

#include <cstddef>
#include <string>

namespace ruze::platform {

// Fills buf with len random bytes; returns an empty string on success, else the system error text.
std::string random_bytes(void* buf, std::size_t len);

}  // namespace ruze::platform
