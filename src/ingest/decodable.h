// Whether the in-process decoder can play a file directly.
#pragma once

#include <stop_token>
#include <string>

namespace ruze::ingest {

enum class Decodable { Yes, No, OutOfTime };

// Yes when the in-process decoder makes a first picture of the file's video (a file without video
// needs no proxy and counts as decodable). OutOfTime when the decode test's time limit passed, or
// stop was requested, before it could tell.
Decodable decode_test(const std::string& path, std::stop_token stop = {});

}  // namespace ruze::ingest
