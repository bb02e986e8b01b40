// Recording synchronisation between two real instances on loopback, the download route it
// fetches from, and peers that lie, break off or never answer: those must change nothing here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "support/nvr_tree.h"
#include "support/orvane_fixture.h"
#include "support/scoped_tz.h"

namespace rs_sync_test {

namespace fs = std::filesystem;
using zeri::test::message;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;

// A peer that answers from a script with raw bytes: whatever a broken or hostile server sends.
class ScriptedPeer {
public:
    // Gets the request head ("GET /path?q HTTP/1.1\r\n..."), gives the bytes to send before closing.
    using Script = std::function<std::string(const std::string& head)>;

    // Binds to port 0 on loopback, so the system picks a free port, which is then read back for
    // port(). The socket listens before the thread starts. A client may therefore connect as soon
    // as the constructor returns, and it waits in the backlog until it is accepted.
    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("scripted peer cannot listen");
        // getsockname takes the size of the buffer in `len` and writes the used size back, so it
        // must be set beforehand.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Last step, because serve() uses the listening socket and the script at once.
        thread_ = std::thread([this] { serve(); });
    }
    // Ends the thread before the members it uses are destroyed. Shutting the listening socket down
    // makes a blocked accept() return an error, on which serve() leaves its loop.
    ~ScriptedPeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // Also waits for a script that is still running, so a script has to come to an end by
        // itself.
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, as the serving thread may be adding a head at the same
    // moment.
    std::vector<std::string> heads() const {
        std::lock_guard lock(mu_);
        return heads_;
    }

private:
    // Handles one connection after the other, one request each, all on the one thread. A script
    // therefore never runs twice at once and may count its calls without a lock, but a script that
    // waits also holds up every later connection.
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            // The head can arrive in several pieces, so it is collected up to the blank line. If
            // the client closes early or reading fails, what has come so far is still recorded and
            // passed to the script.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                // Recorded before the answer is sent, so whoever has received an answer also finds
                // its request in heads(). The lock is released before the script runs, which may
                // take long.
                std::lock_guard lock(mu_);
                heads_.push_back(head);
            }
            const std::string out = script_(head);
            // send() may accept only a part of a large answer, so it goes on from `sent`.
            // MSG_NOSIGNAL turns a connection that the client has closed into an error return,
            // where SIGPIPE would otherwise end the whole test process.
            for (std::size_t sent = 0; sent < out.size();) {
                const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }

    Script script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Written by the destructor's thread and read by the serving thread.
    std::atomic<bool> stop_{false};
    // Declared before the mutex and the heads but started only in the constructor's body, when
    // those exist already.
    std::thread thread_;
    // Mutable so that heads() can lock it while being const.
    mutable std::mutex mu_;
    std::vector<std::string> heads_;
};

// The length is taken from `body`, so this always makes a complete answer. Cases that need a
// broken one write their bytes by hand.
std::string http_reply(unsigned status, std::string_view body, std::string_view type = "application/json") {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status, type, body.size(), body);
}

// Takes what stands between the first two blanks. For "GET /a?b HTTP/1.1" they are at 3 and 8, so
// four characters from position 4 give "/a?b". The query stays part of the result, still
// percent-encoded.
std::string target_of(const std::string& head) {
    const auto a = head.find(' ');
    const auto b = head.find(' ', a + 1);
    return head.substr(a + 1, b - a - 1);
}

// Every regular file below `dir`: relative path -> its size and a hash of its bytes (short enough
// to read in a failure).
std::string digest(const std::string& bytes) {
    // std::hash need not give the same value in another run, so digests are compared only with
    // digests made in this process and never with literals.
    return fmt::format("{} bytes #{:016x}", bytes.size(), std::hash<std::string>{}(bytes));
}
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // A directory that does not exist gives an empty map, just as one without files does.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Directories leave no trace in the result, an empty one included. Tests that care about
        // leftovers compare dirs() too.
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        out[fs::relative(e.path(), dir).string()] = digest(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return out;
}

// Every directory below `dir`.
std::vector<std::string> dirs(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    // The iterator gives no fixed order, so the list is sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// Creates the directories above the file and replaces an existing file. The stream is a temporary,
// so the file is closed and its bytes are written when the statement ends.
void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Gives the same bytes for the same length and seed, so expected content can be made anew and need
// not be kept. The term `i * 131` alone would repeat every 256 bytes. Adding `i >> 7` shifts each
// following 256 bytes by 2, so a block that was repeated or swapped with its neighbour changes the
// digest.
std::string noise(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7919 + (i >> 7)) & 0xFF);
    return s;
}

// A peer's search answer listing these (file_path, file_name) pairs.
std::string list_of(const std::vector<std::pair<std::string, std::string>>& files) {
    // Built as JSON values and not as text, because some tests list paths with control characters,
    // which the serialiser has to escape. No file_size is given, so these lists set no limit to a
    // download.
    boost::json::array list;
    for (const auto& [path, name] : files) list.push_back({{"file_name", name}, {"file_path", path}});
    return boost::json::serialize(boost::json::object{{"code", 200}, {"list", list}});
}

// What the peer's download of the file `name` answers.
std::string peer_copy(const std::string& name) { return "peer copy of " + name; }

// A peer's script: its search answers `listed`, and each download the file's peer copy.
ScriptedPeer::Script listing(const std::vector<std::pair<std::string, std::string>>& listed) {
    // Keeps a reference to `listed`, so the vector has to outlive every peer that uses the script.
    return [&listed](const std::string& head) {
        const std::string target = target_of(head);
        if (target.starts_with("/v1/apps/")) return http_reply(200, list_of(listed));
        // The name is what follows the last "=", which relies on file_name being the last
        // parameter of the download request and on names that need no escapes.
        return http_reply(200, peer_copy(target.substr(target.rfind('=') + 1)), "application/octet-stream");
    };
}

// The files downloaded from `peer`, in the order asked for.
std::vector<std::string> fetched_from(const ScriptedPeer& peer) {
    std::vector<std::string> fetched;
    // The search request is in heads() as well and is passed over, so only downloads remain.
    for (const auto& head : peer.heads())
        if (const std::string target = target_of(head); target.starts_with("/v1/server/download"))
            fetched.push_back(target.substr(target.rfind('=') + 1));
    return fetched;
}

// How often `text` stands in `log`.
std::size_t count_of(const std::string& log, std::string_view text) {
    // Counts occurrences that do not overlap. The search moves on by the length of `text`, so
    // `text` must not be empty.
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

// The two directory levels below a stream: a publish directory and in it a record-start directory,
// which holds the segments. The test recordings begin at 10:00:00, like the window that
// start_body() asks for.
constexpr const char* kPublish = "20240615_100000_000";
constexpr const char* kRecord = "20240615_1000";
// A second publish of the same hour: the same record-start name below another publish directory.
constexpr const char* kPublish2 = "20240615_100100_000";

// The path is put into the JSON text unescaped, so `root` must not contain quotes or backslashes.
std::string app_json(const fs::path& root) {
    return fmt::format(R"({{"app_type":"live","source_type":"RTMP_PUSH","record":{{"path":"{}","max_days":7}}}})",
                       root.string());
}

// An instance of one live application, recording below `root`.
OrvaneOptions recording_below(const fs::path& root) {
    OrvaneOptions options;
    options.templates = false;
    // The application is called live, so its recordings lie in `root`/live/ followed by the stream
    // name.
    options.files.emplace_back("conf/live/application.json", app_json(root));
    return options;
}

// Two real servers, `peer_` and `local_`, are shared by the tests and keep their recordings in
// separate roots of one temporary directory. Files stay after a test, so each test that places
// recordings uses a stream name of its own.
class RecordingSync : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The zone is set before the instances start, because the window and the directory names
        // are local times. The directory comes next, since both roots are derived from it.
        tz_ = std::make_unique<zeri::test::ScopedTz>("Europe/Berlin");
        dir_ = std::make_unique<zeri::test::TempDir>();
        peer_ = std::make_unique<Orvane>(recording_below(peer_root()));
        local_ = std::make_unique<Orvane>(recording_below(local_root()));
    }
    // Stops the instances before the directory they record in goes away, and puts the zone back
    // last.
    static void TearDownTestSuite() {
        local_.reset();
        peer_.reset();
        dir_.reset();
        tz_.reset();
    }
    // Scripted peers name paths below this root as well, so their lists look like those of the
    // real peer.
    static fs::path peer_root() { return dir_->path() / "peer"; }
    static fs::path local_root() { return dir_->path() / "local"; }
    static fs::path local_stream(std::string_view s) { return local_root() / "live" / s; }
    // `k` counts seconds from 10:00:00: seg(60) starts at 10:01:00 and seg(1800) at 10:30:00.
    static std::string seg(int k) { return zeri::test::nvr::segment_name(k); }

    // Asks for the window from 10:00:00 to 10:02:00, so seg(0) to seg(119) belong to it and
    // seg(120) does not. `extra` is pasted behind the last member and needs its own leading comma.
    // `port` is wider than a real port so that 70000 can be sent.
    static std::string start_body(std::uint32_t port, std::string_view stream, std::string_view extra = "") {
        return fmt::format(R"({{"ip_addr":"127.0.0.1","port":{},"stream_name":"{}","date":"20240615",)"
                           R"("start_time":"10:00:00","end_time":"10:02:00"{}}})",
                           port, stream, extra);
    }
    // Starts a synchronisation on `on` (the suite's local instance when none) and waits for its final state.
    static boost::json::object sync(std::uint16_t port, std::string_view stream, const Orvane* on = nullptr) {
        const Orvane& here = on ? *on : *local_;
        // The start answers as soon as the peer's list has been accepted. The files are fetched
        // afterwards, so the outcome has to be asked for with the task id.
        const auto started = here.rs("POST", "/v1/server/syncRecordingFile", start_body(port, stream));
        EXPECT_EQ(started.status, 200) << started.body;
        const auto reply = boost::json::parse(started.body).as_object();
        EXPECT_EQ(reply.at("message"), "sync recording file has started!");
        const std::string id(reply.at("taskId").as_string());
        // The request names no application, and the id shows that live is then taken.
        EXPECT_TRUE(id.starts_with(fmt::format("live_{}_", stream))) << id;
        boost::json::object state;
        // Status 1 means running and 0 means ended, with or without success, so the counters in
        // the returned object tell what was done. `state` is set again by every poll and holds the
        // last reply.
        EXPECT_TRUE(zeri::test::eventually(
            [&] {
                const auto r = here.rs("GET", "/v1/server/syncRecord/" + id);
                state = boost::json::parse(r.body).as_object();
                return state.at("status") == 0;
            },
            std::chrono::minutes(2)));
        return state;
    }

    static std::unique_ptr<zeri::test::ScopedTz> tz_;
    static std::unique_ptr<zeri::test::TempDir> dir_;
    static std::unique_ptr<Orvane> peer_;
    static std::unique_ptr<Orvane> local_;
};
std::unique_ptr<zeri::test::ScopedTz> RecordingSync::tz_;
std::unique_ptr<zeri::test::TempDir> RecordingSync::dir_;
std::unique_ptr<Orvane> RecordingSync::peer_;
std::unique_ptr<Orvane> RecordingSync::local_;

TEST_F(RecordingSync, TwoInstancesReplaceTheWindowByteForByte) {
    const fs::path peer_cam = peer_root() / "live" / "cam";
    // All four lie in the window, at seconds 0, 1, 2 and 60, spread over two publish directories.
    // One is empty, which must count as a file like the others.
    std::map<std::string, std::string> peer_files = {
        {fmt::format("{}/{}/{}", kPublish, kRecord, seg(0)), noise(10000, 1)},
        {fmt::format("{}/{}/{}", kPublish, kRecord, seg(1)), noise(4097, 2)},
        {fmt::format("{}/{}/{}", kPublish, kRecord, seg(2)), ""},
        {fmt::format("{}/{}/{}", kPublish2, kRecord, seg(60)), noise(300000, 3)},
    };
    for (auto& [rel, bytes] : peer_files) {
        // Writes the real bytes first and then replaces them in the map by their digest, so that
        // the map can be compared directly with what tree() returns.
        put(peer_cam / rel, bytes);
        bytes = digest(bytes);
    }
    // Here: an older copy of one peer file, a file the peer lacks, and one after the window.
    const fs::path cam = local_stream("cam");
    // The first three lie in the window and must make way, whether the peer has the file or not.
    // Two of them share the name seg(5), so they can be kept apart only by their publish
    // directory. The fourth starts at 10:30:00 and must stay.
    put(cam / kPublish / kRecord / seg(0), "old copy");
    put(cam / kPublish / kRecord / seg(5), "only here");
    put(cam / kPublish2 / kRecord / seg(5), "same name, other publish");
    const std::string later = fmt::format("20240615_103000_000/20240615_1030/{}", seg(1800));
    put(cam / later, "after the window");

    const auto state = sync(peer_->rest_port(), "cam");
    // Three files here were in the window and four came from the peer.
    EXPECT_EQ(boost::json::serialize(state), R"({"status":0,"removed":3,"sync":4})");

    auto here = tree(cam);
    std::map<std::string, std::string> removed, placed;
    for (auto& [rel, bytes] : here) {
        // Replaced files are not deleted but moved below removed/ with their old relative path.
        // That prefix has 8 characters, which substr(8) cuts off to make the paths comparable.
        if (rel.starts_with("removed/"))
            removed[rel.substr(8)] = bytes;
        else
            placed[rel] = bytes;
    }
    // What stands in place is exactly the peer's set plus the one file outside the window. "only
    // here" is gone from there although the peer has nothing under that name.
    auto expected = peer_files;
    expected[later] = digest("after the window");
    EXPECT_EQ(placed, expected);
    EXPECT_EQ(removed, (std::map<std::string, std::string>{
                           {fmt::format("{}/{}/{}", kPublish, kRecord, seg(0)), digest("old copy")},
                           {fmt::format("{}/{}/{}", kPublish, kRecord, seg(5)), digest("only here")},
                           {fmt::format("{}/{}/{}", kPublish2, kRecord, seg(5)), digest("same name, other publish")},
                       }));
    // The peer's files are where they were.
    EXPECT_EQ(tree(peer_cam), peer_files);
}

// A publish directory here that is a link out of the stream's directory: nothing is made there.
TEST_F(RecordingSync, NoDirectoryIsMadeThroughALinkThatLeadsOut) {
    put(peer_root() / "live" / "linked" / kPublish / kRecord / seg(0), noise(1000, 7));
    const fs::path outside = dir_->path() / "outside-linked";
    fs::create_directories(outside);
    fs::create_directories(local_stream("linked"));
    // The link has the very name of the publish directory that the peer's file needs, so creating
    // the record directory or placing the file below it would end up in `outside`.
    fs::create_symlink(outside, local_stream("linked") / kPublish);

    const auto state = sync(peer_->rest_port(), "linked");
    EXPECT_EQ(state.at("sync"), 0) << boost::json::serialize(state);
    // It would hold at least a directory if the path had been followed, even with no file placed.
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(RecordingSync, StartRequestChecks) {
    // Requests with a wrong shape get 400: no JSON, an absent address, a port of the wrong type or
    // outside 1 to 65535, or a name or address with a slash or "..". A date of seven characters
    // does too. "2024-1-1" has eight characters and fails only when read as a date, like month 13
    // or hour 24, and that gives 500. An unknown application gives 500 as well.
    const struct {
        std::string body;
        long status;
        const char* text;
    } cases[] = {
        {"not json", 400, "invalid request!"},
        {R"({"port":1,"stream_name":"s","date":"20240615","start_time":"10:00:00","end_time":"10:00:01"})", 400,
         "invalid request!"},
        {start_body(0, "s"), 400, "invalid request!"},
        {start_body(70000, "s"), 400, "invalid request!"},
        {R"({"ip_addr":"127.0.0.1","port":"8080","stream_name":"s","date":"20240615","start_time":"10:00:00","end_time":"10:00:01"})",
         400, "invalid request!"},
        {R"({"ip_addr":"127.0.0.1","port":-1,"stream_name":"s","date":"20240615","start_time":"10:00:00","end_time":"10:00:01"})",
         400, "invalid request!"},
        {R"({"ip_addr":"127.0.0.1","port":80.5,"stream_name":"s","date":"20240615","start_time":"10:00:00","end_time":"10:00:01"})",
         400, "invalid request!"},
        {R"({"ip_addr":"a/b","port":80,"stream_name":"s","date":"20240615","start_time":"10:00:00","end_time":"10:00:01"})",
         400, "invalid request!"},
        {R"({"ip_addr":"127.0.0.1:80/x?","port":80,"stream_name":"s","date":"20240615","start_time":"10:00:00","end_time":"10:00:01"})",
         400, "invalid request!"},
        {start_body(80, "s", R"(,"app_name":"")"), 400, "invalid request!"},
        {start_body(80, "s", R"(,"app_name":"..")"), 400, "invalid request!"},
        {start_body(80, ".."), 400, "invalid request!"},
        {start_body(80, "a/b"), 400, "invalid request!"},
        {R"({"ip_addr":"127.0.0.1","port":80,"stream_name":"s","date":"2024061","start_time":"10:00:00","end_time":"10:00:01"})",
         400, "invalid request!"},
        // numbers that name no instant, or no numbers at all
        {R"({"ip_addr":"127.0.0.1","port":80,"stream_name":"s","date":"2024-1-1","start_time":"10:00:00","end_time":"10:00:01"})",
         500, "internal error!"},
        {R"({"ip_addr":"127.0.0.1","port":80,"stream_name":"s","date":"20241301","start_time":"10:00:00","end_time":"10:00:01"})",
         500, "internal error!"},
        {R"({"ip_addr":"127.0.0.1","port":80,"stream_name":"s","date":"20240615","start_time":"24:00:00","end_time":"10:00:01"})",
         500, "internal error!"},
        {start_body(80, "s", R"(,"app_name":"nope")"), 500, "internal error!"},
    };
    for (const auto& c : cases) {
        const auto r = local_->rs("POST", "/v1/server/syncRecordingFile", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, message(c.status, c.text)) << c.body;
    }
    // Has the form of a real task id but belongs to no task that was started.
    const auto unknown = local_->rs("GET", "/v1/server/syncRecord/live_cam_1");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, message(404, "can not find the sync task id"));
}

TEST_F(RecordingSync, PeerListOutcomes) {
    // Only a 404 of the peer is passed on as 404, and the other failures become 500. The text for
    // a body that is no JSON has no exclamation mark, unlike its neighbours. The last answer
    // announces 100 bytes and closes after a few, which counts as a failure of the connection and
    // not of the content.
    const struct {
        std::string reply;
        long status;
        const char* text;
    } cases[] = {
        {http_reply(404, R"({"code":404,"message":"can not find the app info"})"), 404, "sync recording file fail!"},
        {http_reply(500, "{}"), 500, "sync recording file fail!"},
        {http_reply(200, "not json"), 500, "sync recording file fail"},
        {http_reply(200, R"({"code":200,"list":[]})"), 500, "sync recording file fail!"},
        {http_reply(200, R"({"code":200,"list":{}})"), 500, "sync recording file fail!"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\"", 500, "network exception"},
    };
    const fs::path cam = local_stream("quiet");
    put(cam / kPublish / kRecord / seg(0), "mine");
    const auto before = tree(cam);
    for (const auto& c : cases) {
        // A new peer for each case, so heads() holds the requests of this case alone.
        ScriptedPeer peer([&](const std::string&) { return c.reply; });
        const auto r = local_->rs("POST", "/v1/server/syncRecordingFile", start_body(peer.port(), "quiet"));
        EXPECT_EQ(r.status, c.status) << c.reply;
        EXPECT_EQ(r.body, message(c.status, c.text)) << c.reply;
        // Stops the test here if nothing came, since the next line reads the first head.
        ASSERT_EQ(peer.heads().size(), 1u);
        const auto head = peer.heads()[0];
        // The times are sent percent-encoded, 10:00:00 as 10%3A00%3A00, and file_format is sent
        // with an empty value.
        EXPECT_EQ(target_of(head), "/v1/apps/live/streams/quiet/recording?date=20240615&start_time=10%3A00%3A00"
                                   "&end_time=10%3A02%3A00&file_format=");
        EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    }
    // Nobody listening.
    const auto closed = zeri::test::free_tcp_port();
    // Connecting to a port without a listener must end with the same message as an answer that
    // breaks off.
    const auto r = local_->rs("POST", "/v1/server/syncRecordingFile", start_body(closed, "quiet"));
    EXPECT_EQ(r.body, message(500, "network exception"));
    // Compared once after all cases, since none of them may have touched the stream, not even by
    // leaving an empty directory.
    EXPECT_EQ(tree(cam), before);
    EXPECT_EQ(dirs(cam), (std::vector<std::string>{kPublish, fmt::format("{}/{}", kPublish, kRecord)}));
}

// A peer whose list is fine but whose files are not: nothing here may change.
TEST_F(RecordingSync, HostileOrBrokenPeersChangeNothing) {
    const std::string good_path = (peer_root() / "live" / "h" / kPublish / kRecord).string();
    const std::string full = http_reply(200, "whole file", "application/octet-stream");
    // Each peer lists two files, delivers the first in full and fails on the second in its own
    // way: 1000 bytes announced but 9 sent, chunks without the closing zero chunk, a 404, or a
    // connection closed without a byte. The good first file must not be put in place on its own,
    // as a window is replaced as a whole or not at all.
    const struct {
        const char* what;
        std::string list;
        std::string second_file;  // the answer to the download of the second listed file
    } cases[] = {
        {"a body cut short", list_of({{good_path, seg(0)}, {good_path, seg(1)}}),
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n\r\nonly some"},
        {"chunks without their end", list_of({{good_path, seg(0)}, {good_path, seg(1)}}),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
        {"a file the peer cannot open", list_of({{good_path, seg(0)}, {good_path, seg(1)}}),
         http_reply(404, "File not found", "text/plain")},
        {"no answer at all", list_of({{good_path, seg(0)}, {good_path, seg(1)}}), ""},
    };
    const fs::path cam = local_stream("h");
    put(cam / kPublish / kRecord / seg(0), "mine 0");
    put(cam / kPublish / kRecord / seg(1), "mine 1");
    const auto before = tree(cam);
    const auto before_dirs = dirs(cam);
    for (const auto& c : cases) {
        // Touched only on the peer's thread, which serves one request at a time. The answer is
        // chosen by the order of arrival and not by the name asked for.
        int downloads = 0;
        ScriptedPeer peer([&](const std::string& head) {
            if (target_of(head).starts_with("/v1/apps/")) return http_reply(200, c.list);
            return ++downloads == 1 ? full : c.second_file;
        });
        const auto state = sync(peer.port(), "h");
        EXPECT_EQ(boost::json::serialize(state), R"({"status":0,"removed":0,"sync":0})") << c.what;
        EXPECT_EQ(tree(cam), before) << c.what;
        // Catches directories left over from the downloads, which tree() does not show while they
        // are empty.
        EXPECT_EQ(dirs(cam), before_dirs) << c.what;
        for (const auto& head : peer.heads()) {
            const auto t = target_of(head);
            if (!t.starts_with("/v1/server/download")) continue;
            // Downloads ask to keep the connection, whereas the list request asks to close it.
            EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << head;
            EXPECT_EQ(t.find(".."), std::string::npos) << t;
        }
    }
}

// A peer listing files of other streams, other times or with paths that are no plain text: only
// the window's files of the stream are fetched and land, and one warning counts the others.
TEST_F(RecordingSync, OnlyTheStreamsFilesOfTheWindowAreTaken) {
    const fs::path peer_w = peer_root() / "live" / "w";
    const std::string good = (peer_w / kPublish / kRecord).string();
    // seg(119) starts in the last second before 10:02:00, while seg(120) in the next list starts
    // exactly at the end, which is excluded.
    const std::vector<std::pair<std::string, std::string>> window = {{good, seg(0)}, {good, seg(1)}, {good, seg(119)}};
    // Each entry breaks one rule: the time, the stream, the application, or a control character in
    // the path. Where the path is the reason, the segment itself lies in the window, so it cannot
    // be refused for its time.
    const std::vector<std::pair<std::string, std::string>> foreign = {
        {good, seg(120)},  // starts where the window ends
        {good, seg(600)},
        {(peer_w / "20240615_103000_000" / "20240615_1030").string(), seg(1800)},
        {(peer_root() / "live" / "other" / kPublish / kRecord).string(), seg(2)},
        {(peer_root() / "vod" / "w" / kPublish / kRecord).string(), seg(3)},
        {(peer_root() / "a\u0001b" / "live" / "w" / kPublish / kRecord).string(), seg(4)},
        {(peer_root() / "a\nb" / "live" / "w" / kPublish / kRecord).string(), seg(5)},
    };
    auto listed = window;
    // Placed after the first good entry, so the good files behind them are reached only if a bad
    // entry is skipped and does not end the list.
    listed.insert(listed.begin() + 1, foreign.begin(), foreign.end());
    ScriptedPeer peer(listing(listed));
    const fs::path w = local_stream("w");
    put(w / kPublish / kRecord / seg(0), "old copy");
    put(w / kPublish / kRecord / seg(600), "after the window");
    // The log is shared by the whole suite, so the warnings of earlier tests are counted first and
    // subtracted later.
    const auto warnings_before = count_of(local_->read("logs/zeri-error.log"), "recording files listed by the remote server");

    // One file was moved away, seg(0), and three were fetched. seg(600) starts at 10:10:00 and is
    // not touched.
    EXPECT_EQ(boost::json::serialize(sync(peer.port(), "w")), R"({"status":0,"removed":1,"sync":3})");
    std::map<std::string, std::string> expected;
    for (const auto& [path, name] : window)
        expected[fmt::format("{}/{}/{}", kPublish, kRecord, name)] = digest(peer_copy(name));
    expected[fmt::format("{}/{}/{}", kPublish, kRecord, seg(600))] = digest("after the window");
    expected[fmt::format("removed/{}/{}/{}", kPublish, kRecord, seg(0))] = digest("old copy");
    EXPECT_EQ(tree(w), expected);
    // Only the directory named after the peer's address remains below sync/, with no file in it,
    // as tree() has shown.
    EXPECT_EQ(dirs(w / "sync"), (std::vector<std::string>{"127.0.0.1"}));

    // The order of the list is kept, and none of the skipped files was even asked for.
    EXPECT_EQ(fetched_from(peer), (std::vector<std::string>{seg(0), seg(1), seg(119)}));
    const auto log = local_->read("logs/zeri-error.log");
    // Seven files were skipped, yet there is one warning and not one for each.
    EXPECT_EQ(count_of(log, "recording files listed by the remote server") - warnings_before, 1u) << log;
    // the product's bound where no test run lowers it
    EXPECT_EQ(count_of(log, fmt::format("skip {} of the {} recording files listed by the remote server : not of the "
                                        "stream in the time range, or past the first 100000\n",
                                        foreign.size(), listed.size())),
              1u)
        << log;
}

// More files of the window than the bound: the first ones are taken, one warning counts the rest.
// The bound is lowered for the run (ZERI_BOUNDS), so the list need not be as long as the product's.
TEST_F(RecordingSync, FilesPastTheBoundAreSkipped) {
    // Seven files are listed, of which the first four may be taken.
    constexpr std::size_t kBound = 4, kPast = 3;
    const fs::path root = dir_->path() / "bounded";
    OrvaneOptions options = recording_below(root);
    options.env = {{"ZERI_BOUNDS", fmt::format("sync_peer_files={}", kBound)}};
    // An instance of its own with its own root, so the lowered bound does not reach the other
    // tests, which use `local_`.
    const Orvane bounded(options);

    const std::string path = (peer_root() / "live" / "many" / kPublish / kRecord).string();
    std::vector<std::pair<std::string, std::string>> listed;
    // Seconds 0 to 6 all lie in the window and belong to the stream, so the bound is the only
    // reason to skip a file.
    for (std::size_t k = 0; k < kBound + kPast; ++k) listed.emplace_back(path, seg(static_cast<int>(k)));
    ScriptedPeer peer(listing(listed));
    // Nothing is moved away, because the new root holds no recordings yet.
    EXPECT_EQ(boost::json::serialize(sync(peer.port(), "many", &bounded)), R"({"status":0,"removed":0,"sync":4})");

    std::map<std::string, std::string> expected;
    std::vector<std::string> first;
    for (std::size_t k = 0; k < kBound; ++k) {
        first.push_back(listed[k].second);
        expected[fmt::format("{}/{}/{}", kPublish, kRecord, first.back())] = digest(peer_copy(first.back()));
    }
    EXPECT_EQ(tree(root / "live" / "many"), expected);
    // The files past the bound are not fetched at all, so the limit is applied before the
    // downloads and not after them.
    EXPECT_EQ(fetched_from(peer), first);
    const auto log = bounded.read("logs/zeri-error.log");
    // Reads "skip 3 of the 7 ... past the first 4" here, so the lowered bound shows in the message
    // too.
    EXPECT_EQ(count_of(log, fmt::format("skip {} of the {} recording files listed by the remote server : not of the "
                                        "stream in the time range, or past the first {}\n",
                                        kPast, kBound + kPast, kBound)),
              1u)
        << log;
}

// A list with nothing of the stream's window fails as an empty list does: nothing is fetched,
// nothing here changes.
TEST_F(RecordingSync, AListOfForeignFilesFailsAsAnEmptyOne) {
    const std::string good = (peer_root() / "live" / "f" / kPublish / kRecord).string();
    // Every entry of every list has to be skipped: names with slashes or no name, paths through
    // "..", the reserved directories removed and sync, a path without the expected levels, times
    // from 10:02:00 on, another stream, a control character, and names that are no recording
    // times. One accepted entry would already turn the answer into a 200.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
    } cases[] = {
        {"traversal names",
         {{"/a/../..", "x.ts"},
          {good, "../../../escape.ts"},
          {good, "a/b.ts"},
          {"/a/..", "c.ts"},
          {"/p/removed", "d.ts"},
          {"/sync/127.0.0.1", "e.ts"},
          {"nodir", "f.ts"},
          {good, ""}}},
        {"outside the window", {{good, seg(120)}, {good, seg(3599)}}},
        {"another stream", {{(peer_root() / "live" / "g" / kPublish / kRecord).string(), seg(0)}}},
        {"paths that are no plain text", {{(peer_root() / "x\u007f" / "live" / "f" / kPublish / kRecord).string(), seg(0)}}},
        {"no recording names", {{good, "notes.txt"}, {(peer_root() / "live" / "f" / "P" / kRecord).string(), seg(0)}}},
    };
    const fs::path f = local_stream("f");
    put(f / kPublish / kRecord / seg(0), "mine");
    const auto before = tree(f);
    const auto before_dirs = dirs(f);
    for (const auto& c : cases) {
        ScriptedPeer peer([&](const std::string& head) {
            if (target_of(head).starts_with("/v1/apps/")) return http_reply(200, list_of(c.files));
            // A download would succeed, so a file that is fetched by mistake would show in the
            // request count below.
            return http_reply(200, "whole file", "application/octet-stream");
        });
        // Calls the route directly and not through sync(), because the start itself is refused and
        // there is no task id to wait for.
        const auto r = local_->rs("POST", "/v1/server/syncRecordingFile", start_body(peer.port(), "f"));
        EXPECT_EQ(r.status, 500) << c.what;
        EXPECT_EQ(r.body, message(500, "sync recording file fail!")) << c.what;
        // The search was the only request.
        EXPECT_EQ(peer.heads().size(), 1u) << c.what;
        EXPECT_EQ(tree(f), before) << c.what;
        EXPECT_EQ(dirs(f), before_dirs) << c.what;
        const auto log = local_->read("logs/zeri-error.log");
        // Both numbers are the length of the list, for the first case "skip 8 of the 8".
        EXPECT_NE(log.find(fmt::format("skip {} of the {} recording files listed by the remote server", c.files.size(),
                                       c.files.size())),
                  std::string::npos)
            << c.what;
    }
}

// A stream with no recordings here yet keeps having none, and no directory for it appears.
TEST_F(RecordingSync, NothingStagedLeavesNoDirectoryBehind) {
    const std::string path = (peer_root() / "live" / "ghost" / kPublish / kRecord).string();
    ScriptedPeer peer([&](const std::string& head) {
        if (target_of(head).starts_with("/v1/apps/"))
            return http_reply(200, fmt::format(R"({{"code":200,"list":[{{"file_name":"{}","file_path":"{}"}}]}})", seg(0), path));
        // Announces 50 bytes and sends 5, so the only listed file fails and nothing is left to put
        // in place.
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort");
    });
    const auto state = sync(peer.port(), "ghost");
    EXPECT_EQ(boost::json::serialize(state), R"({"status":0,"removed":0,"sync":0})");
    // The downloads need a place below the stream's directory, so that directory has to be taken
    // away again along with them.
    EXPECT_FALSE(fs::exists(local_stream("ghost")));
}

// A peer that streams more than it listed, or lists more than this disk can take while keeping
// its reserve: staging stops at the bound and nothing here changes.
TEST_F(RecordingSync, DownloadsStopAtTheListedSizeAndTheDiskReserve) {
    const std::string path = (peer_root() / "live" / "big" / kPublish / kRecord).string();
    // Hides the function of the same name within this test, as these lists also need a file_size.
    auto list_of = [&](std::string_view size) {
        return http_reply(
            200, fmt::format(R"({{"code":200,"list":[{{"file_name":"{}","file_path":"{}","file_size":{}}}]}})", seg(0),
                             path, size));
    };
    // The first peer sends far more than it listed, so the limit has to act while data is still
    // arriving. The second sends just a few bytes, so only the listed size can be the reason to
    // refuse it.
    const struct {
        const char* what;
        const char* size;
        std::string body;
        const char* warning;
    } cases[] = {
        {"8 MiB where 500 bytes were listed", "500", noise(std::size_t{8} << 20, 4),
         "it is longer than the 500 bytes listed by the remote server"},
        {"2^60 bytes listed", "1152921504606846976", "small",
         "the file system would have less than 5 % or 1 GiB free"},
    };
    const fs::path cam = local_stream("big");
    const std::string mine = noise(500, 5);
    // This file lies in the window and would be moved to removed/ if the synchronisation went
    // ahead.
    put(cam / kPublish / kRecord / seg(0), mine);
    const auto before = tree(cam);
    const auto before_dirs = dirs(cam);
    for (const auto& c : cases) {
        ScriptedPeer peer([&](const std::string& head) {
            if (target_of(head).starts_with("/v1/apps/")) return list_of(c.size);
            return http_reply(200, c.body, "application/octet-stream");
        });
        const auto state = sync(peer.port(), "big");
        EXPECT_EQ(boost::json::serialize(state), R"({"status":0,"removed":0,"sync":0})") << c.what;
        EXPECT_EQ(tree(cam), before) << c.what;
        EXPECT_EQ(dirs(cam), before_dirs) << c.what;
        // The warning names the file before the reason. The log is polled because the task can end
        // before the line is visible.
        EXPECT_TRUE(zeri::test::eventually([&] {
            return local_->read("logs/zeri-error.log").find(fmt::format("{} : {}", seg(0), c.warning)) !=
                   std::string::npos;
        })) << c.what << "\n" << local_->read("logs/zeri-error.log");
    }
    // A file of exactly its listed size is taken.
    const std::string theirs = noise(500, 6);
    ScriptedPeer peer([&](const std::string& head) {
        if (target_of(head).starts_with("/v1/apps/")) return list_of("500");
        return http_reply(200, theirs, "application/octet-stream");
    });
    // The listed size is an inclusive limit: 500 bytes of 500 are accepted, and the old file is
    // moved away.
    EXPECT_EQ(boost::json::serialize(sync(peer.port(), "big")), R"({"status":0,"removed":1,"sync":1})");
    EXPECT_EQ(tree(cam).at(fmt::format("{}/{}/{}", kPublish, kRecord, seg(0))), digest(theirs));
}

TEST_F(RecordingSync, SecondStartWhileOneRunsIsRefused) {
    // Set by the test and read on the peer's thread. It is declared before the peer and so
    // outlives the peer's thread.
    std::atomic<bool> release{false};
    const std::string path = (peer_root() / "live" / "busy" / kPublish / kRecord).string();
    const std::string list = fmt::format(R"({{"code":200,"list":[{{"file_name":"{}","file_path":"{}"}}]}})", seg(0), path);
    ScriptedPeer peer([&](const std::string& head) {
        if (target_of(head).starts_with("/v1/apps/")) return http_reply(200, list);
        // Holds the download back so that the task is surely still running during the second
        // start. It gives up after 100 times 50 ms, about 5 seconds, so a test that ends early
        // cannot block the peer's destructor for good.
        for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return http_reply(200, "late file", "application/octet-stream");
    });
    const auto first = local_->rs("POST", "/v1/server/syncRecordingFile", start_body(peer.port(), "busy"));
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string id(boost::json::parse(first.body).at("taskId").as_string());
    // Status 1 is a running task, and its counters stay at 0 while the file is on its way.
    EXPECT_EQ(local_->rs("GET", "/v1/server/syncRecord/" + id).body, R"({"status":1,"removed":0,"sync":0})");
    // The peer's only thread is still busy with the download, so the refusal has to come without a
    // new list from the peer.
    const auto second = local_->rs("POST", "/v1/server/syncRecordingFile", start_body(peer.port(), "busy"));
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, message(409, "the recording files of the stream are being synchronised"));
    release = true;
    // The whole reply is compared, so this waits for the end of the task and for its counters in
    // one step.
    EXPECT_TRUE(zeri::test::eventually(
        [&] { return local_->rs("GET", "/v1/server/syncRecord/" + id).body == R"({"status":0,"removed":0,"sync":1})"; },
        std::chrono::seconds(10)));
    EXPECT_EQ(tree(local_stream("busy")).at(fmt::format("{}/{}/{}", kPublish, kRecord, seg(0))), digest("late file"));
    // Free again once it ended.
    const auto third = local_->rs("POST", "/v1/server/syncRecordingFile", start_body(peer.port(), "busy"));
    // The flag is already set, so the peer does not hold this run up.
    EXPECT_EQ(third.status, 200) << third.body;
}

// A suite of its own for the download route. The inherited set-up runs again for it, with new
// instances and a new directory.
class RecordingDownload : public RecordingSync {};

TEST_F(RecordingDownload, ServesRecordedFilesOnly) {
    const fs::path dir = peer_root() / "live" / "dl" / kPublish / kRecord;
    put(dir / "big.ts", noise(10000, 9));
    put(dir / "empty.ts", "");
    // A real, readable file outside the recordings, so the refusals below cannot be due to the
    // file not being there.
    put(dir_->path() / "outside" / "secret.ts", "secret");
    // The link lies in an allowed directory but leads out of it, and sub.ts is a directory with
    // the name of a file.
    fs::create_symlink(dir_->path() / "outside" / "secret.ts", dir / "link.ts");
    fs::create_directories(dir / "sub.ts");
    // Sends the query exactly as given, so a case can contain its own escapes or repeat a
    // parameter.
    auto get = [&](const std::string& query) {
        zeri::test::CurlRequest req;
        req.url = peer_->rest_url("/v1/server/download?" + query);
        return zeri::test::curl_perform(req);
    };
    // Encodes the path in full, slashes as %2F, but leaves the name as it is, so that a case can
    // pass "..%2F" or "%00" already encoded.
    auto q = [](const fs::path& p, std::string_view name) {
        std::string out = "file_path=";
        // The loop variable is unsigned because std::isalnum is undefined for negative values,
        // which a plain char can have.
        for (unsigned char c : p.string()) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
        return out + "&file_name=" + std::string(name);
    };
    const auto big = get(q(dir, "big.ts"));
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.header("content-type"), "application/octet-stream");
    EXPECT_EQ(big.body, noise(10000, 9));
    const auto empty = get(q(dir, "empty.ts"));
    // An empty recording is a file like any other: 200 with no body, not the 404 of an absent one.
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");

    // Covers names that do not exist, absent or empty parameters, the link, the directory, ways
    // out by "..", and paths outside the recording root. The five ".." lead from the record
    // directory up to the temporary directory, so that query names the existing secret.ts. The
    // last one hides another ending behind a NUL byte.
    const std::string refused[] = {
        q(dir, "nope.ts"),
        "file_name=big.ts",
        q(dir, ""),
        q(dir, "link.ts"),
        q(dir, "sub.ts"),
        q(dir, ".."),
        q(dir, "..%2F..%2F..%2Fbig.ts"),
        q(dir / ".." / ".." / ".." / ".." / ".." / "outside", "secret.ts"),
        q(dir_->path() / "outside", "secret.ts"),
        "file_path=%2Fetc&file_name=passwd",
        "file_path=&file_name=etc%2Fpasswd",
        q(dir, "big.ts%00.txt"),
    };
    for (const auto& query : refused) {
        const auto r = get(query);
        EXPECT_EQ(r.status, 404) << query;
        // The answer is the same for each reason, so a client cannot learn from it whether a file
        // outside the recordings exists.
        EXPECT_EQ(r.body, "File not found") << query;
    }
    // The first part alone would be served. The repeated parameter makes the query itself invalid,
    // which gives 400 and not the 404 of a refused file.
    EXPECT_EQ(get(q(dir, "big.ts") + "&file_name=big.ts").status, 400);
}

}  // namespace rs_sync_test
