// The floor of the silent-meeting figure (bench/desktop/measure.sh): the least a program can do
// to carry a meeting's audio. One thread, one epoll loop: it starts the sidecar with its standard
// streams on pipes, asks it for audio, and sends each channel's frames as masked binary frames on
// a WebSocket connection of its own to the speech-to-text endpoint, reading and discarding what
// comes back. No queues, no timers, no tasks; one read per period of the sidecar and one send per
// frame. The app does the same work with everything else a meeting needs around it.
//   usage: silence_floor SIDECAR ENDPOINT TOKEN
//          (ENDPOINT as the stand-in prints it: ws://127.0.0.1:PORT/v1/listen)
// Prints "floor: streaming" once both connections are open and audio was asked for; runs until
// a signal ends it or a connection or the sidecar's output ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"

extern char** environ;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint32_t kMaxPayload = 16777216;
constexpr std::size_t kHeaderBytes = 5;  // length (4, little-endian) and type
constexpr std::uint8_t kBinaryFin = 0x82;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::string_view kQuery =
    "?model=nova-3&interim_results=true&smart_format=true&encoding=linear16&sample_rate=16000"
    "&channels=1&language=en";
constexpr std::string_view kStartAudio = "{\"cmd\":\"start_audio\"}\n";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "silence_floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::_Exit(1);
}

using util::Fd;

struct Endpoint {
    std::uint16_t port = 0;
    std::string path;
};

// Only what the stand-in prints: ws://127.0.0.1:PORT/PATH.
std::optional<Endpoint> parse_endpoint(std::string_view url) {
    constexpr std::string_view prefix = "ws://127.0.0.1:";
    if (!url.starts_with(prefix)) return std::nullopt;
    url.remove_prefix(prefix.size());
    const auto slash = url.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    unsigned port = 0;
    for (const char c : url.substr(0, slash)) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
        if (port > 65535) return std::nullopt;
    }
    return Endpoint{static_cast<std::uint16_t>(port), std::string(url.substr(slash))};
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("send");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The client handshake of RFC 6455 with the Authorization header; the socket stays blocking.
Fd open_connection(const Endpoint& endpoint, const std::string& token) {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail("connect");
    const int on = 1;
    (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string request = "GET " + endpoint.path + std::string(kQuery) + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1:" + std::to_string(endpoint.port) + "\r\n";
    request += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
    // Any 16 bytes in base64; the floor does not check the server's answer to it.
    request += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    request += "Authorization: Token " + token + "\r\n\r\n";
    write_all(socket.get(), request);
    std::string response;
    std::array<char, 1024> chunk{};
    while (response.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(socket.get(), chunk.data(), chunk.size(), 0);
        if (n <= 0) fail("handshake");
        response.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (!response.starts_with("HTTP/1.1 101")) {
        errno = EPROTO;
        fail("upgrade refused: " + response.substr(0, response.find('\r')));
    }
    return socket;
}

// Masked binary frames, one per audio frame; the buffer is reused from frame to frame.
class FrameWriter {
  public:
    FrameWriter() {
        if (::getrandom(&state_, sizeof state_, 0) != sizeof state_ || state_ == 0) state_ = 1;
    }

    void send(int fd, std::string_view payload) {
        frame_.clear();
        frame_.push_back(static_cast<char>(kBinaryFin));
        const std::size_t n = payload.size();
        if (n < 126) {
            frame_.push_back(static_cast<char>(kMaskBit | n));
        } else if (n <= 0xffff) {
            frame_.push_back(static_cast<char>(kMaskBit | 126));
            for (int shift = 8; shift >= 0; shift -= 8) frame_.push_back(byte(n >> shift));
        } else {
            frame_.push_back(static_cast<char>(kMaskBit | 127));
            for (int shift = 56; shift >= 0; shift -= 8) frame_.push_back(byte(n >> shift));
        }
        const std::uint32_t key = next_key();
        std::array<char, 4> mask{};
        for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = byte(key >> (8 * i));
        frame_.append(mask.data(), mask.size());
        const std::size_t start = frame_.size();
        frame_.append(payload);
        for (std::size_t i = 0; i < n; ++i) frame_[start + i] ^= mask[i % 4];
        write_all(fd, frame_);
    }

  private:
    static char byte(std::uint64_t value) { return static_cast<char>(value & 0xff); }

    // xorshift32: masking keys only have to vary; nothing secret rides on them.
    std::uint32_t next_key() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

    std::string frame_;
    std::uint32_t state_ = 0;
};

struct Sidecar {
    pid_t pid = -1;
    Fd input;
    Fd output;
};

// The sidecar with standard input and output on pipes; standard error is ours.
Sidecar start_sidecar(const char* program) {
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0) fail("pipe");
    Fd child_in(in[0]);
    Fd child_out(out[1]);
    Sidecar sidecar{-1, Fd(in[1]), Fd(out[0])};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
    std::array<char*, 2> argv{const_cast<char*>(program), nullptr};
    const int rc = ::posix_spawn(&sidecar.pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        fail(std::string("cannot start ") + program);
    }
    return sidecar;
}

// The sidecar's frames; each audio frame goes to the connection of its channel's lowest bit.
class Router {
  public:
    Router(std::array<int, 2> sockets) : sockets_(sockets) {}

    void feed(const char* data, std::size_t size) {
        buffer_.append(data, size);
        std::size_t at = 0;
        while (buffer_.size() - at >= kHeaderBytes) {
            std::uint32_t length = 0;
            for (int i = 3; i >= 0; --i) {
                length = (length << 8) | static_cast<unsigned char>(buffer_[at + i]);
            }
            if (length > kMaxPayload) {
                ++at;  // resynchronise byte by byte, as the app does
                continue;
            }
            if (buffer_.size() - at - kHeaderBytes < length) break;
            const auto type = static_cast<unsigned char>(buffer_[at + 4]);
            const std::string_view payload(buffer_.data() + at + kHeaderBytes, length);
            if (type < 2) writer_.send(sockets_[type & 1U], payload);
            at += (type <= 2) ? kHeaderBytes + length : 1;
        }
        buffer_.erase(0, at);
    }

  private:
    std::array<int, 2> sockets_;
    std::string buffer_;
    FrameWriter writer_;
};

void watch(int epoll, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) fail("epoll_ctl");
}

// Until the sidecar's output or a connection ends.
void run(const Sidecar& sidecar, std::array<int, 2> sockets) {
    Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll.get() < 0) fail("epoll_create1");
    watch(epoll.get(), sidecar.output.get());
    for (const int socket : sockets) watch(epoll.get(), socket);
    Router router(sockets);
    std::vector<char> chunk(kReadChunk);
    std::array<epoll_event, 4> events{};
    for (;;) {
        const int ready = ::epoll_wait(epoll.get(), events.data(), events.size(), -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) fail("epoll_wait");
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            const auto n = ::read(fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            // What the endpoint sends back (results, a close) is read and dropped.
            if (fd == sidecar.output.get()) router.feed(chunk.data(), static_cast<std::size_t>(n));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: silence_floor SIDECAR ENDPOINT TOKEN\n");
        return 2;
    }
    const auto endpoint = parse_endpoint(argv[2]);
    if (!endpoint) {
        std::fprintf(stderr, "silence_floor: the endpoint must be ws://127.0.0.1:PORT/PATH\n");
        return 2;
    }
    const std::string token = argv[3];
    Fd them = open_connection(*endpoint, token);
    Fd me = open_connection(*endpoint, token);
    Sidecar sidecar = start_sidecar(argv[1]);
    for (std::string_view rest = kStartAudio; !rest.empty();) {
        const auto n = ::write(sidecar.input.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("write to the sidecar");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::printf("floor: streaming\n");
    std::fflush(stdout);
    run(sidecar, {them.get(), me.get()});
    return 0;
}
