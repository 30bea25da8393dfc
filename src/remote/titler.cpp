/*
 * Learns a receiver's URL from multicast announcements and posts clip titles and positions to such
 * URLs. The listener loops until its stop flag is set, has each datagram checked by the parser and
 * stores the resulting URL under a lock. A feed makes one post, then takes turns until the play
 * generation changes or the clip's time is up. RemoteIntegrations runs these turns as jobs on the
 * shared post queue, each turn queuing the next; run_titler_feed sleeps between them in the
 * calling thread instead.
 */
#include "remote/titler.h"

#include "core/detached_threads.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/log.h"
#include "remote/post_queue.h"
#include "remote/webhooks.h"

namespace ruze::remote {

namespace {
void titler_warn(std::string_view m) {
    platform::log::warn("dorv_ruze::titler: " + std::string(m));
}
}  // namespace

std::optional<std::string> parse_titler_announcement(std::string_view datagram, std::string_view sender_ip) {
    if (datagram.size() > 256) return std::nullopt;
    // One JSON text and nothing else: the parser would take a NUL as the end of its input, and
    // no JSON text holds one (control characters in strings are escaped).
    if (datagram.find('\0') != std::string_view::npos) return std::nullopt;
    // A parse error gives a discarded value instead of an exception; it is not an object, so the
    // next test refuses it.
    const nlohmann::json v = nlohmann::json::parse(datagram, nullptr, /*allow_exceptions=*/false);
    if (!v.is_object()) return std::nullopt;
    const auto service = v.find("service");
    if (service == v.end() || !service->is_string() || service->get<std::string>() != "stream-titler-receiver")
        return std::nullopt;
    const auto port = v.find("port");
    if (port == v.end() || !port->is_number_integer()) return std::nullopt;
    // A port outside 1..65535 would only give posts that can never arrive.
    if (port->is_number_unsigned()) {
        // Non-negative integers are parsed as unsigned, so a huge port is compared at full width
        // and cannot wrap into the accepted range.
        const auto p = port->get<std::uint64_t>();
        if (p < 1 || p > 65535) return std::nullopt;
    } else {
        const auto p = port->get<std::int64_t>();
        if (p < 1 || p > 65535) return std::nullopt;
    }
    return "http://" + std::string(sender_ip) + ":" + std::to_string(port->get<std::int64_t>()) + "/metadata";
}

bool run_titler_listener(const std::shared_ptr<core::Locked<std::optional<std::string>>>& titler_url,
                         std::uint16_t port, const std::atomic<bool>& stop) {
    const std::string where = "0.0.0.0:" + std::to_string(port);
    // Non-blocking, because poll can report a datagram that is gone by the time of the read; a
    // blocking read would then keep the loop from seeing stop.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // The steps run in this order and end at the first failure. Address reuse only affects a bind
    // that comes after it.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        titler_warn("titler: bind " + where + " failed: " + std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Joining on 0.0.0.0 only joins on the default route's interface; join on every IPv4
    // interface so that a receiver on this machine or on any of its networks is heard.
    ifaddrs* list = nullptr;
    // One successful join is enough to go on. A failure on a single interface only leaves its text
    // for the warning given when none succeeds.
    int joined = 0;
    std::string join_error = "no IPv4 interface";
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            // An interface may be listed without an address, so the pointer is tested before the
            // family is read.
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            ip_mreq m{};
            ::inet_pton(AF_INET, kTitlerGroup, &m.imr_multiaddr);
            m.imr_interface = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
            if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0)
                ++joined;
            else
                join_error = std::strerror(errno);
        }
        ::freeifaddrs(list);
    } else {
        join_error = std::strerror(errno);
    }
    if (joined == 0) {
        titler_warn("titler: multicast join failed: " + join_error);
        ::close(fd);
        return false;
    }
    char buf[257];  // one byte more than an announcement may hold, to see the longer ones
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        // A timeout (0) and an error such as an interrupting signal (-1) both lead back to the
        // stop test.
        if (::poll(&p, 1, 200) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        char ip[INET_ADDRSTRLEN] = {0};
        if (!::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip)) continue;
        // MSG_TRUNC gives the datagram's real length, so an oversized one is seen as such.
        if (static_cast<std::size_t>(n) > 256) continue;
        // The size test above also keeps this view inside buf: for a 300-byte datagram n is 300,
        // although at most 257 bytes were stored.
        auto url = parse_titler_announcement(std::string_view(buf, static_cast<std::size_t>(n)), ip);
        if (!url) continue;
        std::lock_guard lock(titler_url->mutex);
        // A repeated announcement with the same URL is neither logged nor stored again.
        if (titler_url->value != *url) {
            platform::log::info("dorv_ruze::titler: titler: receiver at " + *url);
            titler_url->value = *url;
        }
    }
    ::close(fd);
    return true;
}

std::string titler_number(double v) {
    // JSON has no NaN or infinity, so null keeps the body valid.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, end);
    // The shortest form of 12.0 is "12", which becomes "12.0"; "2.5" has a point and "1e+30" an
    // exponent, so both stay as they are.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string titler_update_body(std::string_view sender_id, std::string_view title, double position,
                               double duration) {
    // Only the two texts need quotes and escaping, since titler_number returns a complete JSON
    // token.
    return "{\"duration_sec\":" + titler_number(duration) + ",\"position_sec\":" + titler_number(position) +
           ",\"sender_id\":\"" + json_escape(sender_id) + "\",\"title\":\"" + json_escape(title) + "\"}";
}

void post_titler_update(const std::string& url, const std::string& sender_id, const std::string& title,
                        double position, double duration) {
    // The 0 leaves the connect timeout at libcurl's default, but the 5000 ms cover the whole
    // request, connecting included. Only transport errors are logged here, not the receiver's HTTP
    // status.
    const PostOutcome out = http_post_json(url, titler_update_body(sender_id, title, position, duration), 0, 5000);
    if (!out.error.empty()) titler_warn("titler: POST " + url + " failed: " + out.error);
}

void post_titler_final(const std::string& url, const std::string& sender_id) {
    post_titler_update(url, sender_id, "", 0.0, 0.0);
}

bool titler_feed_turn(const core::TitlerFeed& feed, std::chrono::steady_clock::time_point now) {
    // Tested before anything is posted: a feed that has been overtaken ends without a final
    // update, which would clear the title of whatever plays now.
    if (!feed.play_generation || feed.play_generation->load() != feed.generation) return false;
    const double elapsed = std::chrono::duration<double>(now - feed.started).count();
    if (elapsed >= feed.remaining_secs) {
        post_titler_final(feed.titler_url, feed.sender_id);
        return false;
    }
    // With start 10, duration 60 and 50 s remaining, a turn after 4.5 s posts position 14.5, and
    // one after 50 s or more has already taken the final branch. The minimum keeps the position
    // from passing the duration when the remaining time would allow it.
    post_titler_update(feed.titler_url, feed.sender_id, feed.title,
                       std::min(feed.start_secs + elapsed, feed.duration_secs), feed.duration_secs);
    return true;
}

void run_titler_feed(const core::TitlerFeed& feed, const FeedClock& clock) {
    post_titler_update(feed.titler_url, feed.sender_id, feed.title, feed.start_secs, feed.duration_secs);
    // The wait comes first because the opening post has just been made.
    do clock.sleep(kTitlerFeedPeriod);
    while (titler_feed_turn(feed, clock.now()));
}

namespace {
std::string titler_drop_warning(const std::string& url) {
    return "dorv_ruze::titler: titler: POST " + url + " dropped: too many posts waiting";
}

// The feed on the post queue: each turn is queued 2 s after the previous post returned.
void queue_feed_turn(std::shared_ptr<const core::TitlerFeed> feed) {
    std::string warning = titler_drop_warning(feed->titler_url);
    // The job shares ownership of the feed and queues its successor only after its own post has
    // returned, so two turns of one feed never overlap. A post that takes 3 s puts the next turn 5
    // s after the start of this one. Once a turn returns false nothing is queued and the feed is
    // released.
    integration_posts().post_after(kTitlerFeedPeriod, {[feed] {
                                                           if (titler_feed_turn(*feed, std::chrono::steady_clock::now()))
                                                               queue_feed_turn(feed);
                                                       },
                                                       std::move(warning)});
}
}  // namespace

void RemoteIntegrations::start_titler_feed(core::TitlerFeed feed) {
    // Constant and shared, so successive turns copy a pointer rather than the feed and read it
    // without a lock.
    auto shared = std::make_shared<const core::TitlerFeed>(std::move(feed));
    // The opening post is queued as well, so the caller does not wait for the receiver.
    integration_posts().post({[shared] {
                                  post_titler_update(shared->titler_url, shared->sender_id, shared->title,
                                                     shared->start_secs, shared->duration_secs);
                                  queue_feed_turn(shared);
                              },
                              titler_drop_warning(shared->titler_url)});
}

void RemoteIntegrations::post_titler_final(std::string titler_url, std::string sender_id) {
    // Built first, because the lambda below takes the URL by move.
    std::string warning = titler_drop_warning(titler_url);
    // The remote:: prefix picks the free function; the bare name would find this member.
    integration_posts().post(
        {[url = std::move(titler_url), id = std::move(sender_id)] { remote::post_titler_final(url, id); },
         std::move(warning)});
}

void RemoteIntegrations::fire_webhooks(std::string event, std::string clip_id, std::shared_ptr<core::Library> library) {
    remote::fire_webhooks(library, clip_id, event);
}

}  // namespace ruze::remote
