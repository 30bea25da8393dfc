/*
 * Keeps the record of approved, denied and pending clients and answers whether a peer may use the
 * API. Addresses are compared as text, so whatever enters the record first goes through ip_text,
 * which gives an address one spelling. Requests put unknown peers on the pending list; an
 * operator's approval or denial takes them off it. Approvals are also written to a file that
 * load_approved_clients reads back, while denials stay in memory.
 */
#include "remote/client_access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "model/state_store.h"
#include "platform/log.h"

namespace ruze::remote {

std::optional<PeerAddress> parse_ip(std::string_view text) {
    const std::string s(text);
    // inet_pton reads up to the first NUL, so text with one inside could pass on its front part
    // alone.
    if (s.find('\0') != std::string::npos) return std::nullopt;
    PeerAddress a;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes) == 1) return a;
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
        a.v6 = true;
        return a;
    }
    return std::nullopt;
}

// The result is the key under which a peer is looked up, so any change in spelling here would miss
// entries already held in the record. Loading a file parses its entries and spells them anew.
std::string ip_text(const PeerAddress& a) {
    char buf[64];
    if (!a.v6) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
        return buf;
    }
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = (a.bytes[2 * i] << 8) | a.bytes[2 * i + 1];
    const bool mapped = std::all_of(groups, groups + 5, [](unsigned g) { return g == 0; }) && groups[5] == 0xffff;
    if (mapped) {
        std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
        return buf;
    }
    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    int best = -1, best_len = 0;
    // Groups 1 0 0 2 0 0 0 3 hold runs of two and three zeros; the longer starts at index 4, which
    // gives "1:0:0:2::3". Only a strictly longer run replaces the best, so the first of equal runs
    // stays. A single zero group is written as 0.
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        // No colon is added after "::", which already ends in one.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        out += buf;
    }
    return out;
}

namespace {

// True for loopback (without the lock) and for an approved address. Any other peer's answer is
// not_approved's, called with the record and the peer's address text under the record's lock.
template <class NotApproved>
bool approved_locked(core::Locked<core::ClientAccess>& access, const PeerAddress& peer, NotApproved not_approved) {
    if (is_loopback(peer)) return true;
    const std::string text = ip_text(peer);
    std::lock_guard lock(access.mutex);
    if (access.value.allowed.count(text)) return true;
    return not_approved(access.value, text);
}

}  // namespace

// A denied peer is turned away without becoming pending again. A peer already waiting keeps its
// place, so repeated requests neither add entries nor reorder the list.
bool check_client_access(core::Locked<core::ClientAccess>& access, const PeerAddress& peer) {
    return approved_locked(access, peer, [](core::ClientAccess& acc, const std::string& text) {
        if (acc.denied.count(text)) return false;
        if (std::find(acc.pending.begin(), acc.pending.end(), text) == acc.pending.end()) {
            // Room is made by dropping from the front, the longest waiting: at exactly the limit,
            // size - limit + 1 = 1 entry goes, and the new one brings the list back to the limit.
            if (acc.pending.size() >= max_pending_clients)
                acc.pending.erase(acc.pending.begin(),
                                  acc.pending.begin() + (acc.pending.size() - max_pending_clients + 1));
            acc.pending.push_back(text);
        }
        return false;
    });
}

bool client_approved(core::Locked<core::ClientAccess>& access, const PeerAddress& peer) {
    return approved_locked(access, peer, [](core::ClientAccess&, const std::string&) { return false; });
}

std::vector<std::string> pending_clients(core::Locked<core::ClientAccess>& access) {
    std::lock_guard lock(access.mutex);
    return access.value.pending;
}

// Writes one entry per line, with a comma after each but the last. The entries are put between
// quotes unescaped, which holds for the digits, letters, dots and colons that ip_text produces.
std::string approved_file_text(const std::set<std::string>& allowed) {
    // std::set<std::string> orders by bytes already.
    if (allowed.empty()) return "[]";
    std::string out = "[\n";
    std::size_t i = 0;
    for (const auto& ip : allowed) {
        out += "  \"" + ip + "\"";
        if (++i < allowed.size()) out += ',';
        out += '\n';
    }
    out += "]";
    return out;
}

// An address that does not parse sets error and changes nothing. A failed write sets write_error
// instead: the approval is then in force in memory but not in the file.
ApproveOutcome approve_client_ip(core::Locked<core::ClientAccess>& access, std::string_view ip,
                                 const std::string& file_path) {
    ApproveOutcome out;
    auto addr = parse_ip(ip);
    if (!addr) {
        out.error = "invalid IP: " + std::string(ip);
        return out;
    }
    const std::string text = ip_text(*addr);
    // Approvals reach the file one after the other, each with the set as it then stands. The
    // record's own lock is not held across the write: the server takes it at every accept.
    static std::mutex file_order;
    std::lock_guard order(file_order);
    std::string file_text;
    {
        std::lock_guard lock(access.mutex);
        core::ClientAccess& acc = access.value;
        std::erase(acc.pending, text);
        // An approval lifts an earlier denial, so the address does not stand in both sets
        // afterwards.
        acc.denied.erase(text);
        acc.allowed.insert(text);
        file_text = approved_file_text(acc.allowed);
    }
    const auto slash = file_path.rfind('/');
    // A path without a folder, or directly under the root, has no directory to create.
    if (slash != std::string::npos && slash > 0) model::create_private_dirs(file_path.substr(0, slash));
    if (std::string err = model::write_file_atomically(file_path, file_text); !err.empty()) {
        platform::log::error("access: cannot write " + file_path + ": " + err);
        out.write_error = "cannot write " + file_path + ": " + err;
    }
    return out;
}

// Returns the error text, or nothing on success. No file is written, so a denial lasts as long as
// the record in memory.
std::optional<std::string> deny_client_ip(core::Locked<core::ClientAccess>& access, std::string_view ip) {
    auto addr = parse_ip(ip);
    if (!addr) return "invalid IP: " + std::string(ip);
    const std::string text = ip_text(*addr);
    std::lock_guard lock(access.mutex);
    std::erase(access.value.pending, text);
    access.value.denied.insert(text);
    return std::nullopt;
}

std::string acl_file_path() {
    return model::app_data_subdir("dorv-ruze-acl.json");
}

std::set<std::string> load_approved_clients(const std::string& path) {
    std::set<std::string> allowed;
    std::ifstream in(path, std::ios::binary);
    if (!in) return allowed;
    std::stringstream buf;
    buf << in.rdbuf();
    // Strict: invalid UTF-8 or anything but white space after the array makes the file unusable.
    nlohmann::json doc = nlohmann::json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
    // Failed parsing yields a discarded value, which is not an array, so it ends here with no
    // approvals.
    if (!doc.is_array()) return allowed;
    // A first pass over the whole array, so that one entry of another type leaves the set empty
    // rather than half filled. A string that is no IP address is merely skipped in the second
    // pass.
    for (const auto& e : doc)
        if (!e.is_string()) return allowed;
    for (const auto& e : doc)
        if (auto a = parse_ip(e.get<std::string>())) allowed.insert(ip_text(*a));
    return allowed;
}

}  // namespace ruze::remote
