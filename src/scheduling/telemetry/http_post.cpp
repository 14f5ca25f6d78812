#include "scheduling/telemetry/http_post.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "core/format.hpp"
#include "scheduling/telemetry/telemetry_endpoint.hpp"
#include "sys/syscall.hpp"

namespace tavik {
namespace {

// Bounds how much of the answer is read: a peer that sends no line feed costs at most 8192 bytes,
// and that text is then judged as the status line.
constexpr size_t kStatusLineLimit = 8192;

// The socket is non-blocking: each write and read waits for it at most
// `timeouts.io` (wait_ready).
Result<void, std::string> send_all(int fd, std::string_view bytes, const HttpTimeouts& timeouts, SendGate* gate) {
    while (!bytes.empty()) {
        if (const int e = wait_ready(fd, POLLOUT, timeouts.io, gate); e != 0) return err(sys::OsError{e}.to_string());
        // MSG_NOSIGNAL: a peer that closed early is an error, not a SIGPIPE.
        const auto send = [&] {
            return sys::call([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
        };
        // n starts as an ECANCELED error, so if SendGate::pass does not run the send, the loop
        // returns "the post was given up" instead of sending.
        decltype(send()) n = err(sys::SysError("the post was given up", sys::OsError{ECANCELED}));
        (void)SendGate::pass(gate, [&] { n = send(); });
        // The socket can fill again between the poll and the send; the loop goes back to
        // wait_ready, which still applies the io timeout and the gate.
        if (!n.ok() && n.error().code() == EAGAIN) continue;
        if (!n.ok()) return err(n.error().to_string());
        // A partial send keeps only the rest: if 300 of 1000 bytes were taken, the next round
        // sends the remaining 700.
        bytes.remove_prefix(static_cast<size_t>(*n));
    }
    return {};
}

// Up to and including the first line feed, at most kStatusLineLimit bytes;
// what arrived before the peer closed when no line feed came.
Result<std::string, std::string> read_status_line(int fd, const HttpTimeouts& timeouts, const SendGate* gate) {
    std::string got;
    char buf[1024];
    while (got.size() < kStatusLineLimit && got.find('\n') == std::string::npos) {
        // Keeps the total within the limit: with 8000 bytes already read, at most 192 more are
        // asked for.
        const size_t want = std::min(sizeof buf, kStatusLineLimit - got.size());
        if (const int e = wait_ready(fd, POLLIN, timeouts.io, gate); e != 0) return err(sys::OsError{e}.to_string());
        auto n = sys::call([&] { return ::recv(fd, buf, want, MSG_DONTWAIT); });
        if (!n.ok() && n.error().code() == EAGAIN) continue;
        if (!n.ok()) return err(n.error().to_string());
        // The peer closed: what arrived so far is returned, possibly empty, and an empty line is
        // then rejected as "HTTP error: ".
        if (*n == 0) break;
        got.append(buf, static_cast<size_t>(*n));
    }
    const auto lf = got.find('\n');
    // A recv can read past the line feed into the headers; everything after it is cut off.
    if (lf != std::string::npos) got.resize(lf + 1);
    return got;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

HttpTarget parse_http_target(std::string_view url) {
    const std::string_view rest = strip_repeated_prefix(url, "http://");
    const auto slash = rest.find('/');
    const std::string_view host = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    HttpTarget t;
    t.host = std::string(host);
    t.path = std::string(path);
    t.connect_address = host.find(':') != std::string_view::npos ? t.host : t.host + ":80";
    return t;
}

std::string https_refusal_text(std::string_view url) {
    return fmt::format(
        "telemetry endpoint {} requests HTTPS, which this exporter does not              support \u2014 it "
        "speaks cleartext HTTP only. Refusing to downgrade. Use an              http:// endpoint on a "
        "trusted network, or terminate TLS in a local sidecar              and point telemetry at that.",
        debug_string(url));
}

bool http_status_accepted(std::string_view line) {
    // "HTTP/1.1 204 No Content": the code is the token after the version.
    if (!line.starts_with("HTTP/")) return false;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return false;
    // rest begins at the space; every space is skipped, so "HTTP/1.1  204" with two spaces is
    // still read.
    std::string_view rest = line.substr(space);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.size() < 3) return false;
    const std::string_view code = rest.substr(0, 3);
    // The code must be exactly three characters: "2040" or "200x" are refused, while "HTTP/1.1
    // 204" with nothing after it is accepted.
    if (rest.size() > 3 && !std::isspace(static_cast<unsigned char>(rest[3]))) return false;
    return code == "200" || code == "201" || code == "204";
}

Result<void, std::string> http_post_json(std::string_view url, std::string_view body, const HttpTimeouts& timeouts,
                                         SendGate* gate, const Resolver& resolve) {
    // Checked before resolving, so an HTTPS URL causes no lookup and no connection.
    if (url.starts_with("https://")) return err(https_refusal_text(url));
    const HttpTarget target = parse_http_target(url);

    auto addresses = resolve(target.connect_address, AF_UNSPEC);
    if (!addresses.ok()) return err(fmt::format("Connect failed: {}", addresses.error()));
    auto conn = connect_tcp(*addresses, timeouts.connect, gate);
    if (!conn.ok()) return err(fmt::format("Connect failed: {}", conn.error()));
    const int fd = conn->get();

    // The body's byte count goes into Content-Length; "Connection: close" asks the peer to end the
    // connection after its answer.
    const std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        target.path, target.host, body.size(), body);
    if (auto w = send_all(fd, request, timeouts, gate); !w.ok())
        return err(fmt::format("Write failed: {}", w.error()));

    auto line = read_status_line(fd, timeouts, gate);
    if (!line.ok()) return err(fmt::format("Read failed: {}", line.error()));
    // Only the status line is judged; the headers and body that follow are never read.
    if (http_status_accepted(*line)) return {};
    return err(fmt::format("HTTP error: {}", trim(*line)));
}

Result<void, std::string> http_post_blocking(std::string_view url, const TelemetrySnapshot& snapshot,
                                             const HttpTimeouts& timeouts, SendGate* gate, const Resolver& resolve) {
    auto body = snapshot_json(snapshot, false);
    // A snapshot that cannot be serialised fails before any network activity, with the
    // serialiser's own error.
    if (!body.ok()) return err(std::move(body).error());
    return http_post_json(url, *body, timeouts, gate, resolve);
}

}  // namespace tavik
