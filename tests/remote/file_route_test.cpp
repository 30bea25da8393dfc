// The file route over real HTTP: only files that clips refer to, their types, ranges and
// conditional requests, and a file swapped between the check and the open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "remote/file_route.h"
#include "remote_test_util.h"

namespace ruze::test {
namespace {

namespace fs = std::filesystem;

// Serves a small library of real files through the fixture's API server and checks what the file
// route lets out. SetUp creates the files and then registers two clips that point at some of them,
// so the same folder holds files that must be served and one that must not. Most tests go over
// HTTP with get(); the swap test calls the route function itself, so that a hook can change the
// file in the middle of a request. Clip state lives in the server fixture and a test may change it
// between requests.
class FileRoute : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ + "/my clips");
        write(dir_ + "/my clips/intro.mp4", std::string(1000, 'x'));
        // The alphabet repeats every 26 bytes, so a slice that starts a few bytes off shows up as
        // different text: bytes 10 to 19 are "klmnopqrst".
        for (int i = 0; i < 1000; ++i) bytes_.push_back(static_cast<char>('a' + i % 26));
        write(dir_ + "/my clips/intro.mp4", bytes_);
        write(dir_ + "/thumb.JPG", "jpegdata");
        write(dir_ + "/proxy.m4a", "m4a");
        write(dir_ + "/noext", "plain");
        write(dir_ + "/secret.json", "{}");  // exists, but no clip names it
        // Between them the two clips use the local, proxy and thumbnail paths, so each of the
        // three fields is seen to make a file reachable.
        model::MediaItem m;
        m.id = "c1";
        m.name = "Intro";
        m.local_path = dir_ + "/gone.mp4";  // deleted: skipped, the others still count
        m.proxy_path = dir_ + "/my clips/intro.mp4";
        m.thumbnail_path = dir_ + "/thumb.JPG";
        model::MediaItem a;
        a.id = "c2";
        a.proxy_path = dir_ + "/proxy.m4a";
        a.local_path = dir_ + "/noext";
        f.state().media = {m, a};
    }
    static void write(const std::string& path, const std::string& data) {
        std::ofstream(path, std::ios::binary) << data;
    }
    // The page's URL for a stored path: each segment percent-encoded, the leading "/" dropped.
    std::string url(const std::string& path) const {
        std::string out = "/files";
        // Only spaces are escaped, which is enough for "my clips"; a test path with other reserved
        // characters would need more cases here.
        for (char c : path) {
            if (c == ' ')
                out += "%20";
            else
                out += c;
        }
        return out;
    }
    TempDir tmp;
    // Bound to tmp's own string, so tmp has to be declared before it.
    const std::string& dir_ = tmp.path();
    ApiFixture f;
    std::string bytes_;
};

TEST_F(FileRoute, OnlyReferencedFilesWithTheirTypes) {
    struct Case {
        std::string path;
        int status;
        std::string type;
    } cases[] = {
        {dir_ + "/my clips/intro.mp4", 200, "video/mp4"},
        {dir_ + "/thumb.JPG", 200, "image/jpeg"},
        {dir_ + "/proxy.m4a", 200, "audio/m4a"},
        {dir_ + "/noext", 200, "application/octet-stream"},
        {dir_ + "/./my clips/../thumb.JPG", 200, "image/jpeg"},
        {dir_ + "/secret.json", 404, ""},
        {dir_ + "/gone.mp4", 404, ""},
        {"/etc/passwd", 404, ""},
    };
    for (const auto& c : cases) {
        // The query is added to every request to show that it plays no part in finding the file.
        Reply r = get(f.port(), url(c.path) + "?v=3");
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(r.header("content-type"), c.type) << c.path;
            EXPECT_EQ(r.header("accept-ranges"), "bytes");
            EXPECT_FALSE(r.header("last-modified").empty());
        } else {
            // A refusal carries neither a body nor a type, whether the file is missing or merely
            // not referred to.
            EXPECT_TRUE(r.body.empty());
            EXPECT_FALSE(r.has("content-type"));
        }
    }
    EXPECT_EQ(get(f.port(), url(dir_ + "/my clips/intro.mp4")).body, bytes_);

    // Through a link: allowed, typed by the resolved name.
    fs::create_symlink(dir_ + "/thumb.JPG", dir_ + "/link.bin");
    // No clip names link.bin, but it resolves to the thumbnail, which one does; the .bin ending
    // must not decide the type.
    EXPECT_EQ(get(f.port(), url(dir_ + "/link.bin")).header("content-type"), "image/jpeg");

    // Bytes that are not UTF-8 once decoded never reach the route.
    EXPECT_EQ(get(f.port(), "/files/tmp/%C3%28").status, 400);
    // With no clips left, the thumbnail served a moment ago must be refused, so permission follows
    // the current state.
    f.state().media.clear();
    EXPECT_EQ(get(f.port(), url(dir_ + "/thumb.JPG")).status, 404);
}

TEST_F(FileRoute, RangesOnAThousandBytes) {
    const std::string u = url(dir_ + "/my clips/intro.mp4");
    // Both ends of a range are inclusive, so 10-19 is ten bytes. An end past the file is cut to
    // 999, while a start at 1000 or a suffix longer than the file is refused. Of the two
    // multi-range cases, only the one with separate ranges gets a message as its body.
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::string body;
    } cases[] = {
        {"bytes=0-", 206, "bytes 0-999/1000", bytes_},
        {"bytes=900-5000", 206, "bytes 900-999/1000", bytes_.substr(900)},
        {"bytes=10-19", 206, "bytes 10-19/1000", bytes_.substr(10, 10)},
        {"bytes=-100", 206, "bytes 900-999/1000", bytes_.substr(900)},
        {"bytes=1000-", 416, "bytes */1000", ""},
        {"bytes=0-9,20-29", 416, "bytes */1000", "Cannot serve multipart range requests"},
        {"bytes=0-9,5-14", 416, "bytes */1000", ""},
        {"bytes=-0", 416, "bytes */1000", ""},
        {"bytes=-2000", 416, "bytes */1000", ""},
        {"bytes=9-3", 416, "bytes */1000", ""},
        {"lines=0-9", 416, "bytes */1000", ""},
        {"bytes=x-9", 416, "bytes */1000", ""},
    };
    for (const auto& c : cases) {
        Reply r = get(f.port(), u, "Range: " + c.range + "\r\n");
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
        // The file's type is expected on the 416 answers too, unlike on a 404.
        EXPECT_EQ(r.header("content-type"), "video/mp4") << c.range;
    }
    // A value that is not visible text counts as absent.
    Reply r = get(f.port(), u, "Range: bytes=0-9\xE9\r\n");
    // The whole file is sent, as if no Range header had come.
    EXPECT_EQ(r.status, 200);
}

TEST_F(FileRoute, ConditionalRequestsAndHead) {
    const std::string u = url(dir_ + "/my clips/intro.mp4");
    Reply first = get(f.port(), u);
    const std::string last_modified = first.header("last-modified");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/my clips/intro.mp4").c_str(), &st), 0);
    // An HTTP date holds whole seconds, so only the seconds of the file's time are compared.
    ASSERT_EQ(remote::parse_http_date(last_modified), std::optional<std::time_t>(st.st_mtim.tv_sec));
    EXPECT_EQ(remote::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::time_t>(784111777));
    // One second before 1970 is -1, a valid result here; failure is the empty optional, not a
    // special number.
    EXPECT_EQ(remote::parse_http_date("Wed, 31 Dec 1969 23:59:59 GMT"), std::optional<std::time_t>(-1));
    EXPECT_EQ(remote::parse_http_date("Mon, 01 Jan 1900 00:00:00 GMT"), std::optional<std::time_t>(-2208988800));

    // The file was written moments ago, so it is newer than the 1994 dates, which appear in the
    // three HTTP date forms. A date equal to the file's own counts as unmodified: 304 for the
    // first header, 200 for the second. An unreadable date is ignored.
    struct Case {
        std::string header;
        int status;
    } cases[] = {
        {"If-Modified-Since: " + last_modified, 304},
        {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", 200},
        {"If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT", 200},
        {"If-Modified-Since: not a date", 200},
        {"If-Unmodified-Since: Sun Nov  6 08:49:37 1994", 412},
        {"If-Unmodified-Since: Wed, 31 Dec 1969 23:59:59 GMT", 412},  // a real date, whatever timegm says
        {"If-Unmodified-Since: " + last_modified, 200},
    };
    for (const auto& c : cases) {
        Reply r = get(f.port(), u, c.header + "\r\n");
        EXPECT_EQ(r.status, c.status) << c.header;
        if (c.status != 200) {
            EXPECT_TRUE(r.body.empty());
            EXPECT_FALSE(r.has("content-type"));
        }
    }

    // HEAD must report the length and range that GET would, here ten bytes out of 1000.
    Reply head = get(f.port(), u, "Range: bytes=10-19\r\n", "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_EQ(head.header("content-range"), "bytes 10-19/1000");
    Reply whole = get(f.port(), u, "", "HEAD");
    EXPECT_EQ(whole.header("content-length"), "1000");
}

TEST_F(FileRoute, ASwapBetweenTheCheckAndTheOpenServesNothing) {
    const std::string p = dir_ + "/thumb.JPG";
    remote::HttpRequest req;
    req.method = "GET";
    req.target = "/files" + p;
    struct Case {
        const char* what;
        std::function<void()> swap;
    } cases[] = {
        {"replaced by another file", [&] {
             // Renaming over the path leaves the name unchanged but puts a different file behind
             // it.
             write(dir_ + "/other", "not the thumbnail");
             fs::rename(dir_ + "/other", p);
         }},
        {"replaced by a link", [&] {
             fs::remove(p);
             // The link's target exists but no clip refers to it, so following the link would
             // expose it.
             fs::create_symlink(dir_ + "/secret.json", p);
         }},
        {"removed", [&] { fs::remove(p); }},
    };
    for (const auto& c : cases) {
        // Each round starts from a fresh file, because the one before removed it.
        write(p, "jpegdata");
        // The same request succeeds without the hook, so the 404 that follows can only come from
        // the swap.
        EXPECT_EQ(remote::serve_library_file(*f.api.state, p.substr(1), req).status, 200) << c.what;
        remote::set_file_open_hook_for_tests(c.swap);
        EXPECT_EQ(remote::serve_library_file(*f.api.state, p.substr(1), req).status, 404) << c.what;
        // Cleared so that the next round's first request runs undisturbed.
        remote::set_file_open_hook_for_tests(nullptr);
        // Removes a link itself, not its target; left in place, the next write would go through it
        // into secret.json. Removing a missing path does no harm.
        fs::remove(p);
    }
}

}  // namespace
}  // namespace ruze::test
