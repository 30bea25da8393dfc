// The /start route's reply time with 20 webhook endpoints on loopback sinks, beside the same
// route with none. The route queues the webhooks before it answers; the posts run on the post queue.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "http_sink.h"
#include "remote/titler.h"
#include "remote_test_util.h"

using namespace ruze;

namespace {

void drain(test::ApiFixture& f) {
    while (f.api.ndi.commands->try_receive()) {
    }
    for (core::QzmHandle* q : {&f.api.qzm_program, &f.api.qzm_audio})
        while (q->commands->try_receive()) {
        }
}

std::vector<double> measure(test::ApiFixture& f, int rounds) {
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        drain(f);
        const auto t0 = std::chrono::steady_clock::now();
        test::get(f.port(), "/start/v1");
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the queued posts land
    }
    std::sort(us.begin(), us.end());
    return us;
}

void print(const char* what, const std::vector<double>& us) {
    std::printf("%-28s p50 %8.1f us  p99 %8.1f us  max %8.1f us  (n=%zu)\n", what, us[us.size() / 2],
                us[us.size() * 99 / 100], us.back(), us.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    core::install_integrations(std::make_shared<remote::RemoteIntegrations>());
    test::ApiFixture f;
    model::MediaItem v;
    v.id = "v1";
    v.name = "Clip";
    v.local_path = "/media/clip.mov";  // a clip with no file is refused before any webhook goes out
    f.state().media = {v};
    print("/start, no endpoints", measure(f, rounds));

    std::vector<std::unique_ptr<test::HttpSink>> sinks;
    for (int i = 0; i < 20; ++i) {
        sinks.push_back(std::make_unique<test::HttpSink>());
        model::Endpoint e;
        e.name = "sink " + std::to_string(i);
        e.url = sinks.back()->url("/hook/{{EVENT_TYPE}}/{{CLIP_UUID}}");
        e.body = R"({"clip":"{{CLIP_NAME}}"})";
        std::lock_guard lock(f.api.state->mutex);
        f.state().endpoints.push_back(e);
    }
    print("/start, 20 endpoints", measure(f, rounds));
    std::size_t arrived = 0;
    for (auto& s : sinks) arrived += s->wait_for(static_cast<std::size_t>(rounds), std::chrono::seconds(10)).size();
    std::printf("posts arrived: %zu of %d\n", arrived, 20 * rounds);
    core::install_integrations(nullptr);
}
