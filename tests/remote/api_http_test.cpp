// The API over real HTTP on loopback: the layers in their order, routing, the replies' exact form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "remote/client_access.h"
#include "remote_test_util.h"

namespace ruze::test {
namespace {

// Checks the remote API by two paths: requests handed straight to handle_api_request with a chosen
// peer address, and HTTP text sent to the fixture's server over loopback. The fixture seeds a
// small state of clips and scenes, and the tests then compare replies, the changed state and the
// events recorded by f.host. Events pile up until f.host.clear(), so a test that counts them
// depends on which requests ran before. Where the reply reader could hide a stray byte, the tests
// read the connection raw instead.
constexpr const char* vary = "origin, access-control-request-method, access-control-request-headers";

// The path is built from m.id and not from id, which has been moved from by then. It points to no
// real file; the expected replies still list these clips as available.
model::MediaItem clip(std::string id, std::string name, model::MediaKind kind = model::MediaKind::LocalVideo) {
    model::MediaItem m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.kind = kind;
    m.local_path = "/nonexistent/" + m.id + ".mp4";
    return m;
}

class ApiHttp : public ::testing::Test {
protected:
    // Fills the state in memory only, through the reference from f.state(), so a state file seen
    // later comes from a request that saved.
    void SetUp() override {
        model::State& st = f.state();
        model::MediaItem a = clip("a1", "Intro");
        a.duration_secs = 30.0;
        a.in_marker_secs = 12.5;
        model::MediaItem b = clip("b2", "Bed \"Loop\"", model::MediaKind::LocalAudio);
        st.media = {a, b};
        // "gone" has no media item and a1 stands twice, so s1 shows 3 clips out of 4 entries. The
        // names of s1 and s2 differ only in case, which makes a name lookup ambiguous on purpose:
        // the tests expect the first in order.
        st.scenes = {model::Scene{"s1", "Opening Act", {"a1", "gone", "b2", "a1"}, 8, 4},
                     model::Scene{"s2", "opening act", {"b2"}, 8, 4}, model::Scene{"s3", "Empty", {}, 8, 4}};
        st.active_scene_id = "s1";
    }
    // Declared before f, so the folder exists when the fixture is built and goes away only after
    // it. data_ must come after data, as its initializer reads it.
    TempDir data{true};
    ApiFixture f;
    const std::string& data_ = data.path();
};

// The path matches no route and the peer is not approved, so a 200 shows that OPTIONS is answered
// ahead of both the access check and the router.
TEST_F(ApiHttp, PreflightAnsweredBeforeApprovalAndNothingQueued) {
    remote::HttpRequest req;
    req.method = "OPTIONS";
    req.target = "/no/such/path";
    // A direct call can name any peer; a request over loopback could not come from this address.
    req.peer = *remote::parse_ip("10.1.2.3");
    remote::HttpResponse r = remote::handle_api_request(f.api, req);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.header("vary"), vary);
    EXPECT_TRUE(remote::pending_clients(*f.api.access).empty());

    Reply over_http = get(f.port(), "/stop", "Access-Control-Request-Method: GET\r\n", "OPTIONS");
    EXPECT_EQ(over_http.status, 200);
    EXPECT_EQ(over_http.header("content-length"), "0");
}

// An unknown path gets 403 and not 404: approval is checked before routing, so an unapproved
// client can't learn which routes exist. Three refusals leave one pending entry, as the queue
// holds an address once.
TEST_F(ApiHttp, RemoteClientRefusedAndQueuedOnceWithCorsHeaders) {
    remote::HttpRequest req;
    req.method = "GET";
    req.target = "/does/not/exist";
    req.peer = *remote::parse_ip("10.1.2.3");
    for (int i = 0; i < 3; ++i) {
        remote::HttpResponse r = remote::handle_api_request(f.api, req);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "Not authorized - approve this client in the DORV Ruze window\n");
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
    EXPECT_EQ(remote::pending_clients(*f.api.access), std::vector<std::string>{"10.1.2.3"});
}

// HTTP status tells about routing and decoding only. A scene that is not there is still a 200,
// with the failure in the JSON body, while 404 and 405 have empty bodies. A trailing slash makes
// another path, so "/stop/" is not "/stop".
TEST_F(ApiHttp, StatusTableOfTheRouter) {
    struct Case {
        std::string method, target;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/nothing/here", 404, ""},
        {"GET", "/stop/", 404, ""},
        {"GET", "/files/", 404, ""},
        {"POST", "/stop", 405, ""},
        {"DELETE", "/list/scene", 405, ""},
        {"GET", "/list/scene/%FF", 400, ""},  // body text is ours; checked below only by status
        {"GET", "/list/scene/Nope", 200, R"({"error":"scene not found","ok":false})"},
    };
    for (const auto& c : cases) {
        Reply r = get(f.port(), c.target, "", c.method);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (c.status != 400) {
            EXPECT_EQ(r.body, c.body) << c.target;
        }
        EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.target;
        EXPECT_EQ(r.header("vary"), vary) << c.target;
        if (c.status == 405) {
            EXPECT_EQ(r.header("allow"), "GET,HEAD");
        }
    }
}

TEST_F(ApiHttp, SceneListAndSceneRepliesKeepSortedKeysAndFloatForms) {
    // The query string plays no part in routing.
    Reply list = get(f.port(), "/list/scene?ignored=1");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.header("content-type"), "application/json");
    EXPECT_EQ(list.body,
              R"({"scenes":[{"clip_count":3,"id":"s1","name":"Opening Act"},{"clip_count":1,"id":"s2","name":"opening act"},{"clip_count":0,"id":"s3","name":"Empty"}]})");

    // A name in other case and percent-encoded; the removed clip is left out, the repeated one kept.
    Reply scene = get(f.port(), "/list/scene/OPENING%20act");
    // "OPENING act" fits both s1 and s2 when case is ignored; s1 comes first and is the one
    // returned. A marker or duration that was never set is written as null, and 30.0 keeps its
    // decimal.
    EXPECT_EQ(scene.body,
              R"({"clips":[{"available":true,"duration_secs":30.0,"id":"a1","in_marker_secs":12.5,"kind":"local_video","name":"Intro","out_marker_secs":null},)"
              R"({"available":true,"duration_secs":null,"id":"b2","in_marker_secs":null,"kind":"local_audio","name":"Bed \"Loop\"","out_marker_secs":null},)"
              R"({"available":true,"duration_secs":30.0,"id":"a1","in_marker_secs":12.5,"kind":"local_video","name":"Intro","out_marker_secs":null}],"id":"s1","name":"Opening Act"})");

    // An id wins over a name; an empty scene still names itself.
    f.state().scenes[2].name = "s2";
    // For this request "s2" is both the id of the second scene and the name of the third; the
    // reply must be the second.
    EXPECT_EQ(get(f.port(), "/list/scene/s2").body,
              R"({"clips":[{"available":true,"duration_secs":null,"id":"b2","in_marker_secs":null,"kind":"local_audio","name":"Bed \"Loop\"","out_marker_secs":null}],"id":"s2","name":"opening act"})");
    // Put back because the next request looks the scene up by this name.
    f.state().scenes[2].name = "Empty";
    EXPECT_EQ(get(f.port(), "/list/scene/empty").body, R"({"clips":[],"id":"s3","name":"Empty"})");
}

TEST_F(ApiHttp, SceneSwitchSavesTellsAndFailsCleanly) {
    // Matches s1, which is already active: the switch is still saved and announced.
    Reply r = get(f.port(), "/scene/OPENING%20ACT");
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(f.state().active_scene_id, "s1");
    EXPECT_TRUE(std::filesystem::exists(data_ + "/dorv-ruze/dorv-ruze.json"));
    auto events = f.host.events();
    ASSERT_EQ(events.size(), 1u);
    // The payload is JSON text, so the id arrives with its quotes.
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"media-updated", "\"s1\""}));

    EXPECT_EQ(get(f.port(), "/scene/s3").body, R"({"error":"scene not found","ok":false})");  // an id is no name

    // A state folder that cannot be made: the switch stays in memory, nobody is told.
    f.host.clear();
    ::setenv("LOCALAPPDATA", "/proc/no-such-place", 1);
    // The reply reports a failure, yet the active scene has moved from s1 to s3: the change in
    // memory comes before the save and is not rolled back. The event follows only a save that
    // worked.
    EXPECT_EQ(get(f.port(), "/scene/empty").body, R"({"error":"save failed","ok":false})");
    EXPECT_EQ(f.state().active_scene_id, "s3");
    EXPECT_TRUE(f.host.events().empty());
}

// One path segment is taken as a clip id, two as scene name and clip name. An unknown id still
// answers ok, so only the event count below shows that nothing started; s1/a1 fails because ids
// are not accepted as names.
TEST_F(ApiHttp, StartByNameAndIdReplies) {
    struct Case {
        std::string target, body;
    } cases[] = {
        {"/start/A1", R"({"ok":true})"},                       // ids are compared exactly: no effect
        {"/start/opening%20act/intro", R"({"ok":true})"},
        {"/start/opening%20act/nothing", R"({"error":"clip not found","ok":false})"},
        {"/start/s1/a1", R"({"error":"scene not found","ok":false})"},
        {"/start/Empty/Intro", R"({"error":"clip not found","ok":false})"},
    };
    for (const auto& c : cases) {
        Reply r = get(f.port(), c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    // Only the name route found something; "api-play" carries its id and start.
    auto events = f.host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "api-play");
    // startSecs is the clip's in marker, 12.5 from SetUp, not the start of the file.
    EXPECT_EQ(events[0].second, R"({"audioOnly":false,"id":"a1","startSecs":12.5})");
}

// HEAD has the same effect as GET: the stop is really carried out. The length 11 is that of
// {"ok":true}, the body a GET would have received.
TEST_F(ApiHttp, HeadRunsTheRouteAndSendsNoBody) {
    Reply r = get(f.port(), "/stop", "", "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), "11");
    auto events = f.host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"api-stop", "null"}));

    // Nothing follows the head on the connection: the next response starts right after it.
    int fd = connect_loopback(f.port());
    // Both requests go out in one write, so the replies may arrive together. Bytes read past the
    // first reply are kept in left and must be handed to the second read, or the start of the GET
    // reply is lost.
    send_all(fd, "HEAD /list/scene HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /list/scene/empty HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string left;
    Reply h = read_reply(fd, true, &left);
    Reply g = read_reply(fd, false, &left);
    ::close(fd);
    EXPECT_EQ(h.status, 200);
    EXPECT_TRUE(h.body.empty());
    EXPECT_EQ(g.body, R"({"clips":[],"id":"s3","name":"Empty"})");
}

// Everything the server sends on one connection until it closes it.
std::string read_to_end(int fd) {
    // Returns only once recv gives 0 (closed) or a negative value (error), with whatever came
    // before. The request sent must therefore be one after which the server closes.
    std::string all;
    char tmp[4096];
    for (ssize_t n; (n = ::recv(fd, tmp, sizeof tmp, 0)) > 0;) all.append(tmp, static_cast<std::size_t>(n));
    return all;
}

TEST_F(ApiHttp, NoAnswerToHeadCarriesABodyRefusalsIncluded) {
    struct Case {
        std::string head_request;
        std::string status_line;
    } cases[] = {
        {"HEAD /list/scene HTTP/1.1\r\nHost: evil.example.com\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"HEAD /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"HEAD /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"HEAD /list/scene/nothing%FF HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"HEAD /list/scene HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    };
    // Connection: close on this second request is what lets read_to_end finish.
    const std::string next = "GET /list/scene/empty HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (const auto& c : cases) {
        int fd = connect_loopback(f.port());
        send_all(fd, c.head_request + next);
        const std::string all = read_to_end(fd);
        ::close(fd);
        // The first answer is its head alone; the second starts right after it.
        EXPECT_EQ(all.rfind(c.status_line, 0), 0u) << all;
        const auto end = all.find("\r\n\r\n");
        // Stops here if no head came: npos + 4 would wrap round to 3 and the comparison below
        // would look at the wrong place.
        ASSERT_NE(end, std::string::npos);
        // end + 4 skips the blank line, and 17 is the length of the status line with its line
        // break. Had a body been sent, its first bytes would stand here instead.
        EXPECT_EQ(all.compare(end + 4, 17, "HTTP/1.1 200 OK\r\n"), 0) << c.head_request << all;
        EXPECT_TRUE(all.ends_with(R"({"clips":[],"id":"s3","name":"Empty"})")) << all;
    }
    // The server's own refusals too, which close the connection.
    int fd = connect_loopback(f.port());
    send_all(fd, "HEAD /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n");
    // 28 is the length of "unsupported transfer coding" with its newline, the text a GET gets in
    // the next test. The whole answer is compared, so an added header would fail here.
    EXPECT_EQ(read_to_end(fd),
              "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 28\r\n"
              "connection: close\r\n\r\n");
    ::close(fd);
}

TEST_F(ApiHttp, ATransferCodingThatDoesNotEndInChunkedIsRefusedAndClosed) {
    // "xchunked" ends in the right letters but is another coding, so a plain suffix match would
    // wrongly accept it. The last entry carries a line break and thus sends two header fields,
    // which together read "chunked, gzip".
    for (std::string coding : {"gzip", "chunked, gzip", "xchunked", "chunked\r\nTransfer-Encoding: gzip"}) {
        int fd = connect_loopback(f.port());
        // Were the coding ignored, the "body" would run as a second request.
        send_all(fd, "GET /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + coding +
                         "\r\n\r\nGET /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // One answer, 400, and the end (the parser refuses some of these itself, in its own words).
        const std::string all = read_to_end(fd);
        EXPECT_EQ(all.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << coding << all;
        EXPECT_NE(all.find("\r\nconnection: close\r\n"), std::string::npos) << all;
        // The search starts at 1 to pass over the first status line; a hit would be a second
        // answer, meaning the body was run as a request.
        EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
        if (coding == "gzip") {
            EXPECT_TRUE(all.ends_with("\r\n\r\nunsupported transfer coding\n")) << all;
        }
        ::close(fd);
    }
    // Must stay ahead of the request below, which is accepted and does stop playback.
    EXPECT_TRUE(f.host.events().empty());  // nothing was stopped
    // Accepted because chunked is the last coding. The body is a single zero-size chunk, which
    // ends it at once.
    Reply chunked = exchange(f.port(), "GET /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n"
                                       "Connection: close\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 200);
}

TEST_F(ApiHttp, HostHeaderCheck) {
    // The port is not compared and case does not matter. Names are matched whole, so "localhost"
    // inside a longer name does not count, and brackets must hold a real address. An empty Host is
    // refused although a missing one passes for HTTP/1.0.
    struct Case {
        std::string host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:7878", true}, {"localhost", true},        {"LOCALHOST:1", true},
        {"[::1]:7878", true},     {"192.168.1.20", true},     {"ruze-test-host:7878", true},
        {"Ruze-Test-Host", true}, {"evil.example.com", false}, {"attacker.localhost.example", false},
        {"", false},              {"[zz]:80", false},
    };
    for (const auto& c : cases) {
        Reply r = exchange(f.port(), "GET /list/scene HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.status, c.allowed ? 200 : 403) << c.host;
        if (!c.allowed) {
            EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        }
    }
    // HTTP/1.0 tools send no Host at all.
    Reply old = exchange(f.port(), "GET /list/scene HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.status, 200);

    // More than one Host, in any order, is refused; an absolute target's host passes the same
    // guard as a Host (and so does the Host beside it). None of the refused ones stops anything.
    struct Raw {
        std::string target, headers;
        int status;
    } raws[] = {
        {"/stop", "Host: localhost\r\nHost: attacker.example\r\n", 400},
        {"/stop", "Host: attacker.example\r\nHost: localhost\r\n", 400},
        {"/stop", "Host: localhost\r\nhost: localhost\r\n", 400},
        {"http://evil.example/stop", "Host: localhost\r\n", 403},
        {"HTTP://evil.example:80/stop", "", 403},
        {"http://localhost/stop", "Host: evil.example\r\n", 403},
        {"http://localhost@evil.example/stop", "Host: localhost\r\n", 400},
        {"https://localhost/stop", "Host: localhost\r\n", 400},
        {"http:///stop", "Host: localhost\r\n", 400},
        {"http://127.0.0.1:7878/list/scene?x=1", "Host: 127.0.0.1\r\n", 200},
        {"http://localhost", "", 404},
    };
    for (const auto& c : raws) {
        Reply r = exchange(f.port(), "GET " + c.target + " HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.headers;
        EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.target;
    }
    EXPECT_TRUE(f.host.events().empty());
}

TEST_F(ApiHttp, CrossSitePagesMayReadButNotFire) {
    // Routes that act are refused for same-site as well as cross-site pages, even a bare "/start"
    // with no clip. Reads go through to the router, hence 404 and not 403 for the last case.
    // "none" is what a browser sends for an address the user opened directly.
    struct Case {
        std::string target, site;
        int status;
    } cases[] = {
        {"/stop", "cross-site", 403},         {"/pause", "same-site", 403},
        {"/start/a1", "cross-site", 403},     {"/start/Opening%20Act/Intro", "cross-site", 403},
        {"/scene/Empty", "same-site", 403},   {"/rewind", "cross-site", 403},
        {"/start", "cross-site", 403},        {"/stop", "same-origin", 200},
        {"/stop", "none", 200},               {"/list/scene", "cross-site", 200},
        {"/files/etc/hostname", "cross-site", 404},
    };
    for (const auto& c : cases) {
        Reply r = get(f.port(), c.target, "Sec-Fetch-Site: " + c.site + "\r\n");
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.site;
    }
    // A refused "/scene/Empty" that had run anyway would have left s3 here.
    EXPECT_EQ(f.state().active_scene_id, "s1");
}

TEST_F(ApiHttp, LimitsCloseSlowAndOversizedClients) {
    remote::ServerLimits limits;
    limits.head_timeout = std::chrono::milliseconds(300);
    limits.idle_timeout = std::chrono::milliseconds(500);
    limits.max_connections = 4;
    // A second server with the short limits; f keeps its own.
    ApiFixture g(limits);

    // A head that trickles in is cut off; so is a connection that never sends.
    int slow = connect_loopback(g.port());
    // The blank line that ends the head is never sent, so the request stays unfinished and the
    // head timeout applies.
    send_all(slow, "GET /list/scene HTTP/1.1\r\n");
    // The 30 seconds are a ceiling for a slow machine, not the expected time, which is nearer the
    // 300 ms limit.
    EXPECT_TRUE(closed_within(slow, std::chrono::milliseconds(30000)));
    ::close(slow);
    int idle = connect_loopback(g.port());
    EXPECT_TRUE(closed_within(idle, std::chrono::milliseconds(30000)));
    ::close(idle);

    Reply big = exchange(g.port(), "GET /list/scene HTTP/1.1\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n");
    EXPECT_EQ(big.status, 431);
    Reply garbage = exchange(g.port(), "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(garbage.status, 400);

    // Beyond the connection cap a new connection is closed at once; the held ones still work.
    limits.idle_timeout = std::chrono::milliseconds(10000);
    // Built with the idle limit raised to 10 seconds; at 500 ms the held connections could be
    // closed before the checks below are done.
    ApiFixture capped(limits);
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) held.push_back(connect_loopback(capped.port()));
    // connect returns once the kernel has completed the handshake, which may be before the server
    // has taken the connection. Waiting until it counts 4, for at most 3000 steps of 10 ms, makes
    // sure the next connection is the one over the cap.
    for (int i = 0; i < 3000 && capped.server->http_connections() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(capped.server->http_connections(), 4u);
    int extra = connect_loopback(capped.port());
    EXPECT_TRUE(closed_within(extra, std::chrono::milliseconds(30000)));
    ::close(extra);
    // Done while the server is still at its cap: a held connection must be answered as usual.
    send_all(held[0], "GET /list/scene HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(read_reply(held[0]).status, 200);
    for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace ruze::test
