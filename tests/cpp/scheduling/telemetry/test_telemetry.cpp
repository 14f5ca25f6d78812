// Telemetry: endpoint texts, the snapshot's JSON and console forms, and the
// exports to a file, a loopback UDP socket and a loopback HTTP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <set>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scheduling/telemetry/http_post.hpp"
#include "scheduling/telemetry/telemetry.hpp"
#include "support/test_env.hpp"
#include "sys/atomic_write.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- endpoint texts ---------------------------------------------------------

struct EndpointCase {
    std::string text;
    int kind;  // index in TelemetryEndpoint's variant
    std::string payload;
};

void PrintTo(const EndpointCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class EndpointFromString : public ::testing::TestWithParam<EndpointCase> {};

std::string payload_of(const TelemetryEndpoint& e) {
    if (auto* f = std::get_if<TelemetryEndpoint::File>(&e.v)) return f->path;
    if (auto* u = std::get_if<TelemetryEndpoint::Udp>(&e.v)) return u->address;
    if (auto* h = std::get_if<TelemetryEndpoint::Http>(&e.v)) return h->url;
    return "";
}

TEST_P(EndpointFromString, PicksTheFirstMatchingRule) {
    const auto& c = GetParam();
    const auto e = TelemetryEndpoint::from_string(c.text);
    EXPECT_EQ(static_cast<int>(e.v.index()), c.kind) << c.text;
    EXPECT_EQ(payload_of(e), c.payload) << c.text;
}

constexpr int kFile = 0, kUdp = 1, kHttp = 2, kStdout = 3, kDisabled = 4;

INSTANTIATE_TEST_SUITE_P(
    Texts, EndpointFromString,
    ::testing::Values(EndpointCase{"", kDisabled, ""}, EndpointCase{"disabled", kDisabled, ""},
                      EndpointCase{"Disabled", kFile, "Disabled"}, EndpointCase{"local", kStdout, ""},
                      EndpointCase{"stdout", kStdout, ""}, EndpointCase{"stdout2", kFile, "stdout2"},
                      EndpointCase{"udp://127.0.0.1:9000", kUdp, "127.0.0.1:9000"},
                      EndpointCase{"udp://udp://h:1", kUdp, "h:1"}, EndpointCase{"udp://", kUdp, ""},
                      EndpointCase{"file://file:///tmp/t.json", kFile, "/tmp/t.json"},
                      EndpointCase{"file://", kFile, ""}, EndpointCase{"/var/x.json", kFile, "/var/x.json"},
                      EndpointCase{"http://h:8080/ingest", kHttp, "http://h:8080/ingest"},
                      EndpointCase{"https://h/x", kHttp, "https://h/x"},
                      EndpointCase{"metrics.json", kFile, "metrics.json"}));

// ---- HTTP request parts ------------------------------------------------------

TEST(HttpTarget, HostPortAndPathOfAUrl) {
    struct Case {
        const char* url;
        const char* connect;
        const char* host;
        const char* path;
    };
    for (Case c : {Case{"http://H:8080/ingest/metrics", "H:8080", "H:8080", "/ingest/metrics"},
                   Case{"http://H", "H:80", "H", "/"}, Case{"http://http://H/a/b", "H:80", "H", "/a/b"},
                   Case{"http://127.0.0.1:9/", "127.0.0.1:9", "127.0.0.1:9", "/"}}) {
        const auto t = parse_http_target(c.url);
        EXPECT_EQ(t.connect_address, c.connect) << c.url;
        EXPECT_EQ(t.host, c.host) << c.url;
        EXPECT_EQ(t.path, c.path) << c.url;
    }
}

TEST(HttpStatus, OnlyTheStatusCodeDecides) {
    struct Case {
        const char* line;
        bool accepted;
    };
    for (Case c : {Case{"HTTP/1.1 200 OK\r\n", true}, Case{"HTTP/1.1 201 Created\r\n", true},
                   Case{"HTTP/1.0 204 No Content\r\n", true}, Case{"HTTP/1.1 204\r\n", true},
                   Case{"HTTP/1.1 500 got 200 bytes\r\n", false}, Case{"HTTP/1.1 404 Not Found\r\n", false},
                   Case{"HTTP/1.1 2000 Odd\r\n", false}, Case{"200 OK\r\n", false}, Case{"", false},
                   Case{"HTTP/1.1 202 Accepted\r\n", false}}) {
        EXPECT_EQ(http_status_accepted(c.line), c.accepted) << c.line;
    }
}

TEST(HttpPost, HttpsIsRefusedWithoutNetworkActivity) {
    const std::string expected =
        "telemetry endpoint \"https://metrics.example:443/x\" requests HTTPS, which this exporter does not"
        "              support \u2014 it speaks cleartext HTTP only. Refusing to downgrade. Use an"
        "              http:// endpoint on a trusted network, or terminate TLS in a local sidecar"
        "              and point telemetry at that.";
    auto r = http_post_blocking("https://metrics.example:443/x", TelemetrySnapshot{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), expected);
}

// ---- value forms and JSON ---------------------------------------------------

TEST(MetricValueDebug, ConsoleForms) {
    EXPECT_EQ(metric_value_debug(MetricValue::counter(42)), "Counter(42)");
    EXPECT_EQ(metric_value_debug(MetricValue::gauge(3.0)), "Gauge(3.0)");
    EXPECT_EQ(metric_value_debug(MetricValue::gauge(0.25)), "Gauge(0.25)");
    EXPECT_EQ(metric_value_debug(MetricValue::gauge(1e16)), "Gauge(1e16)");
    EXPECT_EQ(metric_value_debug(MetricValue::gauge(1.5e-5)), "Gauge(1.5e-5)");
    EXPECT_EQ(metric_value_debug(MetricValue::gauge(std::nan(""))), "Gauge(NaN)");
    EXPECT_EQ(metric_value_debug(MetricValue::gauge(-std::numeric_limits<double>::infinity())), "Gauge(-inf)");
    EXPECT_EQ(metric_value_debug(MetricValue::histogram({1.0, 2.5})), "Histogram([1.0, 2.5])");
    EXPECT_EQ(metric_value_debug(MetricValue::histogram({})), "Histogram([])");
    EXPECT_EQ(metric_value_debug(MetricValue::text("id\"le\n")), "Text(\"id\\\"le\\n\")");
}

TelemetrySnapshot golden_snapshot() {
    TelemetrySnapshot s;
    s.timestamp_secs = 1700000000;
    s.scheduler_name = "robot";
    s.uptime_secs = 2.5;
    s.metrics.push_back(Metric{"scheduler_ticks", MetricValue::counter(7), {}, 1700000000});
    s.metrics.push_back(Metric{"node_avg_duration_us", MetricValue::gauge(12.5), {{"node", "cam"}}, 1700000001});
    s.metrics.push_back(Metric{"h", MetricValue::histogram({1.0, 2.5}), {}, 3});
    s.metrics.push_back(Metric{"nan", MetricValue::gauge(std::nan("")), {}, 4});
    s.metrics.push_back(Metric{"state", MetricValue::text("idle \"x\""), {}, 5});
    return s;
}

TEST(SnapshotJson, CompactGolden) {
    auto json = snapshot_json(golden_snapshot(), false);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json,
              R"({"timestamp_secs":1700000000,"scheduler_name":"robot","uptime_secs":2.5,"metrics":[)"
              R"({"name":"scheduler_ticks","value":{"Counter":7},"labels":{},"timestamp_secs":1700000000},)"
              R"({"name":"node_avg_duration_us","value":{"Gauge":12.5},"labels":{"node":"cam"},"timestamp_secs":1700000001},)"
              R"({"name":"h","value":{"Histogram":[1.0,2.5]},"labels":{},"timestamp_secs":3},)"
              R"({"name":"nan","value":{"Gauge":null},"labels":{},"timestamp_secs":4},)"
              R"({"name":"state","value":{"Text":"idle \"x\""},"labels":{},"timestamp_secs":5}]})");
}

TEST(SnapshotJson, IndentedGolden) {
    TelemetrySnapshot s;
    s.timestamp_secs = 9;
    s.scheduler_name = "s";
    s.uptime_secs = 0.0;
    s.metrics.push_back(Metric{"n", MetricValue::counter(1), {{"node", "a"}}, 9});
    auto json = snapshot_json(s, true);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json,
              "{\n"
              "  \"timestamp_secs\": 9,\n"
              "  \"scheduler_name\": \"s\",\n"
              "  \"uptime_secs\": 0.0,\n"
              "  \"metrics\": [\n"
              "    {\n"
              "      \"name\": \"n\",\n"
              "      \"value\": {\n"
              "        \"Counter\": 1\n"
              "      },\n"
              "      \"labels\": {\n"
              "        \"node\": \"a\"\n"
              "      },\n"
              "      \"timestamp_secs\": 9\n"
              "    }\n"
              "  ]\n"
              "}");
    s.metrics.clear();
    EXPECT_NE(snapshot_json(s, true)->find("\"metrics\": []"), std::string::npos);
}

// ---- the manager ------------------------------------------------------------

TEST(TelemetryManager, DisabledStoresNothingAndExportsNothing) {
    TelemetryManager m(TelemetryEndpoint::from_string("disabled"), 0);
    EXPECT_FALSE(m.enabled());
    m.record("x", MetricValue::counter(1));
    EXPECT_EQ(m.metric_count(), 0u);
    EXPECT_FALSE(m.should_export());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(m.export_snapshot().ok());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(TelemetryManager, SameNameAndLabelsReplaceOtherLabelsAdd) {
    TelemetryManager m(TelemetryEndpoint::from_string("stdout"), 1000);
    EXPECT_EQ(m.scheduler_name(), "tavik");
    m.record("node_tick_count", MetricValue::counter(1), {{"node", "a"}});
    m.record("node_tick_count", MetricValue::counter(5), {{"node", "a"}});
    m.record("node_tick_count", MetricValue::counter(2), {{"node", "b"}});
    const auto s = m.snapshot();
    ASSERT_EQ(s.metrics.size(), 2u);
    EXPECT_EQ(std::get<MetricValue::Counter>(s.metrics[0].value.v).value, 5u);
    EXPECT_EQ(s.metrics[0].labels.at("node"), "a");
    EXPECT_GT(s.metrics[0].timestamp_secs, 1600000000u);
    EXPECT_EQ(std::get<MetricValue::Counter>(s.metrics[1].value.v).value, 2u);
}

TEST(TelemetryManager, ShouldExportOnceTheIntervalHasPassedEvenAfterAFailure) {
    TelemetryManager m(TelemetryEndpoint::from_string("udp://"), 50);
    EXPECT_FALSE(m.should_export());
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(m.should_export());
    EXPECT_FALSE(m.export_snapshot().ok());
    EXPECT_FALSE(m.should_export());
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(m.should_export());
}

TEST(TelemetryManager, StdoutBlock) {
    TelemetryManager m(TelemetryEndpoint::from_string("local"), 1000);
    m.set_scheduler_name("robot");
    m.record("scheduler_ticks", MetricValue::counter(42));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(m.export_snapshot().ok());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[TELEMETRY] === Metrics Snapshot ===\n"
              "  Scheduler: robot | Uptime: 0.0s\n"
              "  scheduler_ticks = Counter(42)\n"
              "[TELEMETRY] ========================\n");
}

TEST(TelemetryFile, CreatesParentsAndHoldsTheLatestSnapshotAlone) {
    test::TempDir dir("tavik_telemetry");
    const auto path = dir.path() / "a" / "b" / "metrics.json";
    TelemetryManager m(TelemetryEndpoint::from_string("file://" + path.string()), 1000);
    m.record("g", MetricValue::gauge(1.0));
    ASSERT_TRUE(m.export_snapshot().ok());
    m.record("g", MetricValue::gauge(2.0));
    ASSERT_TRUE(m.export_snapshot().ok());
    const std::string text = test::read_file(path);
    EXPECT_EQ(text.back(), '}');  // no trailing line feed
    auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["scheduler_name"], "tavik");
    ASSERT_EQ(doc["metrics"].size(), 1u);
    EXPECT_EQ(doc["metrics"][0]["value"]["Gauge"], 2.0);
    EXPECT_NE(text.find("\n  \"metrics\": ["), std::string::npos);
}

TEST(TelemetryFile, ADirectoryPathFailsToCreateTheFile) {
    test::TempDir dir("tavik_telemetry");
    TelemetryManager m(TelemetryEndpoint::from_string(dir.path().string()), 1000);
    auto r = m.export_snapshot();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), dir.path().string() + ": creating file: Is a directory (os error 21)");
}

// A FIFO (with or without a reader) or a link at the export path is refused
// at once with the reason; nothing blocks and the link's target is untouched.
struct Planted {
    const char* label;
    void (*plant)(const std::filesystem::path& at, const std::filesystem::path& target);
    const char* reason;
};

class TelemetryFilePlanted : public testing::TestWithParam<Planted> {};

TEST_P(TelemetryFilePlanted, IsRefusedWithoutBlocking) {
    test::TempDir dir("tavik_telemetry");
    const auto path = dir.path() / "metrics.json";
    const auto target = dir.path() / "target";
    { std::ofstream(target) << "kept"; }
    GetParam().plant(path, target);
    int reader = -1;
    if (std::string_view(GetParam().label) == "fifo_with_reader") {
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    }
    TelemetryManager m(TelemetryEndpoint::from_string(path.string()), 1000);
    auto r = m.export_snapshot();
    if (reader >= 0) ::close(reader);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), path.string() + ": creating file: " + GetParam().reason);
    EXPECT_EQ(test::read_file(target), "kept");
}

void make_fifo(const std::filesystem::path& at, const std::filesystem::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }
void make_link(const std::filesystem::path& at, const std::filesystem::path& target) {
    std::filesystem::create_symlink(target, at);
}

INSTANTIATE_TEST_SUITE_P(
    Telemetry, TelemetryFilePlanted,
    testing::Values(Planted{"fifo_without_reader", make_fifo, "not a regular file (a FIFO)"},
                    Planted{"fifo_with_reader", make_fifo, "not a regular file (a FIFO)"},
                    Planted{"link", make_link, "it is a symbolic link, which is not followed"}),
    [](const auto& info) { return std::string(info.param.label); });

// The file holds one whole snapshot at every moment: the last, or the one
// before it (a reader that opened it before an export still reads that one),
// never an empty or cut file, however often a reader looks.
TEST(TelemetryFile, AReaderAlwaysFindsAWholeSnapshot) {
    test::TempDir dir("tavik_telemetry");
    const auto path = dir.path() / "metrics.json";
    TelemetryManager m(TelemetryEndpoint::from_string(path.string()), 1000);
    const auto seq = [](const std::string& text) {
        return nlohmann::json::parse(text)["metrics"][0]["value"]["Counter"].get<uint64_t>();
    };
    m.record("seq", MetricValue::counter(0));
    ASSERT_TRUE(m.export_snapshot().ok());
    const int before = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    m.record("seq", MetricValue::counter(1));
    ASSERT_TRUE(m.export_snapshot().ok());
    std::string kept(65536, '\0');
    const ssize_t n = ::read(before, kept.data(), kept.size());
    ::close(before);
    kept.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(seq(kept), 0u);

    std::atomic<bool> done{false};
    uint64_t reads = 0, last = 0;
    std::vector<std::string> torn;
    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire)) {
            std::ifstream in(path);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ++reads;
            try {
                const uint64_t now = seq(text);
                if (now < last) torn.push_back("went back: " + text);
                last = now;
            } catch (const std::exception&) {
                if (torn.size() < 5) torn.push_back(text.empty() ? "(empty)" : text);
            }
        }
    });
    for (uint64_t i = 2; i < 500; ++i) {
        m.record("seq", MetricValue::counter(i));
        ASSERT_TRUE(m.export_snapshot().ok());
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(torn, std::vector<std::string>{}) << reads << " reads";
    EXPECT_EQ(seq(test::read_file(path)), 499u);
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// No temporary file stays beside the file: after exports, after an export
// whose write fails (the file keeps its snapshot), and after a program killed
// in the middle of one (the next manager's first export removes what it left;
// a temporary file of a program that still lives stays). A file replaced
// keeps its permission bits.
enum class Leftover { Exports, WriteFails, LeftByAnEndedProgram };

std::string leftover_name(Leftover l) {
    switch (l) {
        case Leftover::Exports: return "Exports";
        case Leftover::WriteFails: return "WriteFails";
        case Leftover::LeftByAnEndedProgram: return "LeftByAnEndedProgram";
    }
    return "";
}

void PrintTo(Leftover l, std::ostream* os) { *os << leftover_name(l); }

class TelemetryFileLeftovers : public ::testing::TestWithParam<Leftover> {};

TEST_P(TelemetryFileLeftovers, NoTemporaryFileStays) {
    test::TempDir dir("tavik_telemetry");
    const auto path = dir.path() / "metrics.json";
    {
        TelemetryManager first(TelemetryEndpoint::from_string(path.string()), 1000);
        ASSERT_TRUE(first.export_snapshot().ok());
    }
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string written = test::read_file(path);
    std::vector<std::string> expected{"metrics.json"};
    TelemetryManager m(TelemetryEndpoint::from_string(path.string()), 1000);
    m.record("a long enough metric name to need more than a few bytes", MetricValue::counter(1));
    switch (GetParam()) {
        case Leftover::Exports:
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.export_snapshot().ok());
            break;
        case Leftover::WriteFails: {
            const int status = test::run_in_child([&] {
                (void)::signal(SIGXFSZ, SIG_IGN);
                const rlimit small{16, 16};
                if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 1;
                auto r = m.export_snapshot();
                return !r.ok() && r.error() == path.string() + ": writing file: File too large (os error 27)" ? 0 : 2;
            });
            ASSERT_EQ(status, 0);
            EXPECT_EQ(test::read_file(path), written);
            break;
        }
        case Leftover::LeftByAnEndedProgram: {
            const auto make_temp = [&] {
                const auto temp = sys::unforeseen_temp_name(path);
                std::ofstream(temp) << "{";
                return temp.filename().string();
            };
            const pid_t killed = test::start_child([&] {
                make_temp();
                return 0;
            });
            ASSERT_EQ(test::wait_for_child(killed), 0);
            ASSERT_EQ(names_in(dir.path()).size(), 2u);
            expected.push_back(make_temp());  // this process lives
            std::sort(expected.begin(), expected.end());
            ASSERT_TRUE(m.export_snapshot().ok());
            break;
        }
    }
    EXPECT_EQ(names_in(dir.path()), expected);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

INSTANTIATE_TEST_SUITE_P(Ends, TelemetryFileLeftovers,
                         ::testing::Values(Leftover::Exports, Leftover::WriteFails, Leftover::LeftByAnEndedProgram),
                         [](const auto& info) { return leftover_name(info.param); });

// ---- UDP ----------------------------------------------------------------------

struct UdpListener {
    int fd = -1;
    uint16_t port = 0;
    UdpListener() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpListener() { ::close(fd); }
    // Reads away the datagrams that have come.
    void drain() const {
        char buf[65536];
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    std::string receive() const {
        std::string buf(65536, '\0');
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
};

TEST(TelemetryUdp, OneCompactDatagramPerExport) {
    UdpListener listener;
    TelemetryManager m(TelemetryEndpoint::from_string("udp://127.0.0.1:" + std::to_string(listener.port)), 1000);
    m.set_scheduler_name("robot");
    m.record("node_tick_count", MetricValue::counter(3), {{"node", "cam"}});
    ASSERT_TRUE(m.export_snapshot().ok());
    const std::string datagram = listener.receive();
    EXPECT_EQ(datagram.find(' '), std::string::npos);
    auto doc = nlohmann::json::parse(datagram);
    EXPECT_EQ(doc["scheduler_name"], "robot");
    EXPECT_EQ(doc["metrics"][0]["name"], "node_tick_count");
    EXPECT_EQ(doc["metrics"][0]["value"]["Counter"], 3);
    EXPECT_EQ(doc["metrics"][0]["labels"]["node"], "cam");
}

// A program that put a socket of its own under the number of the manager's
// socket - a fork() child of the process that made the manager, or that
// process itself - sends through a socket of the runtime's, never the
// program's.
class TelemetryUdpReusedNumber : public ::testing::TestWithParam<bool> {};

TEST_P(TelemetryUdpReusedNumber, SendsThroughASocketOfItsOwn) {
    const bool in_child = GetParam();
    UdpListener listener;
    const auto endpoint = TelemetryEndpoint::from_string("udp://127.0.0.1:" + std::to_string(listener.port));
    std::optional<TelemetryManager> parents;
    if (in_child) parents.emplace(endpoint, 1000);
    UdpListener program;
    const int status = test::run_in_child([&] {
        std::optional<TelemetryManager> mine;
        if (!in_child) mine.emplace(endpoint, 1000);
        TelemetryManager& m = in_child ? *parents : *mine;
        for (int n = 3; n < 1024; ++n) {
            int type = 0;
            socklen_t len = sizeof type;
            if (n == listener.fd || n == program.fd || ::getsockopt(n, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
                type != SOCK_DGRAM)
                continue;
            if (::dup2(program.fd, n) != n) return 2;  // the manager's socket's number
        }
        return m.export_snapshot().ok() ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    std::string datagram(65536, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(listener.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 0);
    EXPECT_NE(ntohs(from.sin_port), program.port);
}

INSTANTIATE_TEST_SUITE_P(Where, TelemetryUdpReusedNumber, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ForkChild" : "Process"); });

TEST(TelemetryUdp, AnAddressWithoutPortFailsWithTheSendingError) {
    TelemetryManager m(TelemetryEndpoint::from_string("udp://"), 1000);
    auto r = m.export_snapshot();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ": sending over udp: invalid socket address");
}

// ---- endpoint names -----------------------------------------------------------

// A loopback IPv4 address with `port`.
NetAddress loopback_address(uint16_t port) {
    NetAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
}

// A resolver the test answers: the n-th call waits until the test has given
// the n-th answer, or one for every call (30 s at most, then it answers
// "never answered", as every call does once the resolver goes). What it
// shares lives as long as the threads that call it; its locks are fork-safe,
// so a fork() child's copy answers too.
class ScriptedResolver {
public:
    ~ScriptedResolver() { answer_every(err(std::string("never answered"))); }

    Resolver resolver() const {
        return [s = state_](std::string_view, int) -> Resolved {
            sys::ForkSafeCondition::Lock lock(s->mutex);
            const size_t call = s->calls++;
            s->changed.notify_all();
            if (!s->changed.wait_for(lock, 30s, [&] { return s->answers.size() > call || s->every; }))
                return err(std::string("never answered"));
            ++s->answered;
            s->changed.notify_all();
            return s->answers.size() > call ? s->answers[call] : *s->every;
        };
    }
    // The answer of the next call.
    void answer(Resolved r) {
        std::lock_guard lock(state_->mutex);
        state_->answers.push_back(std::move(r));
        state_->changed.notify_all();
    }
    // The answer of every call no answer was given for.
    void answer_every(Resolved r) {
        std::lock_guard lock(state_->mutex);
        state_->every = std::move(r);
        state_->changed.notify_all();
    }
    // Waits until `n` calls have begun, or have been answered (10 s at most).
    bool wait_calls(size_t n) const {
        sys::ForkSafeCondition::Lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 10s, [&] { return state_->calls >= n; });
    }
    bool wait_answered(size_t n) const {
        sys::ForkSafeCondition::Lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 10s, [&] { return state_->answered >= n; });
    }
    size_t calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }

private:
    struct State {
        sys::ForkSafeMutex mutex;
        sys::ForkSafeCondition changed;
        std::vector<Resolved> answers;
        std::optional<Resolved> every;
        size_t calls = 0;
        size_t answered = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Exports until the resolver's `n`-th answer is the manager's: the next
// resolution, which an export asks for once the one before has answered,
// has begun (10 s at most). The next export then goes by that answer.
bool resolved(TelemetryManager& m, const ScriptedResolver& r, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (r.calls() < n + 1) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        (void)m.export_snapshot();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TelemetryLimits resolved_by(const ScriptedResolver& r, std::chrono::milliseconds reuse = 30s) {
    TelemetryLimits limits;
    limits.resolve = r.resolver();
    limits.name_reuse = reuse;
    return limits;
}

// A UDP endpoint's name is resolved on a thread of the manager's own: an
// export never waits for the resolver, and fails, saying why, until the name
// has been resolved; meanwhile exports ask for no second resolution. Once
// it is resolved, the datagrams go to the address found.
TEST(TelemetryUdpNames, AnExportNeverWaitsForTheResolver) {
    UdpListener listener;
    ScriptedResolver resolver;
    TelemetryManager m(TelemetryEndpoint::from_string("udp://peer.test:1234"), 1000, resolved_by(resolver));
    ASSERT_TRUE(resolver.wait_calls(1));  // asked for as the manager is made
    for (int i = 0; i < 3; ++i) {
        auto r = m.export_snapshot();  // the resolver has not answered
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().starts_with("peer.test:1234: sending over udp: the name is not resolved yet (its "
                                          "resolution was asked for "))
            << r.error();
    }
    EXPECT_EQ(resolver.calls(), 1u);
    resolver.answer(std::vector<NetAddress>{loopback_address(listener.port)});
    ASSERT_TRUE(resolved(m, resolver, 1));
    listener.drain();
    m.record("g", MetricValue::gauge(1.0));
    ASSERT_TRUE(m.export_snapshot().ok());
    EXPECT_EQ(nlohmann::json::parse(listener.receive())["metrics"][0]["value"]["Gauge"], 1.0);
}

// What the newest resolution answered decides where an export sends: the
// address it found, an address an earlier one found for as long as it may be
// reused, or else the resolver's error.
struct NameCase {
    const char* label;
    std::vector<int> answers;  // in turn: a port of the listener (1), an error (0), no address (-1)
    std::chrono::milliseconds reuse;
    const char* error;  // what the export after the last answer says; nullptr: it sends
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class TelemetryUdpNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(TelemetryUdpNames, TheNewestResolutionDecides) {
    const NameCase& c = GetParam();
    UdpListener listener;
    ScriptedResolver resolver;
    TelemetryManager m(TelemetryEndpoint::from_string("udp://peer.test:1234"), 1000, resolved_by(resolver, c.reuse));
    for (size_t n = 1; n <= c.answers.size(); ++n) {
        const int a = c.answers[n - 1];
        if (a > 0) resolver.answer(std::vector<NetAddress>{loopback_address(listener.port)});
        if (a == 0) resolver.answer(err(std::string("Temporary failure in name resolution")));
        if (a < 0) resolver.answer(std::vector<NetAddress>{});
        ASSERT_TRUE(resolved(m, resolver, n)) << n;
    }
    listener.drain();
    const auto r = m.export_snapshot();
    if (!c.error) {
        EXPECT_TRUE(r.ok()) << r.error();
        EXPECT_NE(listener.receive(), "");
        return;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("peer.test:1234: sending over udp: ") + c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TelemetryUdpNames,
    ::testing::Values(NameCase{"found", {1}, 30s, nullptr},
                      NameCase{"failed", {0}, 30s, "Temporary failure in name resolution"},
                      NameCase{"no_address", {-1}, 30s, "no addresses to send data to"},
                      NameCase{"found_then_failed_reused", {1, 0}, 30s, nullptr},
                      NameCase{"found_then_failed_too_old", {1, 0}, 0ms, "Temporary failure in name resolution"},
                      NameCase{"failed_then_found", {0, 1}, 30s, nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// A fork() child's copy sends to the address its parent had found, and asks
// for the next resolution on a thread of its own.
TEST(TelemetryUdpNames, AForkChildResolvesOnAThreadOfItsOwn) {
    UdpListener listener;
    ScriptedResolver resolver;
    resolver.answer(std::vector<NetAddress>{loopback_address(listener.port)});
    TelemetryManager m(TelemetryEndpoint::from_string("udp://peer.test:1234"), 1000, resolved_by(resolver));
    ASSERT_TRUE(resolved(m, resolver, 1));  // the parent's thread waits for its second answer
    listener.drain();
    const int status = test::run_in_child([&] {
        const size_t before = resolver.calls();
        if (!m.export_snapshot().ok()) return 1;
        resolver.answer_every(std::vector<NetAddress>{loopback_address(listener.port)});
        return resolver.wait_calls(before + 1) && resolver.wait_answered(2) ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_NE(listener.receive(), "");  // the child's datagram
}

// ---- HTTP ---------------------------------------------------------------------

// A loopback HTTP server: accepts connections one at a time, keeps each
// request, and answers with `reply` (nothing, closing at once, when empty).
// While `hold` is set it accepts but does not answer.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::string reply = "HTTP/1.1 204 No Content\r\n\r\n") : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttpServer() {
        release();
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path = "/ingest") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    uint16_t port() const { return port_; }
    void hold() { holding_ = true; }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        cv_.notify_all();
    }
    // Waits until `n` connections were accepted.
    bool wait_accepted(size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return accepted_ >= n; });
    }
    bool wait_requests(size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
    }
    size_t accepted() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            {
                std::unique_lock lock(mutex_);
                ++accepted_;
                cv_.notify_all();
                cv_.wait(lock, [&] { return !holding_; });
            }
            std::string req = read_request(c);
            {
                // Recorded before the reply: a client that has its answer may
                // look at the requests at once.
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(req));
                cv_.notify_all();
            }
            if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    static std::string read_request(int c) {
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string req;
        char buf[4096];
        while (true) {
            const auto end = req.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto cl = req.find("Content-Length: ");
                const size_t length = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
                if (req.size() >= end + 4 + length) return req;
            }
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return req;
            req.append(buf, static_cast<size_t>(n));
        }
    }

    std::string reply_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool holding_ = false;
    size_t accepted_ = 0;
    std::vector<std::string> requests_;
};

std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(TelemetryHttp, PostsTheSnapshotAsCompactJson) {
    LoopbackHttpServer server;
    const std::string body = R"({"a":1})";
    ASSERT_TRUE(http_post_json(server.url("/ingest/metrics"), body).ok());
    ASSERT_TRUE(server.wait_requests(1));
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(server.requests()[0], "POST /ingest/metrics HTTP/1.1\r\nHost: " + host +
                                        "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
                                        "Connection: close\r\n\r\n{\"a\":1}");
}

TEST(TelemetryHttp, StatusLinesDecideSuccess) {
    struct Case {
        std::string reply;
        std::string error;  // empty: success
    };
    for (const Case& c : {Case{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
                          Case{"HTTP/1.1 204 No Content\r\n\r\n", ""},
                          Case{"HTTP/1.1 500 Server Error\r\n\r\n", "HTTP error: HTTP/1.1 500 Server Error"},
                          Case{"HTTP/1.1 404 Not Found: 200\r\n\r\n", "HTTP error: HTTP/1.1 404 Not Found: 200"},
                          Case{"", "HTTP error: "}}) {
        LoopbackHttpServer server(c.reply);
        auto r = http_post_blocking(server.url(), TelemetrySnapshot{});
        if (c.error.empty())
            EXPECT_TRUE(r.ok()) << c.reply << (r.ok() ? "" : r.error());
        else
            EXPECT_EQ(r.ok() ? std::string("ok") : r.error(), c.error) << c.reply;
    }
}

TEST(TelemetryHttp, ARefusedConnectionIsAConnectError) {
    uint16_t port;
    {
        LoopbackHttpServer closed;
        port = closed.port();
    }
    auto r = http_post_json("http://127.0.0.1:" + std::to_string(port) + "/", "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Connect failed: Connection refused (os error 111)");
}

// A loopback TCP socket listening with `backlog` on a port of its own,
// which `a` gets; -1 when it cannot be made.
int loopback_listener(int backlog, sockaddr_in& a) {
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(l, backlog) != 0) {
        ::close(l);
        return -1;
    }
    return l;
}

// A listener whose backlog is full drops further handshakes; the connect
// gives up after its limit instead of waiting for the kernel's retries.
TEST(TelemetryHttp, ConnectIsBoundedByItsTimeOut) {
    sockaddr_in a{};
    const int l = loopback_listener(0, a);
    ASSERT_GE(l, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(50ms);
    HttpTimeouts t;
    t.connect = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = http_post_json("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", "{}", t);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Connect failed: Connection timed out (os error 110)");
    EXPECT_LT(took, 3s);
    for (int f : fillers) ::close(f);
    ::close(l);
}

// Four snapshots wait while the thread is busy with the first; a later
// export drops its own snapshot and counts it as failed.
TEST(TelemetryHttp, AFullQueueDropsTheNewestSnapshot) {
    LoopbackHttpServer server;
    server.hold();
    {
        // Ample time for the queued posts, so a slow machine loses none of them.
        TelemetryLimits limits;
        limits.post.io = 60s;
        limits.drain = 60s;
        TelemetryManager m(TelemetryEndpoint::from_string(server.url()), 1000, limits);
        m.record("seq", MetricValue::counter(0));
        ASSERT_TRUE(m.export_snapshot().ok());
        ASSERT_TRUE(server.wait_accepted(1));  // the first is in flight
        for (uint64_t i = 1; i <= 6; ++i) {
            m.record("seq", MetricValue::counter(i));
            EXPECT_EQ(m.export_snapshot().ok(), i != 5) << i;  // the fifth says the first failure
        }
        EXPECT_EQ(m.failed_posts(), 2u);
        server.release();
    }  // discarding the manager waits for the queued posts
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (uint64_t i = 0; i < 5; ++i) {
        auto doc = nlohmann::json::parse(body_of(requests[i]));
        EXPECT_EQ(doc["metrics"][0]["value"]["Counter"], i);
    }
}

TEST(TelemetryHttp, DiscardingTheManagerWaitsABoundedTimeForASilentPeer) {
    LoopbackHttpServer server;
    server.hold();
    const auto start = std::chrono::steady_clock::now();
    {
        TelemetryLimits limits;
        limits.post.io = 400ms;
        limits.drain = 100ms;
        TelemetryManager m(TelemetryEndpoint::from_string(server.url()), 1000, limits);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.export_snapshot().ok());
        ASSERT_TRUE(server.wait_accepted(1));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The abandoned thread ends on its own once its post times out.
    std::this_thread::sleep_for(600ms);
    server.release();
}

TEST(TelemetryHttp, HttpsEndpointPostsNothing) {
    LoopbackHttpServer server;
    testing::internal::CaptureStderr();
    {
        TelemetryManager m(TelemetryEndpoint::from_string("https://127.0.0.1:" + std::to_string(server.port())), 1000);
        auto refused = m.export_snapshot();  // refused on the caller's thread: no post, no thread
        ASSERT_FALSE(refused.ok());
        EXPECT_TRUE(refused.error().starts_with(https_refusal_text("https://127.0.0.1:" + std::to_string(server.port()))))
            << refused.error();
    }
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.accepted(), 0u);
}

// ---- HTTP failures said once ------------------------------------------------

// Where an HTTP endpoint's posts go and what they meet: refused (https), a
// closed port, a listener answering with an error status, one closing
// unanswered, and a sound one.
enum class Peer { Https, ClosedPort, ErrorStatus, ClosesUnanswered, Sound };

struct PostFailureCase {
    const char* label;
    Peer peer;
    int said_at;         // the export (1-based) whose error says the first failure; 0: none
    std::string reason;  // what that error begins with ("" for the https refusal)
};

void PrintTo(const PostFailureCase& c, std::ostream* os) { *os << c.label; }

class TelemetryPostFailures : public ::testing::TestWithParam<PostFailureCase> {};

std::vector<std::string> lines_of_text(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

uint16_t closed_port() {
    LoopbackHttpServer gone;
    return gone.port();
}

// Waits until the manager has counted `n` failed posts (10 s at most).
bool wait_failed(const TelemetryManager& m, uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (m.failed_posts() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return m.failed_posts() >= n;
}

// Three exports, each once the post before it is done: the first failure is
// the error of one export, with what failed; the others succeed, their
// failures counted; discarding the manager says how many failed after the
// first. A sound peer gets every post and nothing is said.
TEST_P(TelemetryPostFailures, TheFirstFailureIsSaidOnceAndTheRestCounted) {
    const PostFailureCase& c = GetParam();
    std::optional<LoopbackHttpServer> server;
    if (c.peer == Peer::ErrorStatus) server.emplace("HTTP/1.1 503 Service Unavailable\r\n\r\n");
    if (c.peer == Peer::ClosesUnanswered) server.emplace("");
    if (c.peer == Peer::Sound) server.emplace();
    const std::string url = c.peer == Peer::Https      ? "https://127.0.0.1:9/metrics"
                            : c.peer == Peer::ClosedPort ? "http://127.0.0.1:" + std::to_string(closed_port()) + "/m"
                                                         : server->url();
    const bool fails = c.peer != Peer::Sound;
    std::vector<std::string> said;  // "<export>: <error>"
    uint64_t failed = 0;
    testing::internal::CaptureStderr();
    {
        TelemetryManager m(TelemetryEndpoint::from_string(url), 1000);
        for (int i = 1; i <= 3; ++i) {
            if (auto r = m.export_snapshot(); !r.ok()) said.push_back(std::to_string(i) + ": " + r.error());
            if (fails) {
                EXPECT_TRUE(wait_failed(m, static_cast<uint64_t>(i))) << i;
            } else {
                EXPECT_TRUE(server->wait_requests(static_cast<size_t>(i))) << i;
            }
        }
        failed = m.failed_posts();
    }
    const std::vector<std::string> err = lines_of_text(testing::internal::GetCapturedStderr());
    if (!fails) {
        EXPECT_EQ(said, std::vector<std::string>{});
        EXPECT_EQ(failed, 0u);
        EXPECT_EQ(err, std::vector<std::string>{});
        return;
    }
    const std::string reason = c.peer == Peer::Https ? https_refusal_text(url) : c.reason;
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_TRUE(said[0].starts_with(std::to_string(c.said_at) + ": " + reason)) << said[0];
    EXPECT_TRUE(said[0].ends_with(" (the first failure of " + url + " is said; later ones are counted)")) << said[0];
    EXPECT_EQ(failed, 3u);
    ASSERT_EQ(err.size(), 1u) << ::testing::PrintToString(err);
    EXPECT_TRUE(err[0].ends_with("[TELEMETRY] 2 later exports to " + url + " failed as well")) << err[0];
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TelemetryPostFailures,
    ::testing::Values(PostFailureCase{"https", Peer::Https, 1, ""},
                      PostFailureCase{"closed_port", Peer::ClosedPort, 2, "Connect failed: Connection refused (os error 111)"},
                      PostFailureCase{"error_status", Peer::ErrorStatus, 2, "HTTP error: HTTP/1.1 503 Service Unavailable"},
                      PostFailureCase{"closes_unanswered", Peer::ClosesUnanswered, 2, "HTTP error: "},
                      PostFailureCase{"sound", Peer::Sound, 0, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// A failure no export said (the last post of a short run) is said when the
// manager goes, after its posts are done; what a hostile peer answers is
// shown escaped.
TEST(TelemetryHttpFailures, TheManagerSaysAFailureNoExportSaid) {
    LoopbackHttpServer server("HTTP/1.1 500 \x1b[2Jbad\r\n\r\n");
    testing::internal::CaptureStderr();
    {
        TelemetryManager m(TelemetryEndpoint::from_string(server.url()), 1000);
        ASSERT_TRUE(m.export_snapshot().ok());
    }
    const std::vector<std::string> err = lines_of_text(testing::internal::GetCapturedStderr());
    ASSERT_EQ(err.size(), 1u) << ::testing::PrintToString(err);
    EXPECT_TRUE(err[0].ends_with("[TELEMETRY] Export failed: HTTP error: HTTP/1.1 500 \\x1b[2Jbad (the first failure of " +
                                 server.url() + " is said; later ones are counted)"))
        << err[0];
}

// The posts of a fork() child's copy are its own: its first failure is said
// by one of its exports, whatever the parent said, and what the parent
// counted is not the child's.
TEST(TelemetryHttpFailures, AForkChildSaysItsOwnFirstFailure) {
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/m";
    TelemetryManager m(TelemetryEndpoint::from_string(url), 1000);
    ASSERT_TRUE(m.export_snapshot().ok());
    ASSERT_TRUE(wait_failed(m, 1));
    ASSERT_FALSE(m.export_snapshot().ok());  // the parent says its first failure
    const int status = test::run_in_child([&] {
        if (m.failed_posts() != 0) return 1;
        if (!m.export_snapshot().ok()) return 2;  // queued: the child's own thread posts it
        if (!wait_failed(m, 1)) return 3;
        auto first = m.export_snapshot();
        if (first.ok() || !first.error().starts_with("Connect failed: Connection refused (os error 111) (the first "
                                                     "failure of "))
            return 4;
        if (!m.export_snapshot().ok()) return 5;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// The sequence number a posted snapshot carries.
uint64_t seq_of(const std::string& request) {
    return nlohmann::json::parse(body_of(request))["metrics"][0]["value"]["Counter"].get<uint64_t>();
}

// A fork() child's copy of a manager posts its own snapshots from a thread of
// its own, whether its parent's thread was idle or posting at the fork (its
// post under way, another queued); what the parent queued stays the
// parent's: posted once, by the parent, and never counted by the child.
class TelemetryHttpForkChild : public ::testing::TestWithParam<bool> {};

TEST_P(TelemetryHttpForkChild, PostsItsOwnSnapshotsAndLeavesItsParents) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork() beside threads that allocate";
#endif
    const bool parent_posting = GetParam();
    LoopbackHttpServer server;
    TelemetryLimits limits;
    limits.post.io = 60s;
    limits.drain = 60s;
    std::optional<TelemetryManager> m(std::in_place, TelemetryEndpoint::from_string(server.url()), 1000, limits);
    m->record("seq", MetricValue::counter(0));
    ASSERT_TRUE(m->export_snapshot().ok());
    ASSERT_TRUE(server.wait_requests(1));
    if (parent_posting) {
        server.hold();
        m->record("seq", MetricValue::counter(1));
        ASSERT_TRUE(m->export_snapshot().ok());
        m->record("seq", MetricValue::counter(2));
        ASSERT_TRUE(m->export_snapshot().ok());
        ASSERT_TRUE(server.wait_accepted(2));  // 1 under way, 2 queued
    }
    const pid_t child = test::start_child([&] {
        if (m->failed_posts() != 0) return 1;
        m->record("seq", MetricValue::counter(100));
        if (!m->export_snapshot().ok()) return 2;
        m.reset();  // waits for the child's own post
        return 0;
    });
    ASSERT_GT(child, 0);
    server.release();
    EXPECT_EQ(test::wait_for_child(child, 90s), 0);
    m.reset();
    std::multiset<uint64_t> posted;
    for (const std::string& r : server.requests()) posted.insert(seq_of(r));
    const std::multiset<uint64_t> expected =
        parent_posting ? std::multiset<uint64_t>{0, 1, 2, 100} : std::multiset<uint64_t>{0, 100};
    EXPECT_EQ(posted, expected);
}

INSTANTIATE_TEST_SUITE_P(Parent, TelemetryHttpForkChild, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Posting" : "Idle"); });

// ---- Every snapshot posted or counted ---------------------------------------

// Whether no export thread of this process runs any more (10 s at most).
bool export_threads_ended() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        bool any = false;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            any = any || name.starts_with("tavik-telemetry");
        }
        if (!any) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A peer that answers only after the manager's end stopped waiting for it
// (a peer slower than that one bound, or one that never answers): the post
// under way and the four snapshots waiting are given up and counted, said
// as the manager goes; the export thread ends by itself, and none of them
// reaches the peer afterwards.
TEST(TelemetryHttpEnd, WhatIsNotPostedByTheEndIsCounted) {
    std::vector<std::string> err;
    {
        LoopbackHttpServer server;
        server.hold();
        TelemetryLimits limits;
        limits.post.io = 60s;
        limits.drain = 200ms;
        testing::internal::CaptureStderr();
        {
            TelemetryManager m(TelemetryEndpoint::from_string(server.url()), 1000, limits);
            ASSERT_TRUE(m.export_snapshot().ok());
            ASSERT_TRUE(server.wait_accepted(1));  // in flight: the next four wait
            for (int i = 2; i <= 5; ++i) EXPECT_TRUE(m.export_snapshot().ok()) << i;
            EXPECT_EQ(m.failed_posts(), 0u);
        }
        err = lines_of_text(testing::internal::GetCapturedStderr());
        EXPECT_TRUE(export_threads_ended());
        EXPECT_EQ(server.accepted(), 1u);  // the post that was under way, and none after it
    }
    ASSERT_EQ(err.size(), 1u) << ::testing::PrintToString(err);
    EXPECT_TRUE(err[0].find("[TELEMETRY] Export failed: not posted before the scheduler went (its end waits at most "
                            "200ms for the posts) (the first failure of http://127.0.0.1:") != std::string::npos)
        << err[0];
    EXPECT_TRUE(err[0].ends_with(" is said; later ones are counted); 4 later exports to it failed as well")) << err[0];
}

// A post still under way when the manager's end stops waiting is given up,
// its connection closed, whatever its own time-outs; said as not posted.
TEST(TelemetryHttpEnd, APostUnderWayIsGivenUpAtTheEnd) {
    sockaddr_in a{};
    const int listener = loopback_listener(4, a);
    ASSERT_GE(listener, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/m";
    TelemetryLimits limits;
    limits.post.connect = 60s;
    limits.post.io = 60s;
    limits.drain = 100ms;
    int conn = -1;
    testing::internal::CaptureStderr();
    {
        TelemetryManager m(TelemetryEndpoint::from_string(url), 1000, limits);
        ASSERT_TRUE(m.export_snapshot().ok());
        conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);  // taken, never answered
        ASSERT_GE(conn, 0);
    }
    const std::vector<std::string> err = lines_of_text(testing::internal::GetCapturedStderr());
    // The client closes its end: what it sent is read to the end (10 s at most).
    timeval tv{10, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(conn, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the post was not given up";
    ::close(conn);
    ::close(listener);
    ASSERT_EQ(err.size(), 1u) << ::testing::PrintToString(err);
    EXPECT_TRUE(err[0].find("[TELEMETRY] Export failed: not posted before the scheduler went (its end waits at most "
                            "100ms for the posts) (the first failure of " + url + " is said") != std::string::npos)
        << err[0];
}

// A post given up while its endpoint's name was being resolved never
// connects once the resolver answers: nothing of a snapshot counted as not
// posted goes out.
TEST(TelemetryHttpEnd, NothingOfASnapshotGivenUpGoesOut) {
    sockaddr_in a{};
    const int listener = loopback_listener(4, a);
    ASSERT_GE(listener, 0);
    ScriptedResolver resolver;
    TelemetryLimits limits = resolved_by(resolver);
    limits.drain = 100ms;
    testing::internal::CaptureStderr();
    {
        TelemetryManager m(TelemetryEndpoint::from_string("http://peer.test:80/m"), 1000, limits);
        ASSERT_TRUE(m.export_snapshot().ok());
        ASSERT_TRUE(resolver.wait_calls(1));
    }
    const std::vector<std::string> err = lines_of_text(testing::internal::GetCapturedStderr());
    resolver.answer(std::vector<NetAddress>{loopback_address(ntohs(a.sin_port))});
    ASSERT_TRUE(resolver.wait_answered(1));
    EXPECT_TRUE(export_threads_ended());
    pollfd pending{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection reached the peer";
    ::close(listener);
    ASSERT_EQ(err.size(), 1u) << ::testing::PrintToString(err);
    EXPECT_TRUE(err[0].find("[TELEMETRY] Export failed: not posted before the scheduler went") != std::string::npos)
        << err[0];
}

// As the program ends, the posts of every HTTP export of the process end
// within one bound, as a manager's going ends them: what is not posted then
// is counted, and what the posts came to is said, once; a manager that goes
// afterwards says nothing more, and an export made after it is said at once.
TEST(TelemetryHttpEnd, TheProgramsEndEndsEveryExport) {
    LoopbackHttpServer silent;
    silent.hold();
    LoopbackHttpServer refusing("HTTP/1.1 503 Service Unavailable\r\n\r\n");
    LoopbackHttpServer sound;
    TelemetryLimits limits;
    limits.post.io = 60s;
    limits.drain = 300ms;
    std::vector<std::string> ended, after;
    Result<void, std::string> late;
    testing::internal::CaptureStderr();
    {
        TelemetryManager held(TelemetryEndpoint::from_string(silent.url()), 1000, limits);
        TelemetryManager refused(TelemetryEndpoint::from_string(refusing.url()), 1000, limits);
        TelemetryManager posted(TelemetryEndpoint::from_string(sound.url()), 1000, limits);
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(held.export_snapshot().ok());
            EXPECT_TRUE(posted.export_snapshot().ok());
        }
        EXPECT_TRUE(refused.export_snapshot().ok());
        ASSERT_TRUE(silent.wait_accepted(1));
        ASSERT_TRUE(wait_failed(refused, 1));
        EXPECT_FALSE(refused.export_snapshot().ok());  // says its first failure, and is posted
        end_http_exports_at_exit();
        ended = lines_of_text(testing::internal::GetCapturedStderr());
        testing::internal::CaptureStderr();
        late = held.export_snapshot();
        EXPECT_EQ(held.failed_posts(), 3u);
        EXPECT_EQ(refused.failed_posts(), 2u);
        EXPECT_EQ(posted.failed_posts(), 0u);
    }
    after = lines_of_text(testing::internal::GetCapturedStderr());
    silent.release();
    EXPECT_EQ(sound.requests().size(), 2u);
    ASSERT_EQ(ended.size(), 2u) << ::testing::PrintToString(ended);
    EXPECT_TRUE(ended[0].find("[TELEMETRY] Export failed: not posted before the program ended (its end waits at most "
                              "300ms for the posts) (the first failure of " + silent.url() +
                              " is said; later ones are counted); 1 later export to it failed as well") !=
                std::string::npos)
        << ended[0];
    EXPECT_TRUE(ended[1].ends_with("[TELEMETRY] 1 later export to " + refusing.url() + " failed as well"))
        << ended[1];
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "not posted: the program is ending, and its telemetry posts have ended (" +
                                silent.url() + ")");
    EXPECT_EQ(after, std::vector<std::string>{});
}

}  // namespace
}  // namespace tavik
