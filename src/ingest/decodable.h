// Whether the in-process decoder can play a file directly.
#pragma once

#include <string>

namespace ruze::ingest {

// True when the in-process decoder makes a first picture of the file's video (a file without
// video needs no proxy and counts as decodable).
bool directly_decodable(const std::string& path);

}  // namespace ruze::ingest
