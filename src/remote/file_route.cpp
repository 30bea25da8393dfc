/*
 * Answers requests for media files, but only for files that a clip in the library names.
 * serve_library_file resolves the requested path, compares it with the resolved paths of the
 * clips, opens the file and checks that it is still the same one. Conditional headers then go
 * through parse_http_date and a Range header through parse_range, which settle the status and the
 * slice of the file to send. The response takes over the open descriptor, so an early return
 * closes it.
 */
#include "remote/file_route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <utility>

#include "platform/log.h"

namespace ruze::remote {

namespace {

struct MimeRow {
    const char* ext;
    const char* type;
};

// Sorted by extension, for a binary search.
constexpr MimeRow mime_table[] = {
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"aac", "audio/aac"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"apng", "image/apng"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"m2ts", "video/vnd.dlna.mpeg-tts"},
    {"m2v", "video/mpeg"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/m4a"},
    {"m4v", "video/x-m4v"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "application/javascript"},
    {"mka", "audio/x-matroska"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp2", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mts", "video/vnd.dlna.mpeg-tts"},
    {"mxf", "application/mxf"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tga", "image/x-tga"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vob", "video/mpeg"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
};

// Indexed by tm_wday and tm_mon, so Sunday and January come first; fixed English names keep the
// dates independent of the locale.
constexpr const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* long_day_names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly n decimal digits; out is written only on success. The callers ask for at most
// four, so v cannot overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

int month_index(std::string_view s) {
    for (int i = 0; i < 12; ++i)
        if (s == month_names[i]) return i;
    return -1;
}

// "HH:MM:SS" at pos.
bool clock_at(std::string_view s, std::size_t pos, std::tm& tm) {
    if (pos + 8 > s.size() || s[pos + 2] != ':' || s[pos + 5] != ':') return false;
    // Second 60 passes, for a leap second.
    return digits(s, pos, 2, tm.tm_hour) && digits(s, pos + 3, 2, tm.tm_min) && digits(s, pos + 6, 2, tm.tm_sec) &&
           tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

// Seconds since 1970 for a UTC date. Computed here rather than by timegm, whose failure value -1
// is also the time of 1969-12-31 23:59:59. A day past its month's end runs on into the next, as
// timegm does.
std::optional<std::time_t> finish_date(const std::tm& tm) {
    if (tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
    // Days from the civil date (proleptic Gregorian), with the year starting in March.
    long long y = tm.tm_year + 1900LL;
    // Worked example, 1994-11-06 08:49:37: y 1994, era 4, yoe 394, doy 245 + 5 = 250, doe 144155,
    // days 9075, and with the 31777 seconds of the clock 784111777.
    const long long m = tm.tm_mon + 1;
    // January and February belong to the year before, which puts the leap day at the end of the
    // shifted year.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is moved down by 399 first: January of
    // year 0 has y -1 and must fall in era -1.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    // The 153/5 term gives the days before a month counted from March: 0, 31, 61, 92 and so on.
    const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + tm.tm_mday - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    const long long days = era * 146097 + doe - 719468;
    return static_cast<std::time_t>(days * 86400 + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec);
}

// A path component by component, resolved: none when nothing exists there.
std::optional<std::string> canonical(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

// One hook shared by the setter and the route. It is reached without a lock, so set it while no
// request runs.
std::function<void()>& open_hook() {
    static std::function<void()> hook;
    return hook;
}

HttpResponse status_only(int status) {
    HttpResponse r;
    r.status = status;
    return r;
}

}  // namespace

void set_file_open_hook_for_tests(std::function<void()> hook) { open_hook() = std::move(hook); }

// Looks only at the last path component, so the dot in "/a.b/clip" is no extension. "x.tar.gz"
// counts as gz, and ".mp4" has no extension.
std::string content_type_for(std::string_view path) {
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (name == ".." || dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // lower_bound gives the first row not below ext, so equality is still to be tested: "mp5"
    // lands on "mpeg". A new row must keep strcmp order or lookups miss.
    auto it = std::lower_bound(std::begin(mime_table), std::end(mime_table), ext,
                               [](const MimeRow& row, const std::string& e) { return std::strcmp(row.ext, e.c_str()) < 0; });
    if (it != std::end(mime_table) && ext == it->ext) return it->type;
    return "application/octet-stream";
}

// Picks the form by length and separators, then reads fields at fixed positions. Once a form fits,
// a bad field gives none without trying the others. The weekday must be a known name but is not
// compared with the date.
std::optional<std::time_t> parse_http_date(std::string_view s) {
    std::tm tm{};
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
        s.substr(25) == " GMT") {
        if (std::find(std::begin(day_names), std::end(day_names), s.substr(0, 3)) == std::end(day_names))
            return std::nullopt;
        tm.tm_mon = month_index(s.substr(8, 3));
        if (tm.tm_mon < 0 || !digits(s, 5, 2, tm.tm_mday) || !digits(s, 12, 4, tm.tm_year) || !clock_at(s, 17, tm))
            return std::nullopt;
        tm.tm_year -= 1900;
        return finish_date(tm);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (const auto comma = s.find(", "); comma != std::string_view::npos && comma >= 6) {
        if (std::find(std::begin(long_day_names), std::end(long_day_names), s.substr(0, comma)) ==
            std::end(long_day_names))
            return std::nullopt;
        std::string_view r = s.substr(comma + 2);
        if (r.size() != 22 || r[2] != '-' || r[6] != '-' || r[9] != ' ' || r.substr(18) != " GMT") return std::nullopt;
        tm.tm_mon = month_index(r.substr(3, 3));
        int yy = 0;
        if (tm.tm_mon < 0 || !digits(r, 0, 2, tm.tm_mday) || !digits(r, 7, 2, yy) || !clock_at(r, 10, tm))
            return std::nullopt;
        // Two-digit years: 94 stays 94, meaning 1994, while 24 becomes 124, meaning 2024.
        tm.tm_year = yy < 70 ? yy + 100 : yy;
        return finish_date(tm);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
        if (std::find(std::begin(day_names), std::end(day_names), s.substr(0, 3)) == std::end(day_names))
            return std::nullopt;
        tm.tm_mon = month_index(s.substr(4, 3));
        std::string day(s.substr(8, 2));
        // asctime pads a one-digit day with a space, which digits would reject.
        if (day[0] == ' ') day[0] = '0';
        if (tm.tm_mon < 0 || !digits(day, 0, 2, tm.tm_mday) || !clock_at(s, 11, tm) || !digits(s, 20, 4, tm.tm_year))
            return std::nullopt;
        tm.tm_year -= 1900;
        return finish_date(tm);
    }
    return std::nullopt;
}

// The IMF-fixdate form in UTC, which parse_http_date reads back: 784111777 gives "Sun, 06 Nov 1994
// 08:49:37 GMT", 29 characters.
std::string http_date(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[tm.tm_wday], tm.tm_mday,
                  month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// All or nothing: bad keeps its default Unsatisfiable and is returned for faulty syntax as well as
// for a range outside the file, so one bad part refuses the whole header.
RangeOutcome parse_range(std::string_view value, std::uint64_t size) {
    RangeOutcome bad;
    if (value.substr(0, 6) != "bytes=") return bad;
    std::vector<ByteRange> ranges;
    std::string_view rest = value.substr(6);
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    };
    auto number = [](std::string_view v, std::uint64_t& out) {
        // Nineteen digits always fit in 64 bits, so the sum below cannot overflow.
        if (v.empty() || v.size() > 19) return false;
        out = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    while (true) {
        const auto comma = rest.find(',');
        std::string_view part = trim(rest.substr(0, comma));
        const auto dash = part.find('-');
        if (dash == std::string_view::npos) return bad;
        std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
        ByteRange r;
        if (a.empty()) {  // -count: the last count bytes
            std::uint64_t count = 0;
            // A count beyond the file is refused, not cut down. In an empty file no count passes,
            // so size - 1 cannot wrap. For size 1000, "-200" gives 800 to 999.
            if (!number(b, count) || count == 0 || count > size) return bad;
            r.first = size - count;
            r.last = size - 1;
        } else {
            std::uint64_t first = 0;
            // Also refuses every start in an empty file, so size - 1 below cannot wrap. For size
            // 1000, "500-" gives 500 to 999.
            if (!number(a, first) || first >= size) return bad;
            std::uint64_t last = size - 1;
            if (!b.empty()) {
                if (!number(b, last) || first > last) return bad;
                // An end past the file is cut to its last byte: 900-5000 of 1000 bytes becomes 900
                // to 999.
                last = std::min(last, size - 1);
            }
            r.first = first;
            r.last = last;
        }
        ranges.push_back(r);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    // Sorted in a copy by first byte, so that checking neighbours finds any overlap: 0-99,50-149
    // is refused, while 0-99,100-199 counts as Several.
    std::vector<ByteRange> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(), [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].first <= sorted[i - 1].last) return bad;
    RangeOutcome out;
    out.kind = ranges.size() == 1 ? RangeOutcome::One : RangeOutcome::Several;
    out.range = ranges.front();
    return out;
}

HttpResponse serve_library_file(core::Library& library, std::string_view path, const HttpRequest& req) {
    // The page strips the leading "/" of an absolute path when it builds the URL.
    std::string requested = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    // realpath takes a C string and would stop at the NUL, resolving another path than the one
    // asked for.
    if (requested.find('\0') != std::string::npos) return status_only(404);
    // Links and ".." are resolved on both sides, so the comparison below is between real files.
    const auto wanted = canonical(requested);
    if (!wanted) return status_only(404);
    struct stat wanted_st {};
    if (::stat(wanted->c_str(), &wanted_st) != 0) return status_only(404);

    // Copy the clips' paths under the lock; resolving them touches the disk and happens outside it.
    std::vector<std::string> paths;
    {
        std::shared_lock lock(library.mutex);
        paths.reserve(library.state.media.size() * 3);
        for (const auto& m : library.state.media)
            for (const auto* p : {&m.local_path, &m.proxy_path, &m.thumbnail_path})
                if (*p) paths.push_back(**p);
    }
    bool allowed = false;
    for (const auto& p : paths) {
        // A clip whose file is gone does not resolve and is passed over.
        auto c = canonical(p);
        if (c && *c == *wanted) {
            allowed = true;
            break;
        }
    }
    if (!allowed) return status_only(404);

    if (open_hook()) open_hook()();
    const std::string type = content_type_for(*wanted);
    const bool head = req.method == "HEAD";
    int fd = -1;
    struct stat st {};
    // HEAD needs only size and time, so no descriptor is opened and fd stays -1, which
    // HttpResponse leaves alone.
    if (head) {
        if (::stat(wanted->c_str(), &st) != 0) {
            if (errno == ENOENT || errno == EACCES || errno == ENOTDIR) return status_only(404);
            platform::log::error(std::string("Failed to read file: ") + std::strerror(errno));
            return status_only(500);
        }
    } else {
        // The path is resolved already, so a link as its last component was put there since;
        // O_NOFOLLOW turns that into ELOOP. O_NONBLOCK keeps a FIFO from stalling the thread until
        // a writer comes.
        fd = ::open(wanted->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT || errno == EACCES || errno == ELOOP || errno == ENOTDIR) return status_only(404);
            platform::log::error(std::string("Failed to read file: ") + std::strerror(errno));
            return status_only(500);
        }
        if (::fstat(fd, &st) != 0) {
            // close may overwrite errno, so it is saved first.
            const int e = errno;
            ::close(fd);
            platform::log::error(std::string("Failed to read file: ") + std::strerror(e));
            return status_only(500);
        }
    }
    // What was opened must be the file that matched: a swap between the check and the open, or
    // something that is not a plain file, serves nothing.
    if (st.st_dev != wanted_st.st_dev || st.st_ino != wanted_st.st_ino || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return status_only(404);
    }

    HttpResponse res;
    res.head = head;
    // From here res owns fd, and its destructor closes it on each return that does not hand res
    // out. Offset 0 and the full length serve the 200 case.
    res.file = FileBody{fd, 0, static_cast<std::uint64_t>(st.st_size)};
    // HTTP dates carry whole seconds, so nanoseconds are left out and a client's echoed date
    // compares equal.
    const std::time_t mtime = st.st_mtim.tv_sec;

    if (auto v = req.header("If-Unmodified-Since")) {
        if (auto t = parse_http_date(*v); t && mtime > *t) {
            HttpResponse r = status_only(412);
            return r;  // res closes the file
        }
    }
    if (auto v = req.header("If-Modified-Since")) {
        // Equal counts as unmodified, since clients send back the last-modified value they got. A
        // date that does not parse is ignored.
        if (auto t = parse_http_date(*v); t && mtime <= *t) return status_only(304);
    }

    res.add_header("content-type", type);
    res.add_header("accept-ranges", "bytes");
    res.add_header("last-modified", http_date(mtime));
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

    std::optional<std::string_view> range = req.header("Range");
    if (range && std::any_of(range->begin(), range->end(), [](char c) {
            const unsigned char u = static_cast<unsigned char>(c);
            return (u < 0x20 && u != '\t') || u >= 0x7f;
        }))
        range.reset();  // not visible text: as if absent
    if (!range) {
        res.status = 200;
        return res;
    }
    const RangeOutcome r = parse_range(*range, size);
    if (r.kind == RangeOutcome::One) {
        res.status = 206;
        // Both ends are inclusive: 0-499 of 1000 bytes gives "bytes 0-499/1000" and a length of
        // 500.
        res.add_header("content-range", "bytes " + std::to_string(r.range.first) + "-" +
                                            std::to_string(r.range.last) + "/" + std::to_string(size));
        res.file->offset = r.range.first;
        res.file->length = r.range.last - r.range.first + 1;
        return res;
    }
    // A fresh response without a file: it takes the headers over, and res closes the descriptor on
    // return.
    HttpResponse refused;
    refused.status = 416;
    refused.head = head;
    refused.headers = std::move(res.headers);
    refused.add_header("content-range", "bytes */" + std::to_string(size));
    if (r.kind == RangeOutcome::Several) refused.body = "Cannot serve multipart range requests";
    return refused;
}

}  // namespace ruze::remote
