/*
 * Fills a buffer from getrandom, looping until no byte is left to fill.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace ruze::platform {

std::string random_bytes(void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::strerror(errno);
        }
        // A call may give fewer bytes than asked; continue after them.
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace ruze::platform
