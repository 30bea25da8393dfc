// Whether the in-process decoder can play a file directly.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "core/process.h"

namespace ruze::ingest {

enum class Decodable { Yes, No, OutOfTime };

struct DecodeTest {
    Decodable answer = Decodable::OutOfTime;
    std::string limit_text;  // with OutOfTime at a limit: which ("stopped at its time limit: ...")
};

// Runs work on the calling thread, judged by that thread's CPU time as a tool run is by its
// processes': the token handed to work is stopped once the thread has used none for the limit,
// at the bound, or when stop is requested. Answers the limit that stopped it (None otherwise). A
// throw from work ends the watch first and then goes on to the caller.
core::LimitHit run_watching_thread_cpu(const core::RunLimits& limits, std::stop_token stop,
                                       const std::function<void(std::stop_token)>& work);

// Yes when the in-process decoder makes a first picture of the file's video (a file without video
// needs no proxy and counts as decodable). The test is judged by its progress like a tool run: the
// CPU time of the thread that runs it. OutOfTime when it made none for the decode test's limit, or
// passed the quick runs' bound, or stop was requested, before it could tell. A test that could not
// run at all (it threw) answers No: the proxy's own run then tells whether the file can be read.
DecodeTest decode_test(const std::string& path, std::stop_token stop = {});

}  // namespace ruze::ingest
