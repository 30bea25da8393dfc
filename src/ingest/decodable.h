// Whether the in-process decoder can play a file directly.
#pragma once

#include <stop_token>
#include <string>

namespace ruze::ingest {

enum class Decodable { Yes, No, OutOfTime };

struct DecodeTest {
    Decodable answer = Decodable::OutOfTime;
    std::string limit_text;  // with OutOfTime at a limit: which ("stopped at its time limit: ...")
};

// Yes when the in-process decoder makes a first picture of the file's video (a file without video
// needs no proxy and counts as decodable). The test is judged by its progress like a tool run: the
// CPU time of the thread that runs it. OutOfTime when it made none for the decode test's limit, or
// passed the quick runs' bound, or stop was requested, before it could tell.
DecodeTest decode_test(const std::string& path, std::stop_token stop = {});

}  // namespace ruze::ingest
