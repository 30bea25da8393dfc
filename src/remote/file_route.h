// The file route: serves a file only when a clip of the library refers to it, with byte ranges
// and conditional requests.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "remote/http_server.h"

namespace ruze::remote {

// The media type for a file name's extension (case ignored); "application/octet-stream" when
// there is none or the table lacks it.
std::string content_type_for(std::string_view path);

// IMF-fixdate, RFC 850 or asctime; none when the text is none of them.
std::optional<std::time_t> parse_http_date(std::string_view text);
std::string http_date(std::time_t t);

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};
struct RangeOutcome {
    enum Kind { One, Several, Unsatisfiable } kind = Unsatisfiable;
    ByteRange range;  // for One
};
// A Range header value against a file of `size` bytes.
RangeOutcome parse_range(std::string_view value, std::uint64_t size);

// The whole route: `path` is the percent-decoded rest of the request path after "/files/"; it
// names an absolute path without its leading "/". The library lock is held only to copy the
// clips' paths.
HttpResponse serve_library_file(core::Library& library, std::string_view path, const HttpRequest& req);

// For tests only: called after the library check and before the file is opened, to stand in for
// a change on disk at that moment. Null (the default) calls nothing.
void set_file_open_hook_for_tests(std::function<void()> hook);

}  // namespace ruze::remote
