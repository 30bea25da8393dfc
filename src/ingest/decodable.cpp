#include "ingest/decodable.h"

#include "playback/probes.h"

namespace ruze::ingest {

// The same probe the link sender's decoder stands behind, so that what ingest calls decodable is
// what the decode threads can play.
bool directly_decodable(const std::string& path) { return !playback::decode_probe_frames(path); }

}  // namespace ruze::ingest
