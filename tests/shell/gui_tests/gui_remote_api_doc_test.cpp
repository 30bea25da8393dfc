// Every curl example of docs/remote-api.md, run as it stands against the real executable under
// Xvfb, and each answer compared in form with the one the page shows: status line, header names
// and values ("…" for any text), and the body (JSON by keys and value types, other text exactly).
// The examples "from another machine" run from a second network namespace joined to the
// application's by a veth pair, so that the server sees a client that is not on this machine.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "model/state_store.h"
// After gtest and our headers: Xlib defines macros (None, Bool, Status) that clash with their names.
#include "x11_test_support.h"
#include "app_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The line number is that of the opening sh fence, and it is used to name the example in a failure
// message.
struct Example {
    std::string command;  // one curl line
    bool remote = false;  // "# from another machine"
    std::string answer;   // the block after it
    std::size_t line = 0;
};

// A small state machine walks the page line by line. An sh fence opens a new example, and the
// first http or text block after it becomes its answer; later blocks are passed over because the
// answer is no longer empty. A file that cannot be opened gives an empty list, which the test's
// minimum count catches.
std::vector<Example> read_examples(const fs::path& doc) {
    std::vector<Example> out;
    std::ifstream in(doc);
    std::string l;
    std::size_t n = 0;
    enum { Text, Command, Answer } where = Text;
    while (std::getline(in, l)) {
        ++n;
        if (where == Text && l == "```sh") {
            out.push_back({});
            out.back().line = n;
            where = Command;
        } else if (where == Command && l == "```") {
            where = Text;
        } else if (where == Command) {
            // The remote mark is tested before ordinary # comments, which are skipped. If a block
            // held several commands, the last would win, so each example needs a block of its own.
            if (l.rfind("# from another machine", 0) == 0) out.back().remote = true;
            else if (!l.empty() && l[0] != '#') out.back().command = l;
        } else if (where == Text && (l == "```http" || l == "```text") && !out.empty() && out.back().answer.empty()) {
            where = Answer;
        } else if (where == Answer && l == "```") {
            where = Text;
        } else if (where == Answer) {
            out.back().answer += l + "\n";
        }
    }
    return out;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty, or the loop would not end.
void replace_all(std::string& s, const std::string& what, const std::string& with) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) s.replace(at, what.size(), with);
}

// A shell-like split of one command line: words apart by spaces, '…' quoting (no shell runs it).
std::vector<std::string> words(const std::string& line) {
    // The flag any records that a word has begun even if it has no characters: '' yields an empty
    // argument, while repeated spaces yield nothing. For example, -d '{"a": 1}' splits into -d and
    // {"a": 1}, with the inner space kept and the quotes gone.
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) out.push_back(cur);
    return out;
}

// "…" stands for any text.
bool matches(const std::string& want, const std::string& got) {
    // Text before the first mark must match exactly, then every possible tail of got is tried
    // against the rest of the pattern. With want "a…c" and got "abc", the tails "bc" and "c" are
    // tried and the second fits. The loop includes the empty tail, so a mark at the end also
    // matches nothing at all.
    const std::string any = "…";
    const auto at = want.find(any);
    if (at == std::string::npos) return want == got;
    if (got.compare(0, at, want, 0, at) != 0) return false;
    const std::string rest = want.substr(at + any.size());
    for (std::size_t from = at; from <= got.size(); ++from)
        if (matches(rest, got.substr(from))) return true;
    return false;
}

// Values are ignored and only types, keys and lengths count. Integers and fractions are
// interchangeable, so 12 matches 12.5. The library keeps object keys sorted, so walking both
// objects in step does not depend on the order in which they were written; the size check first
// keeps the second iterator in range.
bool same_shape(const json& a, const json& b) {
    if (a.type() != b.type() && !(a.is_number() && b.is_number())) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same_shape(*ia, *ib)) return false;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_shape(a[i], b[i])) return false;
    }
    return true;
}

// For output without a status line, status and headers stay empty and everything is in body.
struct Answer {
    std::string status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The page's blocks end in a newline added by read_examples, which the real output may lack, so
// trailing blanks are dropped on both sides.
std::string trim_end(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Both the page's block and curl's output pass through here, so they are normalised alike. Line
// ends are unified first; otherwise the blank line after the headers would hold a carriage return
// and the header loop would run on into the body.
Answer parse_answer(std::string text) {
    replace_all(text, "\r\n", "\n");
    Answer a;
    if (text.rfind("HTTP/", 0) != 0) {
        a.body = trim_end(text);
        return a;
    }
    std::istringstream in(text);
    std::getline(in, a.status);
    for (std::string l; std::getline(in, l) && !l.empty();) {
        // A line without ": " is kept whole as a name with an empty value, so it still counts in
        // the comparison.
        const auto colon = l.find(": ");
        a.headers.emplace_back(l.substr(0, colon), colon == std::string::npos ? "" : l.substr(colon + 2));
    }
    std::stringstream rest;
    rest << in.rdbuf();
    a.body = trim_end(rest.str());
    return a;
}

// Why the answer differs in form from the page's, or empty when it does not.
std::string difference(const Answer& want, const Answer& got) {
    // The status line is compared exactly, with no "…" allowed, and headers must agree in number,
    // order and spelling of their names. Only header values and non-JSON bodies go through
    // matches.
    if (want.status != got.status) return "status line \"" + got.status + "\"";
    if (want.headers.size() != got.headers.size()) return std::to_string(got.headers.size()) + " headers";
    for (std::size_t i = 0; i < want.headers.size(); ++i) {
        if (want.headers[i].first != got.headers[i].first) return "header " + got.headers[i].first;
        if (!matches(want.headers[i].second, got.headers[i].second))
            return "header " + got.headers[i].first + ": " + got.headers[i].second;
    }
    if (!want.body.empty() && (want.body[0] == '{' || want.body[0] == '[')) {
        // Parsing without exceptions gives a discarded value for bad text. On the page's side that
        // is reported by itself; on the application's side its type differs from an object or
        // array, so same_shape fails.
        const json w = json::parse(want.body, nullptr, false), g = json::parse(got.body, nullptr, false);
        if (w.is_discarded()) return "the page's body is no JSON";
        if (!same_shape(w, g)) return "body " + got.body;
        return {};
    }
    if (!matches(want.body, got.body)) return "body \"" + got.body + "\"";
    return {};
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST(RemoteApiDoc, EveryExampleAnswersAsThePageShows) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-display.sh --new";
    const auto examples = read_examples(RUZE_DOC_PATH);
    // A page that could not be read or parsed would otherwise leave the loop below with nothing to
    // check.
    ASSERT_GE(examples.size(), 20u) << "the page's examples were not found";
    const fs::path tmp = fs::temp_directory_path() / ("ruze-api-doc-" + std::to_string(getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "clips");
    ruze::test::ScratchDir scratch{tmp};

    // The application and its clients in a network of the test's own; a peer namespace plays
    // the other machine. Without namespaces, the examples from another machine cannot run.
    bool have_peer = ::unshare(CLONE_NEWNET) == 0 && sh("ip link set lo up");
    pid_t peer = -1;
    if (have_peer) {
        // The child exists only to hold a second network namespace open; it sleeps until
        // PeerReaper kills it.
        peer = ::fork();
        if (peer == 0) {
            if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        // The child needs time to enter its own namespace. Were its pid used earlier, the far end
        // of the veth pair would be placed in the test's namespace instead.
        std::this_thread::sleep_for(200ms);
        const std::string p = std::to_string(peer);
        have_peer = sh("ip link add ruzeDocA type veth peer name ruzeDocB") && sh("ip link set ruzeDocB netns " + p) &&
                    sh("ip addr add 10.78.0.1/24 dev ruzeDocA") && sh("ip link set ruzeDocA up") &&
                    sh("nsenter -t " + p + " -n ip addr add 10.78.0.2/24 dev ruzeDocB") &&
                    sh("nsenter -t " + p + " -n ip link set ruzeDocB up") &&
                    sh("nsenter -t " + p + " -n ip link set lo up");
    }
    // Being a destructor, this also runs when an ASSERT leaves the test early. The check for a
    // positive pid matters: kill with -1 would signal every process the user may signal.
    struct PeerReaper {
        pid_t pid;
        ~PeerReaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } peer_reaper{peer};

    // The library the page describes.
    const std::string clip = (tmp / "clips" / "intro.mp4").string();
    ruze::test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=1",
                     "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", clip},
                    tmp);
    // The result of the ffmpeg run is not looked at, so the file's existence is the check that it
    // worked.
    ASSERT_TRUE(fs::exists(clip));
    const fs::path lad = tmp / "localappdata";
    const std::string announce = "ruze-api-doc-" + std::to_string(getpid());
    const std::uint16_t api_port = ruze::test::free_port();
    ::setenv("LOCALAPPDATA", lad.c_str(), 1);
    {
        ruze::model::State st;
        ruze::model::Settings s = ruze::model::default_settings();
        s.announce_name = announce;
        s.output_width = 320;
        s.output_height = 180;
        s.api_port = api_port;
        s.qzm_video_codec = "raw";
        st.settings = s;
        ruze::model::MediaItem m;
        m.id = "9e8d7c6b-5a49-4382-b1c0-d9e8f7a6b5c4";
        m.name = "Intro";
        m.local_path = clip;
        m.duration_secs = 12.5;
        st.media.push_back(m);
        // The scene refers to the clip by its id, so both entries must carry the same one.
        st.scenes.push_back(ruze::model::Scene{"5b0c2d4e-8f1a-4c3b-9d2e-6a7f8b9c0d1e", "Main", {m.id}, 8, 4});
        st.active_scene_id = st.scenes[0].id;
        ASSERT_TRUE(ruze::model::save_state(st).ok());
    }
    // The state is saved before this point so that it is in place at startup. The new process
    // inherits the network namespace entered above, which is what makes it reachable at 10.78.0.1.
    const pid_t pid = ruze::test::spawn({RUZE_APP_PATH}, ruze::test::app_environment(tmp, lad, announce),
                                        (tmp / "stderr.txt").string());
    ASSERT_GT(pid, 0);
    ruze::test::Reaper reaper{pid};
    const std::string base = "http://127.0.0.1:" + std::to_string(api_port);
    bool up = false;
    // Up to 600 tries with 100 ms between them give the server at least a minute; a refused
    // connection does not print 200, so the loop goes on.
    for (int i = 0; i < 600 && !up; ++i) {
        up = ruze::test::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", base + "/list/scene"}, tmp) == "200";
        if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << "no API server";

    std::size_t ran = 0;
    for (const auto& ex : examples) {
        SCOPED_TRACE("docs/remote-api.md line " + std::to_string(ex.line) + ": " + ex.command);
        ASSERT_FALSE(ex.command.empty());
        ASSERT_FALSE(ex.answer.empty()) << "no answer shown";
        if (ex.remote && !have_peer) continue;
        std::string cmd = ex.command;
        // The page's addresses, port and folder are exchanged for this run's before the line is
        // split into words.
        replace_all(cmd, "127.0.0.1:7878", "127.0.0.1:" + std::to_string(api_port));
        replace_all(cmd, "192.168.1.20:7878", "10.78.0.1:" + std::to_string(api_port));
        replace_all(cmd, "/home/op/clips", (tmp / "clips").string());
        std::vector<std::string> argv = words(cmd);
        ASSERT_EQ(argv.at(0), "curl");
        // Only the network namespace is switched, so the file paths in the command stay valid for
        // the peer.
        if (ex.remote) argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(peer), "-n"});
        const Answer got = parse_answer(ruze::test::run(argv, tmp));
        EXPECT_EQ(difference(parse_answer(ex.answer), got), "");
        ++ran;
    }
    // Without a peer exactly one example may be skipped, so a second remote example on the page
    // would need this count changed.
    EXPECT_EQ(ran, have_peer ? examples.size() : examples.size() - 1);

    // A close request ends the application cleanly.
    ASSERT_TRUE(ruze::test::request_close("DORV Ruze", 30s)) << "no window to close";
    const auto exited = ruze::test::wait_exit(pid, 30s);
    reaper.pid = 0;
    ASSERT_TRUE(exited) << "the process did not exit after the close request";
}

}  // namespace
