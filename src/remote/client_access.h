// Approval of clients on other machines: address texts, the approval check, the operator's
// approve/deny/list actions and the approved-clients file.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "remote/http_server.h"

namespace ruze::remote {

// At most this many clients wait for the operator; a new one pushes out the oldest, so a host
// rotating its addresses cannot fill memory.
inline constexpr std::size_t max_pending_clients = 256;

inline constexpr std::string_view refusal_text = "Not authorized - approve this client in the DORV Ruze window\n";

// One whole IPv4 address (no leading zeros) or IPv6 address in any standard form; nothing around it.
std::optional<PeerAddress> parse_ip(std::string_view text);
// Dotted IPv4, or IPv6 in the compressed form of RFC 5952 (IPv4-mapped with a dotted tail).
std::string ip_text(const PeerAddress& addr);

// True when the peer may be served; otherwise it is queued as pending (unless denied).
bool check_client_access(core::Locked<core::ClientAccess>& access, const PeerAddress& peer);
// The same answer, with nothing queued: for the server's accept.
bool client_approved(core::Locked<core::ClientAccess>& access, const PeerAddress& peer);

std::vector<std::string> pending_clients(core::Locked<core::ClientAccess>& access);

struct ApproveOutcome {
    std::optional<std::string> error;       // "invalid IP: {}": nothing changed
    std::optional<std::string> write_error; // the approval holds for this run only
};
ApproveOutcome approve_client_ip(core::Locked<core::ClientAccess>& access, std::string_view ip,
                                 const std::string& file_path);
// The error text, or none on success.
std::optional<std::string> deny_client_ip(core::Locked<core::ClientAccess>& access, std::string_view ip);

// "[\n  \"a\",\n  \"b\"\n]", or "[]" for none; addresses sorted by their bytes.
std::string approved_file_text(const std::set<std::string>& allowed);
std::string acl_file_path();
// The approved addresses of the file; empty when it is missing or is not an array of strings.
std::set<std::string> load_approved_clients(const std::string& path);

}  // namespace ruze::remote
