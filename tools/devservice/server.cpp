// The stand-in's network side: Beast HTTP/1.1 over plain TCP or TLS on 127.0.0.1, one thread.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "api.hpp"
#include "devservice.hpp"
#include "listener.hpp"

namespace devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Key = std::pair<std::string, std::string>;  // method, path
// Every completion yields an error code in a tuple instead of throwing, so each await below checks
// `ec` itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Targets under this prefix go to the API and are keyed by the path after it. Any other target is
// keyed by the whole target.
constexpr std::string_view kApiPrefix = "/api/v1/";
// How often a held reply looks at its hold: the hold may outlive the server, so it keeps no
// reference to the server's timers.
constexpr std::chrono::milliseconds kHoldPoll{2};

// Holds all of the server's state. Connection coroutines call decide on the listener's thread
// while the public setters lock the same mutex from other threads. Only released_pieces and
// piece_waiters skip the mutex, because they are touched solely on the server's thread.
struct Server::Impl {
    using SseScript = EventScript;
    // What the connection does with one request.
    struct Action {
        // Reply writes a reply, or an endless body when the reply has one. Stall never answers and
        // Cut closes the socket. Sse writes an event stream and UpdateFile streams an update body
        // in pieces.
        enum class Kind { Reply, Stall, Cut, Sse, UpdateFile };
        // The defaults make a 200 reply with an empty body. `delay` is not a constructor parameter
        // and is set afterwards, only by decide.
        Action(Kind k = Kind::Reply, Reply r = {200, {}}, SseScript s = {},
               std::shared_ptr<Hold> h = {}, std::size_t index = 0, UpdateRelease u = {})
            : kind(k),
              reply(std::move(r)),
              sse(std::move(s)),
              hold(std::move(h)),
              record(index),
              release(std::move(u)) {}
        Kind kind;
        Reply reply;
        SseScript sse;
        std::shared_ptr<Hold> hold;
        // Lets note_chunk_written find the request whose event chunks are being timestamped.
        std::size_t record = 0;              // index of the request in `recorded`
        UpdateRelease release;               // UpdateFile: how the body (reply.body) goes out
        std::chrono::milliseconds delay{0};  // before anything is written
    };

    explicit Impl(Options opts) : options(std::move(opts)), api(options) {}

    Action decide(const http::request<http::string_body>& request);
    void note_chunk_written(std::size_t record, std::chrono::steady_clock::time_point started);
    detail::ApiReply handle_api(const http::request<http::string_body>& request,
                                const std::string& path, const std::string& query);

    Options options;
    detail::Api api;
    standin::Listener listener;

    mutable std::mutex mutex;  // guards the members below
    // In decide a queued reply is consumed first, then cuts, stalls, overrides and the SSE script
    // are checked in that order.
    std::map<Key, Reply> overrides;
    std::map<Key, std::deque<Reply>> queued;
    std::set<Key> stalls, cuts;
    std::map<Key, std::chrono::milliseconds> delays;
    std::optional<SseScript> sse_script;
    std::vector<RecordedRequest> recorded;
    mutable std::condition_variable recorded_grew;
    std::ofstream request_log;  // open when the options name one
    std::optional<UpdateRelease> update_release;

    // Gated update bodies; touched on the server's thread only.
    std::size_t released_pieces = 0;
    // The timers belong to the coroutines waiting in wait_for_pieces. release_update_piece cancels
    // whichever of them still exist.
    std::vector<std::weak_ptr<asio::steady_timer>> piece_waiters;

    std::optional<Action> update_action(std::string_view target);
};

namespace {

// Splits a target into the API path (after the prefix) and the query.
std::optional<std::pair<std::string, std::string>> api_path(std::string_view target) {
    // "/api/v1/llm/answer?x=1" splits into {"llm/answer", "x=1"}. A target without '?' gets an
    // empty query, and one outside the prefix gives nullopt.
    if (!target.starts_with(kApiPrefix)) return std::nullopt;
    target.remove_prefix(kApiPrefix.size());
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::pair{std::string(target), std::string()};
    return std::pair{std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

std::string sse_event(const std::string& token) {
    // The token is JSON-encoded, so quotes and line feeds cannot break the frame: "hi" becomes
    // data: {"token":"hi"} followed by a blank line.
    return "data: " + nlohmann::json{{"token", token}}.dump() + "\n\n";
}

template <class Stream>
asio::awaitable<bool> write_reply(Stream& stream, const http::request<http::string_body>& request,
                                  const Server::Reply& reply) {
    // prepare_payload sets Content-Length from the body. The result is true only when the write
    // worked and keep-alive holds, which tells serve_requests to read the next request.
    http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                               request.version()};
    response.set(http::field::server, "devservice");
    response.set(http::field::content_type, reply.content_type);
    response.keep_alive(request.keep_alive());
    response.body() = reply.body;
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, response, kTuple);
    co_return !ec && response.keep_alive();
}

// One piece of a body, as a chunk or as it is; false when the peer is gone.
template <class Stream>
asio::awaitable<bool> write_body_piece(Stream& stream, std::string_view bytes, bool chunked) {
    if (bytes.empty()) co_return true;  // an empty chunk would end the body
    if (chunked) {
        auto chunk = http::make_chunk(asio::buffer(bytes));
        auto [ec, n] = co_await asio::async_write(stream, chunk, kTuple);
        co_return !ec;
    }
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
    co_return !ec;
}

// The head and `reply.body`, then `reply.endless->unit` until the peer goes (in batches of about
// 64 KiB, so the peer never waits); the connection closes afterwards.
template <class Stream>
asio::awaitable<void> write_endless(Stream& stream, const http::request<http::string_body>& request,
                                    const Server::Reply& reply) {
    constexpr std::size_t kBatchBytes = 64 * 1024;
    const auto& endless = *reply.endless;
    http::response<http::empty_body> response{static_cast<http::status>(reply.status),
                                              request.version()};
    response.set(http::field::server, "devservice");
    response.set(http::field::content_type, reply.content_type);
    response.keep_alive(false);
    // Without an announced length the body is chunked. With one, that length is sent as
    // Content-Length even though the stream never stops on its own.
    const bool chunked = !endless.announced;
    if (chunked) {
        response.chunked(true);
    } else {
        response.content_length(*endless.announced);
    }
    http::response_serializer<http::empty_body> serializer{response};
    if (auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple); ec) co_return;
    // An empty unit ends the reply after its prefix body; building the batch from it below would
    // otherwise never finish.
    if (!co_await write_body_piece(stream, reply.body, chunked) || endless.unit.empty()) co_return;
    std::string batch;
    while (batch.size() < kBatchBytes) batch += endless.unit;
    while (co_await write_body_piece(stream, batch, chunked)) {
    }
}

// Polls the hold every kHoldPoll on a timer of its own, taken from the coroutine's executor.
asio::awaitable<void> wait_for_release(const Server::Hold& hold) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!hold.released()) {
        timer.expires_after(kHoldPoll);
        co_await timer.async_wait(kTuple);
    }
}

// Writes `chunks` as a chunked event stream, `pacing` apart; the connection closes afterwards.
template <class Stream>
asio::awaitable<void> write_sse(Server::Impl& impl, Stream& stream,
                                const http::request<http::string_body>& request,
                                const Server::Impl::Action& action) {
    const auto& script = action.sse;
    http::response<http::empty_body> response{http::status::ok, request.version()};
    response.set(http::field::server, "devservice");
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-cache");
    response.keep_alive(false);
    response.chunked(true);
    http::response_serializer<http::empty_body> serializer{response};
    if (auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple); ec) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool first = true;
    for (std::size_t index = 0; index < script.chunks.size(); ++index) {
        const auto& chunk = script.chunks[index];
        // The pause comes before the chunk at pause_at, and before that chunk's pacing.
        if (script.pause && index == script.pause_at) co_await wait_for_release(*script.pause);
        // No pacing comes before the first chunk, so chunks leave at 0, p, 2p and so on. Empty
        // chunks still take their pacing step, though nothing is written for them.
        if (!first && script.pacing.count() > 0) {
            timer.expires_after(script.pacing);
            co_await timer.async_wait(kTuple);
        }
        first = false;
        if (chunk.empty()) continue;  // an empty chunk would end the body
        // Named outside the co_await expression (GCC 12 may destroy a temporary there twice).
        auto body_chunk = http::make_chunk(asio::buffer(chunk));
        // Taken before the write: a reader can wake and timestamp the bytes before the write
        // call has returned here.
        const auto started = std::chrono::steady_clock::now();
        auto [ec, n] = co_await asio::async_write(stream, body_chunk, kTuple);
        if (ec) co_return;
        impl.note_chunk_written(action.record, started);
    }
    // With stall_after the connection stays open and the terminating chunk is never sent.
    if (script.stall_after) co_await standin::wait_forever();
    auto last_chunk = http::make_chunk_last();
    co_await asio::async_write(stream, last_chunk, kTuple);
}

// Reads the whole file as binary; nullopt when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Waits until `count` pieces were released.
asio::awaitable<void> wait_for_pieces(Server::Impl& impl, std::size_t count) {
    // The timer never expires on its own, so only a cancel from release_update_piece wakes it. The
    // loop then checks the count again and waits once more when it is still short.
    while (impl.released_pieces < count) {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        impl.piece_waiters.push_back(timer);
        co_await timer->async_wait(kTuple);
    }
}

// An update file's body in pieces, with or without Content-Length, maybe cut short; the
// connection closes afterwards.
template <class Stream>
asio::awaitable<void> write_update_file(Server::Impl& impl, Stream& stream,
                                        const http::request<http::string_body>& request,
                                        const std::string& body, const UpdateRelease& release) {
    http::response<http::empty_body> response{http::status::ok, request.version()};
    response.set(http::field::server, "devservice");
    response.set(http::field::content_type, "application/gzip");
    response.keep_alive(false);
    if (release.content_length) {
        response.content_length(body.size());
    } else {
        response.chunked(true);
    }
    http::response_serializer<http::empty_body> serializer{response};
    if (auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple); ec) co_return;
    // At least one piece, so the divisions below never divide by zero.
    const std::size_t pieces = std::max<std::size_t>(release.pieces, 1);
    // cut_after is capped at the body's size: a 1000-byte body with cut_after 300 stops at 300,
    // and without cut_after the whole body goes.
    const std::size_t limit = std::min(body.size(), release.cut_after.value_or(body.size()));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::size_t sent = 0;
    for (std::size_t k = 0; k < pieces && sent < limit; ++k) {
        // When gated, piece k waits until k pieces have been released; the first piece never
        // waits.
        if (k > 0 && release.gated) co_await wait_for_pieces(impl, k);
        if (k > 0 && release.pacing.count() > 0) {
            timer.expires_after(release.pacing);
            co_await timer.async_wait(kTuple);
        }
        // Piece k ends at size*(k+1)/pieces and the last piece ends at the full size to absorb
        // rounding. A 10-byte body in 3 pieces ends at 3, 6 and 10. With a limit of 5 the pieces
        // send bytes 0–3 and 3–5, and then the loop stops.
        const std::size_t end = k + 1 == pieces ? body.size() : body.size() * (k + 1) / pieces;
        const std::size_t stop = std::min(end, limit);
        // A piece can be empty when the body is shorter than the piece count or the limit was
        // already reached; nothing is written for it.
        if (stop <= sent) continue;
        auto bytes = asio::buffer(body.data() + sent, stop - sent);
        sent = stop;
        if (release.content_length) {
            auto [ec, n] = co_await asio::async_write(stream, bytes, kTuple);
            if (ec) co_return;
        } else {
            auto chunk = http::make_chunk(bytes);
            auto [ec, n] = co_await asio::async_write(stream, chunk, kTuple);
            if (ec) co_return;
        }
    }
    // A cut body ends by closing the socket. No terminating chunk is sent, and a Content-Length
    // peer sees fewer bytes than announced.
    if (sent < body.size()) {
        beast::get_lowest_layer(stream).socket().close();  // cut: no end of the body
        co_return;
    }
    if (!release.content_length) {
        auto last_chunk = http::make_chunk_last();
        co_await asio::async_write(stream, last_chunk, kTuple);
    }
}

template <class Stream>
asio::awaitable<void> serve_requests(Server::Impl& impl, Stream& stream) {
    beast::flat_buffer buffer;
    // Serves one request after another on a kept-alive connection; a read error, including the
    // peer closing, ends the loop.
    for (;;) {
        http::request<http::string_body> request;
        auto [ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
        if (ec) co_return;
        auto action = impl.decide(request);
        // The hold is waited out first, then the delay, and only then does the action run.
        if (action.hold) co_await wait_for_release(*action.hold);
        if (action.delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, action.delay);
            co_await timer.async_wait(kTuple);
        }
        using Kind = Server::Impl::Action::Kind;
        switch (action.kind) {
            case Kind::Stall:
                co_await standin::wait_forever();
                co_return;
            case Kind::Cut:
                beast::get_lowest_layer(stream).socket().close();
                co_return;
            case Kind::Sse:
                co_await write_sse(impl, stream, request, action);
                co_return;
            case Kind::UpdateFile:
                co_await write_update_file(impl, stream, request, action.reply.body,
                                           action.release);
                co_return;
            case Kind::Reply:
                if (action.reply.endless) {
                    co_await write_endless(stream, request, action.reply);
                    co_return;
                }
                // A false result (write failed or no keep-alive) ends the connection; otherwise
                // the next request is read.
                if (!co_await write_reply(stream, request, action.reply)) co_return;
                break;
        }
    }
}

// Serves the connection's requests, then ends it politely.
asio::awaitable<void> run_connection(Server::Impl& impl, beast::tcp_stream& stream) {
    // Half-closes the sending side; errors there are ignored because the peer may already be gone.
    co_await serve_requests(impl, stream);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> run_connection(Server::Impl& impl, ssl::stream<beast::tcp_stream>& stream) {
    co_await serve_requests(impl, stream);
    // Cut and cut update bodies close the socket, and then there is no TLS shutdown to send.
    if (beast::get_lowest_layer(stream).socket().is_open()) {
        // The peer may already be gone (stream_truncated or a reset): nothing to do then.
        co_await stream.async_shutdown(kTuple);
    }
}

}  // namespace

Server::Impl::Action Server::Impl::decide(const http::request<http::string_body>& request) {
    // Each request is recorded before any lookup, headers in the order received, with its arrival
    // time.
    RecordedRequest record{std::string(request.method_string()),
                           std::string(request.target()),
                           request.body(),
                           {},
                           std::chrono::steady_clock::now(),
                           {}};
    for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    auto split = api_path(request.target());
    // API requests are keyed by the path without prefix or query. Other requests are keyed by the
    // whole target, query included.
    Key key{record.method, split ? split->first : std::string(request.target())};
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex);
        // The index is taken under the lock, so it equals the record's position in `recorded`;
        // records are never removed.
        index = recorded.size();
        if (request_log.is_open()) {
            request_log << record.method << ' ' << record.target << std::endl;
        }
        recorded.push_back(std::move(record));
        // Wakes wait_for_requests.
        recorded_grew.notify_all();
        // The front queued reply is consumed, and its hold travels with it. A queued reply
        // carrying events becomes an event stream built from its script.
        if (auto it = queued.find(key); it != queued.end() && !it->second.empty()) {
            Reply reply = std::move(it->second.front());
            it->second.pop_front();
            Action action{Action::Kind::Reply, {200, {}}, {}, std::move(reply.hold), index};
            if (reply.events) {
                action.kind = Action::Kind::Sse;
                action.sse = std::move(*reply.events);
            } else {
                action.reply = std::move(reply);
            }
            return action;
        }
        // A cut wins over a stall, a stall over an override, and an override over the SSE script.
        if (cuts.contains(key)) return {Action::Kind::Cut, {}, {}, {}, index};
        if (stalls.contains(key)) return {Action::Kind::Stall, {}, {}, {}, index};
        if (auto it = overrides.find(key); it != overrides.end()) {
            return {Action::Kind::Reply, it->second, {}, {}, index};
        }
        // The SSE script stands in only for POST llm/answer.
        if (sse_script && key == Key{"POST", "llm/answer"}) {
            return {Action::Kind::Sse, {}, *sse_script, {}, index};
        }
    }
    // Targets outside the API are either update files or a JSON 404.
    if (!split) {
        if (auto update = update_action(request.target())) {
            update->record = index;
            return std::move(*update);
        }
        return {Action::Kind::Reply,
                {404, R"({"code":"not_found","message":"No such endpoint."})"},
                {},
                {},
                index};
    }
    auto reply = handle_api(request, split->first, split->second);
    // Each token becomes one event, followed by a final done event, paced by the --token-pacing-ms
    // option and never stalled.
    if (reply.sse_tokens) {
        SseScript script{{}, options.token_pacing, false};
        for (const auto& token : *reply.sse_tokens) script.chunks.push_back(sse_event(token));
        script.chunks.push_back("data: {\"done\":true}\n\n");
        return {Action::Kind::Sse, {}, std::move(script), {}, index};
    }
    Action action{
        Action::Kind::Reply, {reply.status, reply.body, reply.content_type}, {}, {}, index};
    std::lock_guard lock(mutex);
    // Delays apply only to plain API replies handled here. Queued, override, update, 404 and
    // token-stream replies go out without them.
    if (auto it = delays.find(key); it != delays.end()) action.delay = it->second;
    return action;
}

void Server::Impl::note_chunk_written(std::size_t record,
                                      std::chrono::steady_clock::time_point started) {
    std::lock_guard lock(mutex);
    // at() finds the record by the index decide assigned; `recorded` only grows, so the index
    // stays valid.
    recorded.at(record).chunks_written.push_back(started);
}

std::optional<Server::Impl::Action> Server::Impl::update_action(std::string_view target) {
    constexpr std::string_view kUpdates = "/updates/";
    if (!target.starts_with(kUpdates)) return std::nullopt;
    // Without '?', find returns npos, and the huge count makes substr take the rest of the target.
    const std::string name(target.substr(kUpdates.size(), target.find('?') - kUpdates.size()));
    const Action not_found{Action::Kind::Reply,
                           {404, R"({"code":"not_found","message":"No such update file."})"},
                           {},
                           {}};
    // Rejects an empty name, any name with a slash (such as "a/b") and any name with a leading dot
    // (such as "..x" or ".hidden").
    if (name.empty() || name.find('/') != std::string::npos || name.starts_with('.')) {
        return not_found;
    }
    UpdateRelease release;
    bool released = false;
    {
        std::lock_guard lock(mutex);
        if (update_release) release = *update_release;
        released = update_release.has_value();
    }
    std::optional<std::string> body;
    // Once a release is set, or when no folder is given, files come from the release's manifest
    // and file map. Otherwise each request reads the file from the folder again, and streaming
    // uses a default release.
    if (released || options.updates_dir.empty()) {
        if (name == "latest.json" && !release.manifest.empty()) body = release.manifest;
        if (auto it = release.files.find(name); it != release.files.end()) body = it->second;
    } else {
        body = read_file(options.updates_dir / name);
    }
    if (!body) return not_found;
    // The manifest goes out as a plain reply. decide fills in the record index for both kinds.
    if (name == "latest.json") return Action{Action::Kind::Reply, {200, *body}, {}, {}};
    return Action{Action::Kind::UpdateFile, {200, std::move(*body)}, {}, {}, 0, std::move(release)};
}

detail::ApiReply Server::Impl::handle_api(const http::request<http::string_body>& request,
                                          const std::string& path, const std::string& query) {
    detail::ApiRequest api_request{std::string(request.method_string()), path, query,
                                   std::string(request[http::field::authorization]),
                                   request.body()};
    // Any exception from the API becomes a 500 JSON reply carrying the exception's message.
    try {
        return api.handle(api_request);
    } catch (const std::exception& e) {
        return {500,
                nlohmann::json{{"code", "internal"}, {"message", e.what()}}.dump(),
                "application/json",
                {}};
    }
}

std::unique_ptr<Server> Server::start(Options options) {
    auto impl = std::make_unique<Impl>(std::move(options));
    // The log is opened for appending before the listener starts, and failing to open it throws
    // instead of starting.
    if (!impl->options.request_log.empty()) {
        impl->request_log.open(impl->options.request_log, std::ios::app);
        if (!impl->request_log) {
            throw std::runtime_error("cannot open " + impl->options.request_log.string());
        }
    }
    // Each connection gets the raw Impl pointer; the destructor stops the listener before Impl
    // goes.
    impl->listener.start(impl->options.port, impl->options.tls, "devservice-ca",
                         [impl = impl.get()](auto& stream, auto /*accepted*/) {
                             return run_connection(*impl, stream);
                         });
    return std::make_unique<Server>(std::move(impl));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread stops before the state it serves goes.
Server::~Server() {
    impl_->listener.stop();
}

std::string Server::base_url() const {
    return std::string(impl_->listener.tls() ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->listener.port());
}

std::uint16_t Server::port() const {
    return impl_->listener.port();
}

std::filesystem::path Server::ca_file() const {
    return impl_->listener.ca_file();
}

void Server::set_override(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->overrides.insert_or_assign(Key{std::move(method), std::move(path)}, std::move(reply));
}

void Server::set_delay(std::string method, std::string path, std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    Key key{std::move(method), std::move(path)};
    // A zero or negative delay removes the entry.
    if (delay.count() > 0)
        impl_->delays[key] = delay;
    else
        impl_->delays.erase(key);
}

void Server::set_stall(std::string method, std::string path, bool stall) {
    std::lock_guard lock(impl_->mutex);
    Key key{std::move(method), std::move(path)};
    if (stall)
        impl_->stalls.insert(key);
    else
        impl_->stalls.erase(key);
}

void Server::set_cut(std::string method, std::string path, bool cut) {
    std::lock_guard lock(impl_->mutex);
    Key key{std::move(method), std::move(path)};
    if (cut)
        impl_->cuts.insert(key);
    else
        impl_->cuts.erase(key);
}

// Replies are appended behind any still queued for the same key.
void Server::queue_replies(std::string method, std::string path, std::vector<Reply> replies) {
    std::lock_guard lock(impl_->mutex);
    auto& queue = impl_->queued[Key{std::move(method), std::move(path)}];
    for (auto& reply : replies) queue.push_back(std::move(reply));
}

void Server::Hold::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
}

bool Server::Hold::released() const {
    std::lock_guard lock(mutex_);
    return released_;
}

// The recorded requests, the update release and the released piece count stay as they are.
void Server::clear_overrides() {
    std::lock_guard lock(impl_->mutex);
    impl_->overrides.clear();
    impl_->queued.clear();
    impl_->stalls.clear();
    impl_->cuts.clear();
    impl_->delays.clear();
    impl_->sse_script.reset();
}

void Server::set_sse_script(std::vector<std::string> chunks, std::chrono::milliseconds pacing,
                            bool stall_after) {
    std::lock_guard lock(impl_->mutex);
    // An empty chunk list removes the script.
    if (chunks.empty())
        impl_->sse_script.reset();
    else
        impl_->sse_script = EventScript{std::move(chunks), pacing, stall_after};
}

void Server::set_update_release(UpdateRelease release) {
    std::lock_guard lock(impl_->mutex);
    impl_->update_release = std::move(release);
}

void Server::release_update_piece() {
    // Posted to the listener's thread, where released_pieces and piece_waiters are touched without
    // a lock. Cancelling wakes every waiting timer so it can check the new count. Clearing the
    // list also drops the entries whose timers are already gone.
    asio::post(impl_->listener.io(), [impl = impl_.get()] {
        ++impl->released_pieces;
        for (auto& waiter : impl->piece_waiters) {
            if (auto timer = waiter.lock()) timer->cancel();
        }
        impl->piece_waiters.clear();
    });
}

std::vector<Server::RecordedRequest> Server::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy of the records, taken under the lock.
    return impl_->recorded;
}

bool Server::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // Returns true at once when enough requests are already recorded, and false when `limit`
    // passes first.
    return impl_->recorded_grew.wait_for(lock, limit,
                                         [&] { return impl_->recorded.size() >= count; });
}

std::int64_t Server::balance_micros(const std::string& email) const {
    return impl_->api.balance_micros(email);
}

}  // namespace devservice
