// The stand-in's network side: Beast WebSocket over plain TCP or TLS on 127.0.0.1, one thread.
// Each connection runs a reader, a writer (the only one to write, so writes never overlap) and
// a clock for the timed faults and the idle close.
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "listener.hpp"
#include "stt_standin.hpp"

namespace sttstandin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// With this token every awaited operation hands back its error code in a tuple instead of
// throwing, so each failure is handled by checking the returned code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kPath = "/v1/listen";
// target_ok requires these keys in exactly this order, each once, with nothing before or after; an
// empty expected value accepts any non-empty value.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kQuery = {{
    {"model", "nova-3"},
    {"interim_results", "true"},
    {"smart_format", "true"},
    {"encoding", "linear16"},
    {"sample_rate", "16000"},
    {"channels", "1"},
    {"language", ""},  // any non-empty value
}};
// Text frames are matched against these by whole-string equality, so a message with extra spaces
// or fields counts as "any other text" and gets no reply.
constexpr std::string_view kKeepAlive = R"({"type":"KeepAlive"})";
constexpr std::string_view kCloseStream = R"({"type":"CloseStream"})";
constexpr std::string_view kFinalize = R"({"type":"Finalize"})";

// Connection coroutines on the listener's thread and the public Server methods on callers' threads
// share this object.
struct Server::Impl {
    // The recordings move out of the options into one copy that every player shares.
    explicit Impl(Options opts)
        : recordings(
              std::make_shared<const std::vector<std::string>>(std::exchange(opts.recordings, {}))),
          options(std::move(opts)) {}

    // Appends to the record of connection `index` and wakes the waiters.
    template <class F>
    void update(std::size_t index, F&& change) {
        {
            // `change` runs under the lock, so it must not block or lock the mutex again.
            std::lock_guard lock(mutex);
            change(records[index]);
        }
        changed.notify_all();
    }

    // Declared before `options` so it is initialised first: the exchange empties opts.recordings
    // before opts is moved into `options`.
    Recordings recordings;
    Options options;
    standin::Listener listener;

    mutable std::mutex mutex;  // guards the members below
    mutable std::condition_variable changed;
    std::vector<Fault> faults;
    // Indexed by arrival of a readable request; the connection's 1-based number is its index plus
    // one.
    std::vector<RecordedConnection> records;
    // One per connection served: closes it with a code, once it is still open.
    std::vector<std::function<void(std::uint16_t)>> closers;
};

namespace {

// Example:
// "/v1/listen?model=nova-3&interim_results=true&smart_format=true&encoding=linear16&sample_rate=16000&channels=1&language=en"
// passes; "...&language=" fails at the empty-value check, and "...&language=en&x=1" fails at the
// trailing-'&' check.
bool target_ok(std::string_view target) {
    if (!target.starts_with(kPath)) return false;
    target.remove_prefix(kPath.size());
    if (!target.starts_with('?')) return false;
    target.remove_prefix(1);
    for (std::size_t i = 0; i < kQuery.size(); ++i) {
        auto amp = target.find('&');
        auto pair = target.substr(0, amp);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != kQuery[i].first) return false;
        auto value = pair.substr(eq + 1);
        // For an empty expected value this fails only on an empty value; otherwise it fails on any
        // difference.
        if (kQuery[i].second.empty() ? value.empty() : value != kQuery[i].second) return false;
        // Every key but the last must be followed by '&', and the last must not be.
        if (i + 1 < kQuery.size()) {
            if (amp == std::string_view::npos) return false;
            target.remove_prefix(amp + 1);
        } else if (amp != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Connection numbers start at 1, so a fault with connection 0 matches every connection.
bool applies(const Fault& fault, std::size_t number) {
    return fault.connection == 0 || fault.connection == number;
}

// What the writer does next.
struct Outgoing {
    // Fin and Rst are not frames: the writer ends the TCP connection for them.
    enum class Kind { Text, Binary, Ping, Close, Fin, Rst };
    Kind kind;
    std::string data;
    // Read only for Close.
    std::uint16_t code = 1000;
};

// A connection's reader, writer and clock each hold this through a shared_ptr and run on one
// executor, so its own fields need no lock; only the Impl members behind `mutex` do.
template <class Next>
struct Connection {
    // `ws` is declared before the timers, so it exists when they take its executor.
    Connection(Server::Impl& impl, std::size_t index, std::size_t number, Next next)
        : impl(impl),
          index(index),
          number(number),
          ws(std::move(next)),
          wake(ws.get_executor(), Clock::time_point::max()),
          clock(ws.get_executor()),
          player(impl.options.script, impl.options.speech_gate, impl.recordings) {}

    // After `finished` nothing more is queued; cancelling `wake` ends the writer's idle wait so it
    // drains the queue.
    void push(Outgoing out) {
        if (finished) return;
        outbox.push_back(std::move(out));
        wake.cancel();
    }

    // Text frames move the idle deadline only when idle_audio_only is off; the clock is cancelled
    // either way so clock_loop recomputes its wait.
    void mark_activity(bool audio) {
        if (audio || !impl.options.idle_audio_only) last_activity = Clock::now();
        clock.cancel();
    }

    Server::Impl& impl;
    std::size_t index, number;
    websocket::stream<Next> ws;
    asio::steady_timer wake;   // the writer sleeps on it
    asio::steady_timer clock;  // the clock sleeps on it
    ScriptPlayer player;
    std::deque<Outgoing> outbox;
    std::vector<Fault> faults;  // those of this connection
    std::vector<Fault> timed;   // faults that fire on time or bytes, not fired yet
    Clock::time_point upgraded_at;
    Clock::time_point last_activity;
    // Also stops the idle close from being scheduled.
    bool stalled = false;   // stop reading (a close stays unanswered)
    bool finished = false;  // no more writes
};

// Whether a fault of this kind was set for the connection.
template <class Next>
bool has_fault(const Connection<Next>& c, Fault::Kind kind) {
    // Checks `applies` again, so a fault for another connection number never matches.
    return std::any_of(c.faults.begin(), c.faults.end(),
                       [&](const Fault& f) { return f.kind == kind && applies(f, c.number); });
}

// With linger set to zero, closing the socket sends a TCP reset; otherwise only the send side is
// shut down (a FIN) and the socket stays open. Under TLS this works on the TCP socket beneath, so
// no TLS close is sent.
void cut(auto& ws, bool reset) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    beast::error_code ignored;
    if (reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    if (reset) {
        socket.close(ignored);
    } else {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
}

// Takes one queued item at a time and awaits it to the end before taking the next, so two writes
// never overlap on `ws`.
template <class Next>
asio::awaitable<void> writer(std::shared_ptr<Connection<Next>> c) {
    while (!c->finished) {
        if (c->outbox.empty()) {
            // Sleeps until push or the reader's end cancels the timer; the wait's result is
            // ignored and the loop checks again.
            c->wake.expires_at(Clock::time_point::max());
            co_await c->wake.async_wait(kTuple);
            continue;
        }
        auto out = std::move(c->outbox.front());
        c->outbox.pop_front();
        beast::error_code ec;
        switch (out.kind) {
            case Outgoing::Kind::Text:
            case Outgoing::Kind::Binary: {
                c->ws.binary(out.kind == Outgoing::Kind::Binary);
                // With auto-fragmentation off, each message goes out as one frame.
                auto [write_ec, n] = co_await c->ws.async_write(asio::buffer(out.data), kTuple);
                ec = write_ec;
                break;
            }
            case Outgoing::Kind::Ping: {
                auto [ping_ec] = co_await c->ws.async_ping({}, kTuple);
                ec = ping_ec;
                break;
            }
            case Outgoing::Kind::Close: {
                // Set before the close so later pushes are dropped and the loop ends after this
                // item; the close's result is not checked.
                c->finished = true;
                websocket::close_reason why(static_cast<websocket::close_code>(out.code));
                co_await c->ws.async_close(why, kTuple);
                break;
            }
            case Outgoing::Kind::Fin:
            case Outgoing::Kind::Rst:
                c->finished = true;
                cut(c->ws, out.kind == Outgoing::Kind::Rst);
                break;
        }
        // A failed write or ping ends the writer; whatever is still queued is never sent.
        if (ec) c->finished = true;
    }
}

// serve queues only the six kinds handled here; in that queue `default` is reached only by Rst.
Outgoing action_of(const Fault& fault) {
    switch (fault.kind) {
        case Fault::Kind::Close:
            return {Outgoing::Kind::Close, {}, static_cast<std::uint16_t>(fault.value)};
        case Fault::Kind::Text:
            return {Outgoing::Kind::Text, fault.text};
        case Fault::Kind::Binary:
            // A payload of `value` zero bytes, e.g. Binary=4 sends four NUL bytes.
            return {Outgoing::Kind::Binary, std::string(fault.value, '\0')};
        case Fault::Kind::Ping:
            return {Outgoing::Kind::Ping, {}};
        case Fault::Kind::Fin:
            return {Outgoing::Kind::Fin, {}};
        default:
            return {Outgoing::Kind::Rst, {}};
    }
}

// Fires the timed faults that are due; yields the earliest instant one still waits for.
template <class Next>
std::optional<Clock::time_point> fire_due(Connection<Next>& c, std::uint64_t audio_bytes) {
    std::optional<Clock::time_point> next;
    const auto now = Clock::now();
    for (auto it = c.timed.begin(); it != c.timed.end();) {
        // A condition that is not set counts as met, so a fault with both fires only once the time
        // has passed and the byte count is reached. Example: after-ms=500 with after-bytes=32000
        // fires once 500 ms have passed since the upgrade and one second of audio has arrived.
        const bool time_ok = !it->after_time || now >= c.upgraded_at + *it->after_time;
        const bool bytes_ok = !it->after_bytes || audio_bytes >= *it->after_bytes;
        if (time_ok && bytes_ok) {
            c.push(action_of(*it));
            // Erased once fired, so each fault fires at most once.
            it = c.timed.erase(it);
            continue;
        }
        // A fault still short of bytes yields no deadline: the reader calls fire_due itself when
        // audio arrives.
        if (!time_ok && bytes_ok) {
            const auto at = c.upgraded_at + *it->after_time;
            if (!next || at < *next) next = at;
        }
        ++it;
    }
    return next;
}

template <class Next>
asio::awaitable<void> clock_loop(std::shared_ptr<Connection<Next>> c) {
    const auto idle = c->impl.options.idle_close;
    while (!c->finished) {
        std::uint64_t bytes = 0;
        {
            std::lock_guard lock(c->impl.mutex);
            // The audio count lives in the shared record, so it is read under the lock.
            bytes = c->impl.records[c->index].audio_bytes;
        }
        auto next = fire_due(*c, bytes);
        if (idle && !c->stalled) {
            const auto at = c->last_activity + *idle;
            if (Clock::now() >= at) {
                // Once idle, the close is queued and the clock ends; timed faults not yet fired
                // then never fire from here.
                c->push({Outgoing::Kind::Close, {}, 1011});
                co_return;
            }
            if (!next || at < *next) next = at;
        }
        // With nothing to wait for it sleeps until mark_activity or the reader's end cancels the
        // timer.
        c->clock.expires_at(next.value_or(Clock::time_point::max()));
        co_await c->clock.async_wait(kTuple);
    }
}

template <class Next>
asio::awaitable<void> reader(std::shared_ptr<Connection<Next>> c) {
    beast::flat_buffer buffer;
    while (!c->stalled) {
        buffer.clear();
        auto [ec, n] = co_await c->ws.async_read(buffer, kTuple);
        // Any read error ends the reader: the client's close, a cut connection, or our own closing
        // handshake.
        if (ec) {
            std::optional<std::uint16_t> code;
            // A read cut by our own closing handshake ends with operation_aborted, yet the
            // client's close frame has been read: its code is in reason().
            if (c->ws.reason().code != websocket::close_code::none) {
                code = static_cast<std::uint16_t>(c->ws.reason().code);
            }
            c->impl.update(c->index, [&](RecordedConnection& r) {
                r.client_close_code = code;
                r.ended = true;
            });
            break;
        }
        const bool binary = !c->ws.got_text();
        std::string text = binary ? std::string() : beast::buffers_to_string(buffer.data());
        const auto size = buffer.size();
        std::uint64_t audio = 0;
        c->impl.update(c->index, [&](RecordedConnection& r) {
            r.frames.push_back({binary ? RecordedFrame::Kind::Binary : RecordedFrame::Kind::Text,
                                size, text, Clock::now()});
            if (binary) r.audio_bytes += size;
            // Copied out under the lock so fire_due sees the count including this frame.
            audio = r.audio_bytes;
        });
        c->mark_activity(binary);
        if (binary) {
            const auto* bytes = static_cast<const std::uint8_t*>(buffer.data().data());
            // The whole message goes to the player at once; its results are queued before any
            // fault this frame makes due.
            for (auto& message : c->player.advance({bytes, size})) {
                c->push({Outgoing::Kind::Text, std::move(message)});
            }
            // Byte-triggered faults fire right after the frame that reaches their count, without
            // waiting for the clock.
            fire_due(*c, audio);
        } else if (text == kCloseStream) {
            // `finished` ends the writer and clock; parking here keeps `c` and the socket alive
            // with the client's close never answered.
            if (has_fault(*c, Fault::Kind::StallAtClose)) {
                c->stalled = true;
                c->finished = true;
                c->clock.cancel();
                co_await standin::wait_forever();
                co_return;
            }
            for (auto& message : c->player.flush())
                c->push({Outgoing::Kind::Text, std::move(message)});
            // Queued after the flushed results, so the writer sends them before the 1000 close.
            c->push({Outgoing::Kind::Close, {}, 1000});
        } else if (text == kFinalize && !has_fault(*c, Fault::Kind::IgnoreFinalize)) {
            for (auto& message : c->player.finalize())
                c->push({Outgoing::Kind::Text, std::move(message)});
        } else if (text == kKeepAlive) {
            // No audio flowed for a while: what comes next may lie anywhere in the recordings.
            c->player.keep_alive();
        }
        // KeepAlive and any other text: no reply.
    }
    // The cancels wake the writer and clock so they see `finished` and end.
    c->finished = true;
    c->wake.cancel();
    c->clock.cancel();
}

// Returns a copy of the first matching fault.
std::optional<Fault> find_fault(const std::vector<Fault>& faults, std::size_t number,
                                Fault::Kind kind) {
    for (const auto& fault : faults) {
        if (fault.kind == kind && applies(fault, number)) return fault;
    }
    return std::nullopt;
}

template <class Stream>
asio::awaitable<void> serve(Server::Impl& impl, Stream stream, Clock::time_point accepted) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // A request that cannot be read leaves no record.
    auto [read_ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
    if (read_ec) co_return;
    // The record is added before any check, so refused and stalled attempts are recorded as well.
    RecordedConnection record;
    record.target = std::string(request.target());
    record.accepted_at = accepted;
    for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::size_t index = 0;
    std::vector<Fault> faults;
    {
        std::lock_guard lock(impl.mutex);
        index = impl.records.size();
        impl.records.push_back(record);
        // Faults are copied under the lock, so set_faults affects only connections whose request
        // is read later.
        faults = impl.options.faults;
    }
    impl.changed.notify_all();
    const std::size_t number = index + 1;

    // Captures by reference; each use is awaited at once, while the captured locals still exist.
    auto refuse = [&](unsigned status) -> asio::awaitable<void> {
        impl.update(index, [&](RecordedConnection& r) {
            r.status = status;
            r.ended = true;
        });
        http::response<http::string_body> response{static_cast<http::status>(status),
                                                   request.version()};
        response.set(http::field::content_type, "application/json");
        response.body() = R"({"err_code":"refused","err_msg":"refused by the stand-in"})";
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(stream, response, kTuple);
    };

    // The checks run in this order: stall before upgrade, then Refuse, then the 401 token check,
    // then the 400 upgrade and query check.
    if (find_fault(faults, number, Fault::Kind::StallBeforeUpgrade)) {
        co_await standin::wait_forever();
        co_return;
    }
    if (auto fault = find_fault(faults, number, Fault::Kind::Refuse)) {
        co_await refuse(fault->value);
        co_return;
    }
    // Accepts either scheme with the configured token, e.g. "Bearer T" or "Token T" with the
    // default token.
    const auto auth = request[http::field::authorization];
    const std::string bearer = "Bearer " + impl.options.token;
    const std::string token = "Token " + impl.options.token;
    if (auth != bearer && auth != token) {
        co_await refuse(401);
        co_return;
    }
    if (!websocket::is_upgrade(request) || !target_ok(request.target())) {
        co_await refuse(400);
        co_return;
    }

    auto c = std::make_shared<Connection<Stream>>(impl, index, number, std::move(stream));
    c->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, "stt-standin");
    }));
    c->ws.auto_fragment(false);
    c->faults = faults;
    // Accepts using the request already read, so the handshake is not read again.
    auto [accept_ec] = co_await c->ws.async_accept(request, kTuple);
    if (accept_ec) co_return;
    // The reference point for after_time and for the idle deadline.
    c->upgraded_at = Clock::now();
    c->last_activity = c->upgraded_at;
    impl.update(index, [&](RecordedConnection& r) {
        r.status = 101;
        r.upgraded_at = c->upgraded_at;
    });
    // Neither writer nor clock is started, so no idle close or timed fault ever fires on this
    // connection.
    if (find_fault(faults, number, Fault::Kind::StallAfterUpgrade)) {
        co_await standin::wait_forever();
        co_return;
    }
    // Faults with neither after_time nor after_bytes fire on the clock's first pass, right after
    // the upgrade.
    for (const auto& fault : faults) {
        if (!applies(fault, number)) continue;
        switch (fault.kind) {
            case Fault::Kind::Close:
            case Fault::Kind::Text:
            case Fault::Kind::Binary:
            case Fault::Kind::Ping:
            case Fault::Kind::Fin:
            case Fault::Kind::Rst:
                c->timed.push_back(fault);
                break;
            default:
                break;
        }
    }
    auto executor = c->ws.get_executor();
    {
        std::lock_guard lock(impl.mutex);
        // Called from other threads: it posts onto the connection's executor, and the weak_ptr
        // makes it do nothing once the connection is gone.
        impl.closers.push_back([live = std::weak_ptr(c), executor](std::uint16_t code) {
            asio::post(executor, [live, code] {
                if (auto open = live.lock()) open->push({Outgoing::Kind::Close, {}, code});
            });
        });
    }
    asio::co_spawn(executor, writer(c), asio::detached);
    asio::co_spawn(executor, clock_loop(c), asio::detached);
    // serve, and with it the handler, ends when reading ends; the detached writer and clock keep
    // `c` until they finish.
    co_await reader(c);
}

}  // namespace

// Case-insensitive; the first matching header wins.
std::optional<std::string> RecordedConnection::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::unique_ptr<Server> Server::start(Options options) {
    auto impl = std::make_unique<Impl>(std::move(options));
    // The handler holds a raw Impl pointer; the destructor stops the listener before impl_ is
    // destroyed.
    impl->listener.start(impl->options.port, impl->options.tls, "stt-standin-ca",
                         [impl = impl.get()](auto& stream, Clock::time_point accepted) {
                             return serve(*impl, std::move(stream), accepted);
                         });
    return std::make_unique<Server>(std::move(impl));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread stops before the state it serves goes.
Server::~Server() {
    impl_->listener.stop();
}

std::string Server::url() const {
    return std::string(impl_->listener.tls() ? "wss" : "ws") +
           "://127.0.0.1:" + std::to_string(impl_->listener.port()) + std::string(kPath);
}

std::uint16_t Server::port() const {
    return impl_->listener.port();
}

std::filesystem::path Server::ca_file() const {
    return impl_->listener.ca_file();
}

// serve copies the faults when a request is read, so open connections keep theirs.
void Server::set_faults(std::vector<Fault> faults) {
    std::lock_guard lock(impl_->mutex);
    impl_->options.faults = std::move(faults);
}

// The closers are copied under the lock and called outside it; each only posts a close, which the
// connection's writer sends.
void Server::close_connections(std::uint16_t code) {
    std::vector<std::function<void(std::uint16_t)>> closers;
    {
        std::lock_guard lock(impl_->mutex);
        closers = impl_->closers;
    }
    for (const auto& close : closers) close(code);
}

std::vector<RecordedConnection> Server::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

bool Server::wait_until(
    const std::function<bool(const std::vector<RecordedConnection>&)>& condition,
    std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // The predicate is checked before any waiting and after each notify; the result is its last
    // value, so false means the limit passed first.
    return impl_->changed.wait_for(lock, limit, [&] { return condition(impl_->records); });
}

}  // namespace sttstandin
