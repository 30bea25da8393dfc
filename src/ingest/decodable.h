// Whether the in-process decoder can play a file directly.
#pragma once

#include <string>

namespace ruze::ingest {

// Opens the file with the FFmpeg libraries and decodes frames of its first video stream (its first
// audio stream when it has no video); true once a frame comes out.
bool directly_decodable(const std::string& path);

}  // namespace ruze::ingest
