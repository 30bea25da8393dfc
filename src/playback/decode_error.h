// The decoders' failures carry only their message.
#pragma once

#include <string>
#include <utility>

#include "platform/result.h"

namespace ruze::playback {

inline platform::Error err(std::string text) {
    return platform::Error{std::move(text), {}};
}

}  // namespace ruze::playback
