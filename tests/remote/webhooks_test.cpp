// Webhooks against real HTTP sinks on 127.0.0.1: the templates as they arrive, the filters, the
// current clip, and the warnings of failed or refused posts.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "http_sink.h"
#include "platform/log.h"
#include "remote/remote_commands.h"
#include "remote/titler.h"
#include "remote/webhooks.h"
#include "remote_test_util.h"

using namespace ruze;
using namespace std::chrono_literals;

namespace {

// Each test fires events at endpoints aimed at local sinks, then checks what the sinks received or
// what the log gained; the template test calls fill_url and fill_body directly instead. Posts go
// out apart from the firing call, so checks for an arrival poll up to a deadline, while checks for
// silence sleep a fixed time first. The log file and the current clip outlive a single test: log
// checks read only from a size taken before firing, and the Fixture constructor clears the current
// clip.
struct LogFile {
    test::TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order.
    std::string path = dir.path() + "/test.log";
    LogFile() {
        platform::log::open_file(path);
    }
};
LogFile& log_file() {
    // Opened on the first call and kept until the process exits, so later fixtures go on appending
    // to the same file.
    static LogFile f;
    return f;
}

// Waits until text shows up in the log written since from.
bool log_shows(const std::string& text, std::size_t from, std::chrono::milliseconds within = 3s) {
    // The steady clock keeps the deadline right even if the wall clock is changed during a run.
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        // Rereads everything since from on each pass, so a message caught half written is found
        // whole on a later one.
        if (test::read_log_from(log_file().path, from).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}
// Take this before firing: used as from, it hides the warnings that earlier tests left in the
// shared file.
std::size_t log_size() { return test::read_log_from(log_file().path).size(); }

model::MediaItem item(std::string id, std::string name, model::MediaKind kind = model::MediaKind::LocalVideo) {
    model::MediaItem m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.kind = kind;
    return m;
}

model::Endpoint endpoint(std::string name, std::string url, std::string body,
                         model::EndpointFilter f = model::EndpointFilter::Both) {
    model::Endpoint e;
    e.name = std::move(name);
    e.url = std::move(url);
    e.body = std::move(body);
    e.filter = f;
    return e;
}

struct Fixture {
    core::AppState app;
    test::RecordingHost host;
    Fixture() {
        // Must come before any event is fired, or the warnings would not reach the file that
        // log_shows reads.
        log_file();
        app.library = std::make_shared<core::Library>();
        model::State& s = app.library->state;
        // The slash and spaces in v1's name make URL escaping visible, and r1 is deliberately left
        // out of both scenes.
        s.media = {item("v1", "News / Sport"), item("a1", "Jingle", model::MediaKind::LocalAudio),
                   item("r1", "Remote", model::MediaKind::RemoteVideo)};
        model::Scene first;
        first.id = "s1";
        first.name = "First";
        // "x" matches no media item, so the scene lookup also has to cope with an id the library
        // lacks. v1 sits in both scenes to show which one wins.
        first.media_ids = {"x", "v1"};
        model::Scene second;
        second.id = "s2";
        second.name = "Second";
        second.media_ids = {"v1", "a1"};
        s.scenes = {first, second};
        // Without this, a clip started by an earlier test would still be current, and an event
        // fired with no clip would post for it.
        remote::clear_current_clip();
    }
    // Passing nullopt leaves the choice to the current clip. The result is dropped because the
    // tests judge by what arrives or is logged.
    void fire(const std::string& event, std::optional<std::string> clip) {
        auto r = remote::webhook_fire(app, host, event, std::move(clip));
        (void)r;
    }
};

remote::WebhookContext ctx_with_name(std::string name) {
    // The space in "id 1" tells the two escapings apart: the URL gets id%201, the body keeps id 1.
    return remote::WebhookContext{"start", std::move(name), "id 1", "Scene", "s-1", "10.0.0.5", "audio-video"};
}

}  // namespace

TEST(WebhookTemplates, ValuesAreEscapedForWhereTheyLand) {
    struct Case {
        std::string clip_name;
        std::string url_template;
        std::string body_template;
        std::optional<std::string> url;  // none: refused
        std::string body;
    };
    const Case cases[] = {
        {"News / Sport", "http://h/x?c={{CLIP_NAME}}&id={{CLIP_UUID}}", R"({"c":"{{CLIP_NAME}}"})",
         "http://h/x?c=News%20%2F%20Sport&id=id%201", R"({"c":"News / Sport"})"},
        {"Say \"hi\"\n\x01", "http://h/{{CLIP_NAME}}", R"({"c":"{{CLIP_NAME}}"})", "http://h/Say%20%22hi%22%0A%01",
         R"({"c":"Say \"hi\"\n\u0001"})"},
        {"caf\xC3\xA9~_.-{}", "http://h/{{CLIP_NAME}}", "{{CLIP_NAME}}", "http://h/caf%C3%A9~_.-%7B%7D",
         "caf\xC3\xA9~_.-{}"},
        // A name holding a later placeholder: the body's event step replaces it too, the URL's
        // encoded braces are left alone.
        {"x {{EVENT_TYPE}}", "http://h/?n={{CLIP_NAME}}", "{{CLIP_NAME}}", "http://h/?n=x%20%7B%7BEVENT_TYPE%7D%7D",
         "x start"},
        // Every placeholder, twice where it repeats.
        {"N", "http://h/{{SCENE_HUMAN_NAME}}/{{SCENE_UUID}}/{{DORV_IP}}/{{EVENT_TYPE}}/{{CLIP_TYPE}}/{{CLIP_NAME}}",
         "{{CLIP_NAME}}{{CLIP_NAME}} {{CLIP_UUID}} {{CLIP_TYPE}} not json",
         "http://h/Scene/s-1/10.0.0.5/start/audio-video/N", "NN id 1 audio-video not json"},
        // The scheme or the host holding a placeholder is refused.
        {"evil.example", "http://{{CLIP_NAME}}/x", "", std::nullopt, ""},
        {"evil.example", "http://api.{{CLIP_NAME}}:80/x", "", std::nullopt, ""},
        {"http", "{{CLIP_NAME}}://h/x", "", std::nullopt, ""},
        {"e", "http://{{SCENE_UUID}}.example/x", "", std::nullopt, ""},
        // This machine's own address may stand for the host (the Endpoints editor offers it).
        {"e", "http://user@{{DORV_IP}}?x", "", "http://user@10.0.0.5?x", ""},
        {"e", "http://{{DORV_IP}}:9000/{{CLIP_NAME}}", "", "http://10.0.0.5:9000/e", ""},
        {"e", "http://{{DORV_IP}}{{CLIP_NAME}}/x", "", std::nullopt, ""},
        {"e", "http://h:8080", "", "http://h:8080", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url_template);
        const auto ctx = ctx_with_name(c.clip_name);
        // Compares optionals, so a refused row passes only if no URL comes back at all; an empty
        // string would fail.
        EXPECT_EQ(remote::fill_url(c.url_template, ctx), c.url);
        EXPECT_EQ(remote::fill_body(c.body_template, ctx), c.body);
    }
}

TEST(Webhooks, PostsFilledTemplatesToMatchingEndpointsOnly) {
    Fixture f;
    // One sink per filter, so the sink that receives a post shows which filter let it through.
    test::HttpSink both, video, audio;
    f.app.library->state.endpoints = {
        endpoint("both", both.url("/b?c={{CLIP_NAME}}&s={{SCENE_HUMAN_NAME}}&t={{CLIP_TYPE}}"),
                 R"({"e":"{{EVENT_TYPE}}","c":"{{CLIP_NAME}}","s":"{{SCENE_UUID}}"})"),
        endpoint("video", video.url("/v/{{CLIP_UUID}}"), "{{CLIP_TYPE}}", model::EndpointFilter::VideoOnly),
        endpoint("audio", audio.url("/a/{{CLIP_UUID}}"), "{{CLIP_TYPE}}", model::EndpointFilter::AudioOnly),
    };

    // A clip in two scenes takes the first scene that holds it.
    f.fire("start", "v1");
    auto b = both.wait_for(1);
    auto v = video.wait_for(1);
    // Stops the test here if nothing arrived, since the lines below index into the list.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].method, "POST");
    EXPECT_EQ(b[0].target, "/b?c=News%20%2F%20Sport&s=First&t=audio-video");
    // The URL carries the scene's name and the body its id, so First and s1 together show that
    // both come from the same scene.
    EXPECT_EQ(b[0].body, R"({"e":"start","c":"News / Sport","s":"s1"})");
    EXPECT_EQ(b[0].header("content-type"), "application/json");
    EXPECT_FALSE(b[0].has_header("accept"));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].target, "/v/v1");
    EXPECT_EQ(v[0].body, "audio-video");

    f.fire("pause", "a1");
    // Waiting for the second post before firing again guarantees that b[2] below belongs to the
    // end event.
    EXPECT_EQ(both.wait_for(2).size(), 2u);
    auto a = audio.wait_for(1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].body, "audio-only");

    // A remote video is audio-video; a clip in no scene leaves both scene values empty.
    f.fire("end", "r1");
    b = both.wait_for(3);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[2].target, "/b?c=Remote&s=&t=audio-video");
    EXPECT_EQ(b[2].body, R"({"e":"end","c":"Remote","s":""})");
    EXPECT_EQ(video.wait_for(2).size(), 2u);

    // Gives a wrongly routed post time to show up. By now audio should have had only a1, and video
    // only v1 and r1.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(audio.requests().size(), 1u);
    EXPECT_EQ(video.requests().size(), 2u);
}

TEST(Webhooks, CurrentClipFollowsTheCommandWords) {
    Fixture f;
    test::HttpSink sink;
    // Event and clip are both in the path, so the target alone identifies each post.
    f.app.library->state.endpoints = {endpoint("n", sink.url("/{{EVENT_TYPE}}/{{CLIP_UUID}}"), "")};

    // Nothing current and no clip named: nothing fires.
    f.fire("pause", std::nullopt);
    f.fire("start", "v1");
    EXPECT_EQ(remote::current_clip(), "v1");
    f.fire("cue", std::nullopt);  // any other word passes through and keeps the current clip
    EXPECT_EQ(remote::current_clip(), "v1");
    f.fire("stop", "a1");  // clears v1, but the webhooks are about a1
    EXPECT_EQ(remote::current_clip(), std::nullopt);
    // The stop before it left nothing current, so this one has no clip to report and posts
    // nothing.
    f.fire("stop", std::nullopt);

    auto got = sink.wait_for(3);
    // wait_for returns once three posts are in; the pause and second read would reveal a fourth.
    // Five events are fired, but the first and last have no clip.
    std::this_thread::sleep_for(200ms);
    got = sink.requests();
    // Compares without relying on arrival order, yet still counts duplicates, which a plain set
    // would hide.
    std::multiset<std::string> targets;
    for (const auto& r : got) targets.insert(r.target);
    EXPECT_EQ(targets, (std::multiset<std::string>{"/start/v1", "/cue/v1", "/stop/a1"}));
}

TEST(Webhooks, UnknownClipOrNoEndpointsSendNothing) {
    Fixture f;
    test::HttpSink sink;
    f.fire("start", "v1");  // no endpoints
    f.app.library->state.endpoints = {endpoint("n", sink.url(), "")};
    // Now an endpoint exists, so only the unknown clip id can be what stops the post.
    f.fire("start", "nope");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sink.requests().empty());
}

TEST(Webhooks, FailuresAreWarnedOnceAndNeverRetried) {
    Fixture f;
    test::HttpSink missing(404);
    test::HttpSink moved(302, "Location: /elsewhere\r\n");
    test::HttpSink ok;
    // A port nothing listens on: bind one and close it.
    int closed_port;
    {
        // Its destructor at the end of this block frees the port, so the later connection is
        // refused at once instead of waiting for a timeout.
        test::HttpSink gone;
        closed_port = gone.port();
    }
    const std::size_t from = log_size();
    f.app.library->state.endpoints = {
        endpoint("", missing.url("/m/{{CLIP_UUID}}"), ""),
        endpoint("moved", moved.url("/r"), ""),
        endpoint("refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/x", ""),
        endpoint("host trick", "http://{{CLIP_NAME}}/x", ""),
        endpoint("blank", "  \t {{SCENE_UUID}}", ""),
        endpoint("bad url", "ht!tp:/nothing", ""),
        endpoint("fine", ok.url(), ""),
    };
    // r1 is in no scene, so the "blank" URL fills to nothing but whitespace. That endpoint is
    // passed over without a warning, unlike "host trick", which is logged as skipped.
    f.fire("start", "r1");
    // An endpoint with no name is logged under its URL, with the placeholders already filled in:
    // /m/r1, not the template.
    EXPECT_TRUE(log_shows("webhook '" + missing.url("/m/r1") + "': 404 Not Found from " + missing.url("/m/r1"), from));
    EXPECT_TRUE(log_shows("webhook 'moved': 302 Found from " + moved.url("/r"), from));
    EXPECT_TRUE(log_shows("webhook 'refused': POST failed: ", from));
    EXPECT_TRUE(log_shows("webhook 'host trick': skipped", from));
    EXPECT_TRUE(log_shows("webhook 'bad url': POST failed: ", from));
    EXPECT_EQ(ok.wait_for(1).size(), 1u);
    // Leaves time for a retry or a stray warning to appear before the log and the request counts
    // are read.
    std::this_thread::sleep_for(300ms);
    const std::string log = test::read_log_from(log_file().path, from);
    EXPECT_EQ(log.find("'blank'"), std::string::npos);
    EXPECT_EQ(log.find("'fine'"), std::string::npos);
    // One request each; the redirect is not followed.
    EXPECT_EQ(missing.requests().size(), 1u);
    ASSERT_EQ(moved.requests().size(), 1u);
    EXPECT_EQ(moved.requests()[0].target, "/r");
}

TEST(Webhooks, ASinkThatNeverAnswersTimesOutAfterFiveSeconds) {
    Fixture f;
    test::HttpSink stuck(0);
    f.app.library->state.endpoints = {endpoint("stuck", stuck.url(), "{}")};
    // Both the log mark and t0 are taken before firing, so neither the warning nor any of the
    // waiting time is missed.
    const std::size_t from = log_size();
    const auto t0 = std::chrono::steady_clock::now();
    f.fire("start", "v1");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // the command does not wait for the 5 s post
    // The default wait of 3 s would give up before the 5 s timeout has even produced its warning.
    ASSERT_TRUE(log_shows("webhook 'stuck': POST failed: ", from, 9s));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound allows 100 ms of timing slack below 5 s; the upper one leaves 3 s for a slow
    // machine and the 20 ms log polling.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
    // Still one request after the timeout: a post that got no answer is not sent again.
    EXPECT_EQ(stuck.requests().size(), 1u);
}

TEST(Webhooks, ClipEndedClearsTheCurrentClipOnlyWhenItIsThatClip) {
    Fixture f;
    test::HttpSink sink;
    f.app.library->state.endpoints = {endpoint("n", sink.url("/{{EVENT_TYPE}}/{{CLIP_UUID}}"), "")};
    // This installation is global to the process, so it has to be undone before the test ends.
    core::install_integrations(std::make_shared<remote::RemoteIntegrations>());
    remote::set_current_clip("v1");
    // a1 ends while v1 is current: its end event is still posted, but v1 stays current.
    remote::on_qzm_clip_ended("a1", f.app.library);
    EXPECT_EQ(remote::current_clip(), "v1");
    remote::on_qzm_clip_ended("v1", f.app.library);
    EXPECT_EQ(remote::current_clip(), std::nullopt);
    auto got = sink.wait_for(2);
    // Done after the posts have arrived and before the ASSERT, which returns on failure and would
    // leave the integrations installed for later tests.
    core::install_integrations(nullptr);
    ASSERT_EQ(got.size(), 2u);
    std::multiset<std::string> targets{got[0].target, got[1].target};
    EXPECT_EQ(targets, (std::multiset<std::string>{"/end/a1", "/end/v1"}));
}
