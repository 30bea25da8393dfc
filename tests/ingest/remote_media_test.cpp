// Remote clips end to end: the real yt-dlp against a small HTTP server on 127.0.0.1, the
// downloader's pure parts, and the preflight check with tools missing and present.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands/scene_membership.h"
#include "ingest/download.h"
#include "ingest/folders.h"
#include "ingest/job_lock.h"
#include "ingest/job_registry.h"
#include "ingest/preflight.h"
#include "core/process.h"
#include "ingest/remote_media.h"
#include "ingest/tool_limits.h"
#include "core/tools.h"
#include "model/state_store.h"
#include "job_fixture.h"
#include "test_util.h"

namespace ruze::ingest {
namespace {
using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves files from a map of paths; everything else is a 404. Bodies go out in small slices with
// pauses, so yt-dlp prints many progress lines.
class LoopbackServer {
public:
    // The constructor returns with the port already listening, so url() can be used at once. The
    // accept thread starts last because it reads fd_, and files_ must be in place before a request
    // arrives.
    explicit LoopbackServer(std::vector<std::pair<std::string, std::string>> files) : files_(std::move(files)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so test runs side by side do not collide.
        // getsockname below reads the chosen number back for url().
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    // The order matters: raise the flag, wake the blocked accept with shutdown, join the accept
    // thread, then join the handlers. Once the accept thread is gone nothing appends to handlers_,
    // so the loop reaches every handler. fd_ is closed last, when no thread uses it any more.
    ~LoopbackServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        accept_thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : handlers_) t.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    // One thread per connection, so two downloads can be served at the same time. A failed accept
    // ends the loop only when the destructor has set stopping_; otherwise it is tried again.
    void accept_loop() {
        while (!stopping_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stopping_) return;
                continue;
            }
            // Guards handlers_ against the destructor. The handler threads do not take this lock,
            // so the destructor can hold it while it joins them.
            std::lock_guard lock(mutex_);
            handlers_.emplace_back([this, c] { handle(c); });
        }
    }
    // send may take fewer bytes than offered, so the loop moves on by what was taken. MSG_NOSIGNAL
    // turns a client that hung up into a false result instead of a SIGPIPE that would end the test
    // process.
    static bool send_all(int c, const char* p, std::size_t n) {
        while (n) {
            ssize_t k = ::send(c, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    // Answers one request and closes the connection, as its "Connection: close" header says. The
    // response is framed by Content-Length, which is sent for HEAD as well.
    void handle(int c) {
        std::string req;
        char buf[4096];
        // The headers may arrive in several reads, so it collects until the blank line that ends
        // them. A client that closes early leaves a partial or empty request, which is still
        // parsed below.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t k = ::recv(c, buf, sizeof buf, 0);
            if (k <= 0) break;
            req.append(buf, static_cast<std::size_t>(k));
        }
        // For "GET /clip.mp4 HTTP/1.1" sp1 is 3 and sp2 is 13, so the path is the 9 characters
        // from index 4. With no space at all the path is empty and, unless a file is listed under
        // "", the answer is a 404.
        auto sp1 = req.find(' ');
        auto sp2 = req.find(' ', sp1 + 1);
        std::string method = req.substr(0, sp1);
        std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string* body = nullptr;
        for (auto& [p, b] : files_)
            if (p == path) body = &b;
        if (!body) {
            std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
            send_all(c, r.data(), r.size());
        } else {
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                               std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n";
            bool ok = send_all(c, head.data(), head.size());
            // The + 1 keeps the step above zero and the count at 40 slices or fewer. A body of
            // 100000 bytes goes out in slices of 2501, which is 40 sends and at least 600 ms of
            // pauses.
            const std::size_t slice = body->size() / 40 + 1;
            // HEAD gets the headers alone. The loop also stops when the client is gone or the
            // server is being destroyed, so the destructor need not wait for a whole slow body.
            for (std::size_t off = 0; ok && method != "HEAD" && off < body->size() && !stopping_; off += slice) {
                ok = send_all(c, body->data() + off, std::min(slice, body->size() - off));
                std::this_thread::sleep_for(15ms);
            }
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }

    // Set by the constructor and not changed after that, which is why the handlers read it without
    // a lock and may keep pointers into it.
    std::vector<std::pair<std::string, std::string>> files_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destroying thread writes it while the accept and handler threads read it.
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::mutex mutex_;
    std::vector<std::thread> handlers_;
};

// A port nothing listens on.
std::uint16_t closed_port() {
    // The socket is bound, to have the kernel name a free port, but does not listen and is closed
    // again. A connection to that port is then refused at once instead of timing out.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Encodes two seconds of test picture with a 440 Hz tone and returns the file's bytes, ready to be
// a LoopbackServer body. The frame rate is the one thing callers vary: in these tests the 30 fps
// clip is used as it is, while the 25 fps one gets a proxy.
std::string make_clip(const fs::path& dir, const std::string& name, int fps) {
    std::string out = (dir / name).string();
    core::ToolCommand cmd;
    cmd.program = "ffmpeg";
    cmd.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "testsrc=size=160x120:rate=" + std::to_string(fps) + ":duration=2", "-f", "lavfi", "-i",
                "sine=frequency=440:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                "-shortest", out};
    EXPECT_TRUE(core::run_tool(cmd).succeeded());
    return read_file(out);
}

// Records each event and, for "media-updated", the clip's progress at that moment.
class DownloadRecordingHost : public core::Host {
public:
    // Called from whichever thread sends the event. It reads the library under the library's lock,
    // lets that go, and only then takes its own lock, so the two are not held together here.
    void emit(std::string_view event, std::string payload) override {
        std::optional<float> progress;
        if (event == "media-updated" && library) {
            std::lock_guard lock(library->mutex);
            // The payload is the clip id as a JSON string, hence the added quotes. Progress stays
            // empty both for a clip without a bar and for an id that is not in the library.
            for (auto& m : library->state.media)
                if (payload == "\"" + m.id + "\"") progress = m.download_progress;
        }
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), std::move(payload));
        if (event == "media-updated") progress_seen.push_back(progress);
    }
    // Runs the work at once on the calling thread; there is no main loop in these tests.
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::uintptr_t native_window_handle() const override { return 0; }
    int window_count() const override { return 0; }
    void exit(int) override {}
    // Returns copies in the order they were sent, so a test can look at them while other threads
    // still emit.
    std::vector<std::string> notices() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& [e, p] : events)
            if (e == "dorv-notify") out.push_back(p);
        return out;
    }
    // Null until the fixture sets it; until then emit records events without looking up progress.
    std::shared_ptr<core::Library> library;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    // One entry for each "media-updated" event, in order; an empty entry means the clip had no bar
    // at that moment.
    std::vector<std::optional<float>> progress_seen;
};


// dir must stay the first member: members are initialised in the order they are declared, and both
// clips are written into it.
struct Clips {
    fs::path dir = make_temp_dir("remote-src");
    std::string clip30 = make_clip(dir, "clip.mp4", 30);
    std::string clip25 = make_clip(dir, "pal.mp4", 25);
    ~Clips() { fs::remove_all(dir); }
};

// Encoded on first use and then shared by the tests in this process, since running ffmpeg for each
// test would be slow. The folder is removed when the process exits.
const Clips& clips() {
    static Clips c;
    return c;
}

// Gives each test its own temporary folder, app state and recording host. Jobs run on other
// threads, so tests wait with wait_for_no_jobs before they look at the results.
class Remote : public ::testing::Test {
protected:
    // The data home is pointed into the temporary folder before the app is set up, so that nothing
    // looked up through it lands in the user's own folder.
    void SetUp() override {
        work = make_temp_dir("remote");
        ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
        init_job_app(app, env, host, work);
        // A "%" in the folder must reach the disk as it is.
        app.live_settings->value.download_path = (work / "down 100%").string();
        host.library = app.library;
    }
    void TearDown() override {
        // Jobs must be gone before the folder is removed and the members are destroyed; a job
        // still running would write into a deleted folder and use a dead app.
        abort_all_jobs();
        wait_for_no_jobs();  // and the progress tasks still holding the library
        fs::remove_all(work);
    }
    // Returns a copy taken under the lock, so a test can check its fields while jobs go on
    // changing the library. The id must be in the library, as the lookup result is dereferenced
    // without a check.
    model::MediaItem clip(const std::string& id) {
        std::lock_guard lock(app.library->mutex);
        return *model::find_media(app.library->state, id);
    }
    fs::path work;
    core::AppState app;
    DownloadRecordingHost host;
    JobEnv env;
};

// The whole link text counts, not just the host. A YouTube name in the query wins over a Vimeo
// host, "ref=vimeo.com" is enough for Vimeo, and the match is case-sensitive, so an upper-case
// host is a plain remote video.
TEST(RemoteKind, FromTheLinkText) {
    struct Case {
        const char* url;
        model::MediaKind kind;
    } cases[] = {
        {"https://www.youtube.com/watch?v=abc", model::MediaKind::YouTube},
        {"https://m.youtube.com/watch?v=abc", model::MediaKind::YouTube},
        {"https://youtu.be/abc", model::MediaKind::YouTube},
        {"https://vimeo.com/123", model::MediaKind::Vimeo},
        {"https://player.vimeo.com/video/123?from=youtu.be", model::MediaKind::YouTube},
        {"https://example.com/watch?ref=vimeo.com", model::MediaKind::Vimeo},
        {"https://WWW.YOUTUBE.COM/watch", model::MediaKind::RemoteVideo},
        {"http://127.0.0.1:8000/clip.mp4", model::MediaKind::RemoteVideo},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_kind_for_url(c.url), c.kind) << c.url;
}

TEST(Downloader, FormatSelectorTemplateAndLinks) {
    // Height 0 means no cap. With a cap the choices go from strict to loose, mp4 with m4a first,
    // and end in a plain "best", so a source with no rendition that small still downloads.
    EXPECT_EQ(format_selector(0), "bestvideo+bestaudio/best");
    EXPECT_EQ(format_selector(720),
              "bestvideo[height<=720][ext=mp4]+bestaudio[ext=m4a]/bestvideo[height<=720]+bestaudio/"
              "best[height<=720]/best");
    // yt-dlp fills in %(id)s and %(ext)s itself. The clip id in between keeps apart two clips for
    // which the site gives the same id.
    EXPECT_EQ(output_template("/srv/dl", "c1"), "/srv/dl/%(id)s.c1.%(ext)s");
    // A "%" in the folder is doubled, because yt-dlp would otherwise read "%(x)s" there as a field
    // to fill in.
    EXPECT_EQ(output_template("/srv/100%(x)s", "c1"), "/srv/100%%(x)s/%(id)s.c1.%(ext)s");
    EXPECT_EQ(output_template("", "c1"), "/%(id)s.c1.%(ext)s");
    // Characters of the clip id that could leave the folder or form a field become underscores. In
    // "../%(x)s" the first five turn into "_____", then x stays, ")" becomes "_" and s stays.
    EXPECT_EQ(output_template("/srv/dl", "../%(x)s"), "/srv/dl/%(id)s._____x_s.%(ext)s");
    EXPECT_TRUE(is_downloadable_url("https://youtu.be/x"));
    // The scheme is matched without regard to case. The refused list below holds texts the tool
    // would take as options, local paths, other schemes and a link with no host.
    EXPECT_TRUE(is_downloadable_url("HTTP://127.0.0.1/a.mp4"));
    for (const char* bad : {"--exec=touch /tmp/x", "-o", "/home/op/clip.mp4", "file:///etc/passwd", "ftp://h/a",
                            "http://", ""})
        EXPECT_FALSE(is_downloadable_url(bad)) << bad;
}

// Only lines starting with "[download]" count, and only the text before the first "%" is read:
// "n/a% then 5%" gives nothing although a number follows. Exponents are accepted, so 7e1 is 70,
// but inf and hex are not. White space includes the no-break space; its literal is split because
// "\xA03" would be read as one longer hex escape.
TEST(Downloader, ProgressLines) {
    struct Case {
        const char* line;
        std::optional<float> pct;
    } cases[] = {
        {"[download]  42.5% of ~ 10.00MiB at 2.00MiB/s ETA 00:03", 42.5f},
        {"[download] 100% of 31.02KiB in 00:00:00 at 1.2MiB/s", 100.0f},
        {"[download] Destination: a.mp4", std::nullopt},
        {"[download] 12.3%% done", 12.3f},
        {"[download] n/a% then 5%", std::nullopt},
        {"[download]\t7e1%", 70.0f},
        {"[download]\xC2\xA0" "3.5%", 3.5f},
        {"[download] inf%", std::nullopt},
        {"[download] 0x10%", std::nullopt},
        {"[info] 50% of something", std::nullopt},
        {"frame 50%", std::nullopt},
        {"[download] %", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_progress_line(c.line), c.pct) << c.line;
}

TEST(Downloader, ProgressIsHandedOnWhenItRoseByFiveSinceTheLastHandedOn) {
    std::atomic<std::uint32_t> counter{0};
    std::vector<float> got;
    ProgressReader r(counter, [&](float f) { got.push_back(f); });
    // Slow rises add up; a line that is not UTF-8 is read lossily and does not end the reading;
    // a lower reading (a second file) is the new base; lines may arrive split across reads.
    std::string out = "[download]   3.0%\n[download]   4.0%\r\n[download]   6.0%\n\xff\xfe junk\n"
                      "[download]   9.0%\n[download] \xff 20.0%\n[download]   2.0%\n[download]   6.0%\n"
                      "[download]   7.5%\n[download]  9";
    // The split falls just after the last "[download]", so the reader has to keep the unfinished
    // line between the two calls.
    r.feed(out.data(), out.size() - 3);
    r.feed(out.data() + out.size() - 3, 3);
    // The last line has no newline, so only finish can close it. It has no "%" either and must add
    // nothing.
    r.finish();
    EXPECT_EQ(got, (std::vector<float>{0.06f, 0.20f, 0.075f}));
    // Eight lines carry a percentage. The 2.0 is the only one lower than the one before it, which
    // leaves seven.
    EXPECT_EQ(counter.load(), 7u);
}

// The repeated titles inside "formats" are skipped, while a repeated title at the top level is an
// error. A null duration counts as none, but a null title is refused. The array form is read by
// position, title then duration, and text after the first value is refused.
TEST(Downloader, VideoInfoJson) {
    auto ok = parse_video_info(R"({"id":"x","title":"A clip","duration":12.5,"formats":[{"title":1,"title":2}]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.value().title, "A clip");
    EXPECT_EQ(ok.value().duration, 12.5);
    auto nodur = parse_video_info(R"({"title":"t","duration":null})");
    ASSERT_TRUE(nodur);
    EXPECT_FALSE(nodur.value().duration);
    auto arr = parse_video_info(R"(["t", 3])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr.value().duration, 3.0);
    EXPECT_EQ(parse_video_info(R"({"duration":1})").error().message, "missing field `title`");
    EXPECT_EQ(parse_video_info(R"({"title":"a","title":"b"})").error().message, "duplicate field `title`");
    EXPECT_FALSE(parse_video_info(R"({"title":null})"));
    EXPECT_FALSE(parse_video_info(R"({"title":"a"} {})"));
}

// Follows one link from the call to the finished file. The 30 fps clip is used, so no proxy is
// expected at the end.
TEST_F(Remote, AddedLinkDownloadsWithRisingProgressAndTitle) {
    LoopbackServer server({{"/clip.mp4", clips().clip30}});
    std::string url = server.url("/clip.mp4");
    auto added = add_remote_media(app, env, url);
    ASSERT_TRUE(added) << added.error().full();
    const model::MediaItem& item = added.value();
    // What the caller gets back straight away: the link stands in for the name until the title is
    // known, and the bar starts at 0.
    EXPECT_EQ(item.name, url);
    EXPECT_EQ(item.kind, model::MediaKind::RemoteVideo);
    EXPECT_EQ(item.download_progress, 0.0f);
    EXPECT_TRUE(item.available);
    EXPECT_EQ(app.library->state.scenes[0].media_ids, std::vector<std::string>{item.id});
    ASSERT_TRUE(wait_for_no_jobs());

    model::MediaItem m = clip(item.id);
    ASSERT_TRUE(m.local_path);
    // For a direct link the site id and the title are both the file name without its extension,
    // here "clip". The folder ends in "100%", so this also shows that the doubled "%" comes out
    // single on disk.
    EXPECT_EQ(*m.local_path, app.live_settings->value.download_path + "/clip." + item.id + ".mp4");
    EXPECT_TRUE(fs::exists(*m.local_path));
    EXPECT_EQ(m.name, "clip");
    EXPECT_FALSE(m.download_progress);
    ASSERT_TRUE(m.thumbnail_path);
    EXPECT_TRUE(fs::exists(*m.thumbnail_path));
    EXPECT_EQ(m.width, 160u);
    EXPECT_EQ(m.fps_num, 30);
    EXPECT_FALSE(m.proxying);
    EXPECT_FALSE(m.proxy_path);
    EXPECT_TRUE(host.notices().empty());
    // The lock file must not outlive the job.
    EXPECT_FALSE(fs::exists(job_lock_path(item.id, JobLockKind::Download)));

    // Each event reads the bar as it is then, so two events may show one fraction; the bar rises
    // and never goes back, whatever order the updates ran in.
    std::vector<float> fractions;
    // Drops the starting 0 and repeats: readings of 0, 0.1, 0.1, 0.3 and none would leave 0.1 and
    // 0.3. What is left must rise strictly.
    for (auto& p : host.progress_seen)
        if (p && *p > 0.0f && (fractions.empty() || *p != fractions.back())) fractions.push_back(*p);
    ASSERT_GE(fractions.size(), 2u);
    for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GT(fractions[i], fractions[i - 1]);
    ASSERT_FALSE(host.progress_seen.empty());
    EXPECT_FALSE(host.progress_seen.back());  // no bar left on the card

    // The same link again: the same clip, no second download.
    auto again = add_remote_media(app, env, url);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value().id, item.id);
    // Checked with no wait before it: a second download would show up here as a running job.
    EXPECT_EQ(running_job_count(), 0u);
    EXPECT_EQ(app.library->state.media.size(), 1u);
}

// A folder setting that is empty (which would put files at "/") or cannot be written gives way to
// the default folder, with one notice per setting; the job still ends with every file made. The
// tests run as root, which no permission bits stop: a path below a plain file is what no one can
// write to here.
TEST_F(Remote, UnusableFoldersFallBackToTheDefaultFolders) {
    LoopbackServer server({{"/pal.mp4", clips().clip25}});
    write_file(work / "plain file", "");
    // The file "plain file" cannot also be a directory, so any folder below it fails to be
    // created, even for root.
    const fs::path under_file = work / "plain file";
    // No folder set is the default and only informs; a set folder that fails is a fault.
    struct Case {
        const char* name;
        std::string downloads, proxies, thumbnails;
        const char* severity;
    } cases[] = {
        {"empty", "", "", "", "info"},
        {"unwritable", (under_file / "down").string(), (under_file / "proxy").string(),
         (under_file / "thumbs").string(), "warning"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Notices are counted for each row, so those of the row before must go.
        host.events.clear();
        {
            model::Settings& s = app.live_settings->value;
            s.download_path = c.downloads;
            s.proxy_media_path = c.proxies;
            s.thumbnail_cache_path = c.thumbnails;
        }
        // The 25 fps clip needs a proxy, so one link makes use of all three folders.
        auto added = add_remote_media(app, env, server.url("/pal.mp4"));
        ASSERT_TRUE(added);
        ASSERT_TRUE(wait_for_no_jobs());  // a download and a real encode
        const std::string id = added.value().id;
        model::MediaItem m = clip(id);
        ASSERT_TRUE(m.local_path && m.thumbnail_path && m.proxy_path);
        EXPECT_EQ(fs::path(*m.local_path).parent_path(), default_media_folder(MediaFolder::Downloads));
        EXPECT_EQ(fs::path(*m.proxy_path).parent_path(), default_media_folder(MediaFolder::Proxies));
        EXPECT_EQ(fs::path(*m.thumbnail_path).parent_path(), default_media_folder(MediaFolder::Thumbnails));
        for (const fs::path p : {*m.local_path, *m.proxy_path, *m.thumbnail_path}) {
            EXPECT_TRUE(fs::exists(p)) << p;
            // An empty folder joined with "/name" would put the file at the root.
            EXPECT_FALSE(fs::exists(fs::path("/") / p.filename())) << p;
        }
        auto notices = host.notices();
        ASSERT_EQ(notices.size(), 3u);
        for (const char* kind : {"Download", "Proxy", "Thumbnail"}) {
            int n = 0;
            // Each match adds 1. A notice must begin with the right severity and folder kind and
            // must also name the folder used instead.
            for (const auto& text : notices)
                n += text.find(R"({"source":"Settings","severity":")" + std::string(c.severity) + R"(","message":")" +
                               std::string(kind) + " folder") == 0 &&
                     text.find("; using ") != std::string::npos;
            EXPECT_EQ(n, 1) << kind;
        }
        std::lock_guard lock(app.library->mutex);
        // Both rows add the same link. Were the clip still in the library, the second row would
        // get it back and download nothing.
        app.library->state.media.clear();
    }
}

// Downloads as operators met them failing: each row's fixture ends with every clip downloaded.
TEST_F(Remote, DownloadFaults) {
    LoopbackServer server({{"/a/clip.mp4", clips().clip30}, {"/b/clip.mp4", clips().clip25}});
    // Puts a half-downloaded stale clip into the library but into no scene, and returns its id. No
    // job is started, so any download seen later comes from the step under test.
    auto stale_clip = [&](const std::string& url) {
        model::MediaItem it = model::new_media_item(url, model::MediaKind::RemoteVideo, url);
        it.download_progress = 0.4f;  // its download was stopped when it left its last scene
        it.stale = true;
        std::lock_guard lock(app.library->mutex);
        app.library->state.media.push_back(it);
        return it.id;
    };
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> run;  // the clips that must end up downloaded
    } cases[] = {
        {"two clips whose links give the same site id, at once",
         [&] {
             // Both links end in clip.mp4, so yt-dlp gives both the id "clip". The second is added
             // without waiting for the first, so the two jobs can overlap.
             auto a = add_remote_media(app, env, server.url("/a/clip.mp4"));
             auto b = add_remote_media(app, env, server.url("/b/clip.mp4"));
             return std::vector<std::string>{a.value().id, b.value().id};
         }},
        {"a stale clip added again",
         [&] {
             const std::string id = stale_clip(server.url("/a/clip.mp4"));
             auto again = add_remote_media(app, env, server.url("/a/clip.mp4"));
             // The old entry is taken up again under its own id and is no longer stale; no second
             // entry is made for the link.
             EXPECT_EQ(again.value().id, id);
             EXPECT_FALSE(again.value().stale);
             return std::vector<std::string>{id};
         }},
        {"a stale clip put back into a scene",
         [&] {
             const std::string id = stale_clip(server.url("/b/clip.mp4"));
             std::string scene = app.library->state.scenes[0].id;
             // This way in does not pass through add_remote_media, so the command itself has to
             // start the missing download.
             EXPECT_EQ(commands::add_media_to_scene(app, env, scene, id).text, "null");
             return std::vector<std::string>{id};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with an empty library and scene, as the rows share links and an earlier
        // clip would otherwise be found again.
        app.library->state.media.clear();
        app.library->state.scenes[0].media_ids.clear();
        const std::vector<std::string> ids = c.run();
        ASSERT_TRUE(wait_for_no_jobs());
        std::set<std::string> files;
        for (const auto& id : ids) {
            model::MediaItem m = clip(id);
            EXPECT_FALSE(m.stale);
            ASSERT_TRUE(m.local_path) << id;
            EXPECT_TRUE(fs::exists(*m.local_path));
            EXPECT_FALSE(m.download_progress);
            files.insert(*m.local_path);
        }
        // The set drops equal paths, so a shared file would make it smaller than the list of ids.
        EXPECT_EQ(files.size(), ids.size());  // no two clips share a file
        // The text after << is evaluated only when the check fails, so front() is not called on an
        // empty list. Events are not cleared between rows, so a notice from an earlier row would
        // fail here too.
        EXPECT_TRUE(host.notices().empty()) << host.notices().front();
    }
}

TEST_F(Remote, AClipNeedingAProxyGetsOne) {
    LoopbackServer server({{"/pal.mp4", clips().clip25}});
    auto added = add_remote_media(app, env, server.url("/pal.mp4"));
    ASSERT_TRUE(added);
    ASSERT_TRUE(wait_for_no_jobs());
    model::MediaItem m = clip(added.value().id);
    ASSERT_TRUE(m.local_path);
    ASSERT_TRUE(m.proxy_path);
    EXPECT_TRUE(fs::exists(*m.proxy_path));
    EXPECT_FALSE(m.proxying);
    // The source runs at 25 fps, so 30 can only have come from the proxy.
    EXPECT_EQ(m.fps_num, 30);  // the proxy's picture facts
}

TEST_F(Remote, ProgressArrivingAfterTheDownloadLeavesNoBar) {
    LoopbackServer server({{"/clip.mp4", clips().clip30}});
    // The job runs at once; its follow-up tasks (the progress updates) only after it has ended.
    auto tasks = std::make_shared<std::atomic<int>>(0);
    // Shared pointers, because the detached threads hold the counters and may still run when the
    // test body has ended.
    auto late = std::make_shared<std::atomic<int>>(0);
    // Counts the task on the calling thread, then parks it on a thread of its own until no job
    // runs. late goes up only after fn has returned, so equal counts mean that every update has
    // been applied.
    env.tasks = [tasks, late](std::function<void()> fn) {
        ++*tasks;
        std::thread([fn = std::move(fn), late] {
            while (running_job_count() != 0) std::this_thread::sleep_for(5ms);
            fn();
            ++*late;
        }).detach();
    };
    auto added = add_remote_media(app, env, server.url("/clip.mp4"));
    ASSERT_TRUE(added);
    ASSERT_TRUE(wait_for_no_jobs());
    poll_until([&] { return *late >= tasks->load(); });
    // Without this the test could pass with no late update at all.
    ASSERT_GE(tasks->load(), 2);  // progress was reported
    EXPECT_EQ(*late, tasks->load());
    model::MediaItem m = clip(added.value().id);
    EXPECT_TRUE(m.local_path);
    EXPECT_FALSE(m.download_progress);
    // The last event must show no bar: an update that arrives late may not bring one back.
    EXPECT_FALSE(host.progress_seen.back());
}

TEST_F(Remote, FailuresBecomeNotices) {
    // With no files listed, the server answers every path with a 404.
    LoopbackServer server({});
    std::string missing = server.url("/missing.mp4");
    std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/clip.mp4";
    for (const std::string& url : {missing, refused}) {
        host.events.clear();
        auto added = add_remote_media(app, env, url);
        ASSERT_TRUE(added);
        ASSERT_TRUE(wait_for_no_jobs());
        auto n = host.notices();
        // Reading the source info and downloading are separate steps that each report their own
        // failure, in this order. The failed first step does not stop the second.
        ASSERT_EQ(n.size(), 2u) << url;
        // rfind with position 0 looks only at the start of the text, so a result of 0 means it
        // begins with this prefix.
        EXPECT_EQ(n[0].rfind(R"({"source":"Download","severity":"error","message":"Couldn't read source info: )"
                             R"(yt-dlp info failed: )", 0), 0u) << n[0];
        EXPECT_NE(n[0].find("ERROR"), std::string::npos) << n[0];
        EXPECT_EQ(n[1], R"({"source":"Download","severity":"error","message":"Download failed: yt-dlp download failed"})");
        model::MediaItem m = clip(added.value().id);
        EXPECT_FALSE(m.download_progress);
        EXPECT_FALSE(m.local_path);
        // No title could be read, so the link stays as the name.
        EXPECT_EQ(m.name, url);
    }
}

TEST_F(Remote, OnlyWebLinksReachTheTool) {
    // Refused before anything is stored, so there is no clip and no job. If the text reached
    // yt-dlp as an option, the "ran" file checked at the end could appear.
    auto bad = add_remote_media(app, env, "--exec=touch " + (work / "ran").string());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "only http and https links can be added");
    EXPECT_TRUE(app.library->state.media.empty());

    // A retry of a local clip hands its file path over as the link: refused by the job, reported.
    model::MediaItem local = model::new_media_item("local", model::MediaKind::LocalVideo, "-o/tmp/x");
    app.library->state.media.push_back(local);
    // The retry itself succeeds because the clip exists; the bad link is found inside the job and
    // comes back as a notice.
    ASSERT_TRUE(retry_download(app, env, local.id));
    ASSERT_TRUE(wait_for_no_jobs());
    auto n = host.notices();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_NE(n[1].find("Download failed: not an http or https link: -o/tmp/x"), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "ran"));
}

TEST_F(Remote, RetryDownload) {
    EXPECT_EQ(retry_download(app, env, "nope").error().message, "media not found");
    // An unknown id must change nothing, so no event is sent either.
    EXPECT_TRUE(host.events.empty());

    LoopbackServer server({{"/clip.mp4", clips().clip30}});
    model::MediaItem item = model::new_media_item("old", model::MediaKind::RemoteVideo, server.url("/clip.mp4"));
    // Stored directly, not through add_remote_media, so the retry is what starts the first job.
    app.library->state.media.push_back(item);
    ASSERT_TRUE(retry_download(app, env, item.id));
    EXPECT_EQ(clip(item.id).download_progress, 0.0f);
    // A second retry while the first still runs stops it: never two tool runs for the clip.
    ASSERT_TRUE(poll_until([] { return core::live_tool_process_count() > 0; }));
    ASSERT_TRUE(retry_download(app, env, item.id));
    // Samples the number of live tool processes every 5 ms until the jobs end and keeps the
    // highest. The 300 s bound turns a job that hangs into a failed test instead of an endless
    // loop.
    std::size_t most = 0;
    auto until = std::chrono::steady_clock::now() + 300s;
    while (running_job_count() != 0 && std::chrono::steady_clock::now() < until) {
        most = std::max(most, core::live_tool_process_count());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(most, 1u);
    ASSERT_TRUE(wait_for_no_jobs());
    model::MediaItem m = clip(item.id);
    ASSERT_TRUE(m.local_path);
    EXPECT_EQ(m.name, "clip");
    EXPECT_FALSE(m.download_progress);
    EXPECT_TRUE(host.notices().empty());
}

// The same fixture under a second name, so these tests form a suite of their own.
class Preflight : public Remote {};

TEST_F(Preflight, ToolsMissingAndPresent) {
    {
        fs::path empty = work / "empty-path";
        fs::create_directories(empty);
        // Leaves the empty folder as the whole search path for this block. The check after the
        // block needs the real tools again, so this object must be gone by then.
        PathPrefix only(empty, true);
        app.qzm_codec_fallback = "h264";
        auto n = preflight_check(app);
        // The notices come in a fixed order: ffmpeg, ffprobe, yt-dlp, then the codec. The first
        // two tools are needed for every clip and yt-dlp only for links, which fits its milder
        // severity.
        ASSERT_EQ(n.size(), 4u);
        EXPECT_EQ(n[0].severity, "error");
        EXPECT_EQ(n[0].message.rfind("ffmpeg not found or not runnable.", 0), 0u);
        EXPECT_NE(n[0].message.find("\nFix: install it from your package manager, e.g. 'sudo apt install ffmpeg'.\nSetup help: "),
                  std::string::npos);
        EXPECT_EQ(n[1].message.rfind("ffprobe not found or not runnable.", 0), 0u);
        EXPECT_EQ(n[2].severity, "warning");
        EXPECT_EQ(n[2].message.rfind("yt-dlp not found.", 0), 0u);
        EXPECT_EQ(n[3].message.rfind("QZM video codec 'h264' could not be set up because ffmpeg", 0), 0u);
        for (auto& x : n) EXPECT_EQ(x.source, "Setup");
    }
    app.qzm_codec_fallback.reset();
    // Needs working ffmpeg, ffprobe and yt-dlp on the machine; with them and no codec fallback
    // there is nothing to report.
    EXPECT_TRUE(preflight_check(app).empty());
    app.qzm_codec_fallback = "h265";
    auto n = preflight_check(app);
    ASSERT_EQ(n.size(), 1u);
    // ffmpeg is present this time, so the notice blames the encoder and not a missing ffmpeg as
    // above.
    EXPECT_EQ(n[0].message.rfind("QZM video codec 'h265' has no working encoder in this build", 0), 0u);
}

// The three answers of a tool check, and the preflight's words for them: a tool that is there
// but slow to answer is never called missing.
TEST_F(Preflight, ToolChecksTellMissingFromSlow) {
    // A tool that ran and failed (a status other than 0, or a signal) is not runnable, not slow.
    write_file(work / "fails", "#!/bin/sh\nexit 1\n", true);
    // $$ is the shell's own process id, so the script ends by a signal and not with an exit
    // status.
    write_file(work / "crashes", "#!/bin/sh\nkill -SEGV $$\n", true);
    write_file(work / "works", "#!/bin/sh\nexit 0\n", true);
    // exec replaces the shell, so the sleep is the tool process itself and no child is left behind
    // when it is stopped. The absolute path keeps it working under the narrowed search path
    // further down.
    write_file(work / "hangs", "#!/bin/sh\nexec /bin/sleep 30\n", true);
    // On the CPU for more than twice the stall limit.
    write_file(work / "busy", "#!/bin/sh\n" + busy_shell(250) + "exit 0\n", true);
    // The 1 s is the stall limit that shows up in the text below. "hangs" would sleep for 30 s,
    // less than the 60 s, so it is the stall limit that stops it; "busy" uses the CPU, which
    // counts as progress.
    const core::RunLimits limits{60s, 1s};
    struct Case {
        const char* tool;
        ToolCheck answer;
    } cases[] = {
        {"works", ToolCheck::Runs},
        {"busy", ToolCheck::Runs},
        {"fails", ToolCheck::NotRunnable},
        {"crashes", ToolCheck::NotRunnable},
        {"missing", ToolCheck::NotRunnable},
        {"hangs", ToolCheck::Slow},
    };
    for (const Case& c : cases) {
        const ToolCheckRun run = check_tool_runs((work / c.tool).string(), "-version", limits);
        EXPECT_EQ(run.answer, c.answer) << c.tool;
        // The limit text is filled in exactly when the answer is Slow.
        EXPECT_EQ(run.limit_text.empty(), c.answer != ToolCheck::Slow) << c.tool;
    }
    EXPECT_EQ(check_tool_runs((work / "hangs").string(), "-version", limits).limit_text,
              "stopped at its time limit: no progress for 1 s");

    // The preflight with a hung ffmpeg, the real ffprobe and no yt-dlp on the search path.
    ScopedToolLimits restore;
    // Starts from the limits in force and shortens only the tool check.
    ToolLimits shorter = restore.saved;
    shorter.tool_check = 500ms;
    set_tool_limits(shorter);
    const fs::path tools = work / "tools";
    fs::create_directories(tools);
    fs::copy_file(work / "hangs", tools / "ffmpeg");
    // The real ffprobe must be looked up before the search path is narrowed on the next line, or
    // it would not be found.
    fs::create_symlink(core::find_tool("ffprobe").value_or("/usr/bin/ffprobe"), tools / "ffprobe");
    PathPrefix only(tools, true);
    app.qzm_codec_fallback = "h264";
    const auto n = preflight_check(app);
    // ffprobe answers, so it has no notice: these are ffmpeg, yt-dlp and the codec.
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0].severity, "warning");
    EXPECT_EQ(n[0].message.rfind("ffmpeg is installed but did not answer its version check in time (stopped at its "
                                 "time limit: no progress for 0.5 s); it is not missing.", 0),
              0u)
        << n[0].message;
    EXPECT_EQ(n[1].message.rfind("yt-dlp not found.", 0), 0u);
    // ffmpeg ran: the codec's notice does not call it missing either.
    EXPECT_EQ(n[2].message.rfind("QZM video codec 'h264' has no working encoder in this build", 0), 0u);
    for (const auto& x : n) EXPECT_EQ(x.message.find("ffmpeg not found"), std::string::npos) << x.message;
    // The hung ffmpeg must have been ended and not left sleeping.
    EXPECT_EQ(core::live_tool_process_count(), 0u);
}

TEST_F(Preflight, NdiRuntimeWarnedOnceWhileEnabled) {
    ::unsetenv("NDI_RUNTIME_DIR_V6");
    ::unsetenv("NDI_RUNTIME_DIR_V5");
    // The variables are cleared first, so a runtime found here comes from the system itself, and
    // the "missing" case cannot be tested.
    if (ndi_runtime_path()) GTEST_SKIP() << "an NDI runtime is installed here";
    // No tools on the search path keeps each check short; only the NDI notice is looked at.
    fs::create_directories(work / "empty-path");
    PathPrefix only(work / "empty-path", true);
    // Each call is a full preflight that may set or clear ndi_missing_warned, so the calls below
    // depend on their order.
    auto ndi_notices = [&] {
        int n = 0;
        for (auto& x : preflight_check(app)) n += x.message.rfind("NDI runtime not detected.", 0) == 0;
        return n;
    };
    EXPECT_EQ(ndi_notices(), 0);  // disabled: nothing, flag untouched
    EXPECT_FALSE(app.library->state.ndi_missing_warned);
    app.live_settings->value.ndi_enabled = true;
    // The first check after enabling warns and sets the flag; the next one sees the flag and stays
    // quiet.
    EXPECT_EQ(ndi_notices(), 1);
    EXPECT_TRUE(app.library->state.ndi_missing_warned);
    EXPECT_EQ(ndi_notices(), 0);
    // A runtime found again clears the flag, so a later loss is warned about again.
    write_file(work / "libndi.so.6", "");
    ::setenv("NDI_RUNTIME_DIR_V6", work.c_str(), 1);
    // An empty file with the library's name is enough, as the check looks for the file and does
    // not need it to load.
    EXPECT_EQ(ndi_notices(), 0);
    EXPECT_FALSE(app.library->state.ndi_missing_warned);
    ::unsetenv("NDI_RUNTIME_DIR_V6");
    EXPECT_EQ(ndi_notices(), 1);
}

}  // namespace
}  // namespace ruze::ingest
