// Client approval: address texts, the check's record keeping, the operator's actions and the
// approved-clients file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "remote/client_access.h"
#include "remote_test_util.h"

namespace ruze::test {
namespace {

namespace fs = std::filesystem;
using remote::parse_ip;

// Calls the client approval functions directly, with no server running. The record-keeping tests
// each start from a fresh locked record, change it through checks, denials and approvals, and then
// look at what is pending, denied or allowed, or at the saved file. Order matters within such a
// test, because later expectations rest on what earlier calls left in the same record. The tests
// that touch the disk share a fixture that gives each its own temporary folder.
TEST(ClientAccess, AddressTexts) {
    struct Case {
        const char* in;
        const char* out;  // null: refused
    } cases[] = {
        {"10.0.0.9", "10.0.0.9"},
        {"010.0.0.9", nullptr},
        {" 10.0.0.9", nullptr},
        {"10.0.0.9:80", nullptr},
        {"[::1]", nullptr},
        {"fe80::1%eth0", nullptr},
        {"256.0.0.1", nullptr},
        {"", nullptr},
        {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not compressed
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longer run wins
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // of equal runs, the first
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
        {"::", "::"},
        {"::1", "::1"},
    };
    for (const auto& c : cases) {
        auto a = parse_ip(c.in);
        if (!c.out) {
            EXPECT_FALSE(a) << c.in;
            // A refused text leaves no address to format, so the round ends here.
            continue;
        }
        // Fatal on failure, since the next check dereferences the result.
        ASSERT_TRUE(a) << c.in;
        EXPECT_EQ(remote::ip_text(*a), c.out) << c.in;
    }
}

TEST(ClientAccess, CheckQueuesOnceHonoursDenialAndCapsThePendingList) {
    core::Locked<core::ClientAccess> acc;
    const auto peer = *parse_ip("192.168.1.50");
    // Ten refused checks from one address must leave a single pending entry.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(remote::check_client_access(acc, peer));
    EXPECT_EQ(remote::pending_clients(acc), std::vector<std::string>{"192.168.1.50"});

    // Loopback passes whatever the record says, and leaves it as it is.
    ASSERT_FALSE(remote::deny_client_ip(acc, "127.0.0.5"));
    // This address was denied just above and still passes, so loopback outranks a denial and
    // covers more than 127.0.0.1.
    EXPECT_TRUE(remote::check_client_access(acc, *parse_ip("127.0.0.5")));
    EXPECT_TRUE(remote::check_client_access(acc, *parse_ip("::1")));

    // Denied: refused, never pending again.
    ASSERT_FALSE(remote::deny_client_ip(acc, "192.168.1.50"));
    // Denying also takes the address off the pending list, where the earlier checks had put it.
    EXPECT_TRUE(remote::pending_clients(acc).empty());
    EXPECT_FALSE(remote::check_client_access(acc, peer));
    EXPECT_TRUE(remote::pending_clients(acc).empty());

    // A host rotating its addresses pushes out the oldest.
    for (int i = 0; i < 300; ++i) {
        remote::PeerAddress a = *parse_ip("2001:db8::");
        // The counter fills the last two bytes, high byte first, so each round is a new address:
        // 299 is 0x012b and prints as 2001:db8::12b.
        a.bytes[14] = static_cast<std::uint8_t>(i >> 8);
        a.bytes[15] = static_cast<std::uint8_t>(i);
        remote::check_client_access(acc, a);
    }
    auto pending = remote::pending_clients(acc);
    ASSERT_EQ(pending.size(), remote::max_pending_clients);
    // Rounds 0 to 43 were pushed out, so the oldest one left is 44, or 0x2c.
    EXPECT_EQ(pending.front(), "2001:db8::2c");  // 300 - 256
    EXPECT_EQ(pending.back(), "2001:db8::12b");

    EXPECT_EQ(remote::deny_client_ip(acc, "nope"), "invalid IP: nope");
}

class AclFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the path is set here; no "sub" folder is made, so a test that writes the file
        // itself must create it first.
        path_ = dir_ + "/sub/dorv-ruze-acl.json";
    }
    // Binary mode lets tests compare the exact bytes; a file that cannot be opened reads as an
    // empty string.
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    TempDir tmp;
    // Refers to the string inside tmp, so tmp must stay declared first.
    const std::string& dir_ = tmp.path();
    std::string path_;
};

TEST_F(AclFile, ApprovalsAreWrittenSortedAndReadBack) {
    core::Locked<core::ClientAccess> acc;
    // One address starts out pending and the other denied, so the two approvals must clear both
    // lists.
    remote::check_client_access(acc, *parse_ip("10.0.0.9"));
    remote::deny_client_ip(acc, "10.0.0.10");
    EXPECT_FALSE(remote::approve_client_ip(acc, "10.0.0.9", path_).error);
    EXPECT_FALSE(remote::approve_client_ip(acc, "10.0.0.10", path_).error);
    EXPECT_TRUE(acc.value.pending.empty());
    EXPECT_TRUE(acc.value.denied.empty());
    EXPECT_EQ(read(), "[\n  \"10.0.0.10\",\n  \"10.0.0.9\"\n]");
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
    EXPECT_TRUE(remote::check_client_access(acc, *parse_ip("10.0.0.10")));
    EXPECT_EQ(remote::load_approved_clients(path_), (std::set<std::string>{"10.0.0.10", "10.0.0.9"}));

    auto bad = remote::approve_client_ip(acc, "[10.0.0.1]", path_);
    EXPECT_EQ(bad.error, "invalid IP: [10.0.0.1]");
    EXPECT_EQ(acc.value.allowed.size(), 2u);
}

TEST_F(AclFile, AFailedWriteKeepsTheOldFileAndTheApprovalInMemory) {
    core::Locked<core::ClientAccess> acc;
    ASSERT_FALSE(remote::approve_client_ip(acc, "10.0.0.1", path_).write_error);
    // A directory already holding that name makes opening it for writing fail.
    fs::create_directory(path_ + ".tmp");  // the temporary file cannot be made
    auto out = remote::approve_client_ip(acc, "10.0.0.2", path_);
    // The address was accepted, so error stays empty; the disk problem is reported apart, in
    // write_error.
    EXPECT_FALSE(out.error);
    ASSERT_TRUE(out.write_error);
    EXPECT_NE(out.write_error->find(path_), std::string::npos);
    EXPECT_TRUE(acc.value.allowed.count("10.0.0.2"));
    EXPECT_EQ(read(), "[\n  \"10.0.0.1\"\n]");
}

TEST_F(AclFile, LoadingRules) {
    // An unparsable address is skipped alone, but a non-string item, a non-array, trailing text or
    // invalid UTF-8 makes the whole file count as empty.
    struct Case {
        std::string text;
        std::set<std::string> allowed;
    } cases[] = {
        {"[\"10.0.0.1\", \"not an address\", \"::FFFF:1.2.3.4\"]", {"10.0.0.1", "::ffff:1.2.3.4"}},
        {"[\"10.0.0.1\", 5]", {}},
        {"{\"10.0.0.1\": true}", {}},
        {"[\"10.0.0.1\"] x", {}},
        {" \n[\"10.0.0.1\",\"10.0.0.1\"]\t\r\n", {"10.0.0.1"}},
        {"[\"\xff\"]", {}},
    };
    fs::create_directories(dir_ + "/sub");
    for (const auto& c : cases) {
        // The unnamed stream closes at the end of this statement, so the text is on file before
        // the load.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.text;
        EXPECT_EQ(remote::load_approved_clients(path_), c.allowed) << c.text;
    }
    EXPECT_TRUE(remote::load_approved_clients(dir_ + "/missing.json").empty());
    EXPECT_EQ(remote::approved_file_text({}), "[]");
}

}  // namespace
}  // namespace ruze::test
