/*
 * Sends one relay request per answer and turns its streamed reply into ProxyEvents on the caller's
 * queue. start_answer_stream and run_answer_stream both wrap run_gated. run_gated runs
 * stream_answer, which checks the request, sends it, checks the status and then reads events
 * through read_events and an SseLineReader; afterwards run_gated sends one Done and closes the
 * gate. Every event passes through an EventGate shared by the task and its AnswerStream handle, so
 * abort can cut off the queue while the task is still between suspension points. Failures travel
 * as ProxyError values and reach the queue only as Done's display text.
 */
#include "llm/proxy.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "json/member.hpp"
#include "llm/sse.hpp"
#include "service/request.hpp"
#include "text/slashes.hpp"
#include "text/utf8.hpp"

namespace llm {
namespace {

using Json = nlohmann::json;
namespace asio = boost::asio;

// Dereferences session_id without a check; stream_answer returns NoMeeting before calling this
// when it is empty.
net::HttpRequest relay_request(const AnswerRequest& request) {
    // nlohmann's object keeps its keys sorted: session_id, system, user.
    service::ServiceCall call{
        "POST",
        "llm/answer",
        Json{{"session_id", *request.session_id},
             {"system", request.system},
             {"user", request.user}},
        service::kAcceptEventStream,
    };
    return service::build_service_request(request.base_url, request.token, std::move(call));
}

// The error of a non-2xx reply whose body has been read as text.
ProxyError status_error(std::uint16_t status, const std::string& body) {
    // Parsing with allow_exceptions set to false yields a discarded value instead of throwing on a
    // body that is not JSON.
    auto message = json::string_member(Json::parse(body, nullptr, false), "message");
    // A "message" string replaces the whole body as the error; otherwise the raw body is kept
    // together with the status code.
    if (message) return {ProxyError::Kind::Api, std::move(*message)};
    return {ProxyError::Kind::Status, body, status};
}

// The rest of a reply's body as text; a body that cannot be read, or one past the bound of a
// collected body, counts as empty.
rt::Task<std::string> read_error_body(net::BodyStream& stream) {
    auto bytes = co_await net::read_all(stream);
    if (!bytes) co_return std::string();
    // Bytes that are not valid UTF-8 still yield text through the lossy decoder.
    co_return text::decode_lossy(*bytes);
}

ProxyError line_too_long() {
    // With kSseLineLimit at 1024*1024 this reads "event-stream line longer than 1 MiB"; the
    // integer division truncates a limit that is not a whole number of MiB.
    return {ProxyError::Kind::Http, "event-stream line longer than " +
                                        std::to_string(kSseLineLimit / (1024 * 1024)) + " MiB"};
}

// Reads the event stream up to its finish; nothing when it completed.
rt::Task<std::optional<ProxyError>> read_events(net::BodyStream& stream, detail::EventGate& gate) {
    SseLineReader reader;
    for (;;) {
        // Each piece is an expected of an optional: an error is a transport failure, and an empty
        // optional is the end of the body.
        auto piece = co_await stream.next();
        if (!piece) co_return ProxyError{ProxyError::Kind::Http, piece.error().display()};
        if (!*piece) co_return std::nullopt;  // the body ended: no "done" needed
        // Tokens are forwarded one by one as the reader finds them, before feed returns, and one
        // piece may carry several.
        auto finish = reader.feed(**piece, [&gate](std::string&& text) {
            gate.send(ProxyEvent{ProxyEvent::Token{std::move(text)}});
        });
        if (finish) {
            if (finish->kind == SseEvent::Kind::LineTooLong) co_return line_too_long();
            // A finish without text is the relay's done, so the answer completed; a finish with
            // text becomes a Stream error even when that text is empty.
            if (!finish->text) co_return std::nullopt;
            co_return ProxyError{ProxyError::Kind::Stream, std::move(*finish->text)};
        }
    }
}

rt::Task<std::optional<ProxyError>> stream_answer(AnswerRequest request, detail::EventGate& gate) {
    // The token is checked before the session, so a caller lacking both gets NotSignedIn; neither
    // case touches the network.
    if (request.token.empty()) co_return ProxyError{ProxyError::Kind::NotSignedIn, {}};
    if (!request.session_id) co_return ProxyError{ProxyError::Kind::NoMeeting, {}};
    // The request is built outside the co_await expression (GCC 12 may destroy a temporary
    // there twice).
    auto sending = request.http->send_streamed(relay_request(request));
    auto reply = co_await std::move(sending);
    if (!reply) co_return ProxyError{ProxyError::Kind::Http, reply.error().display()};
    auto& stream = **reply;
    const auto status = stream.status();
    // Any status outside 200..299 reads the rest of the body as the error instead of parsing it as
    // events.
    if (status < 200 || status > 299) {
        auto body = co_await read_error_body(stream);
        co_return status_error(status, body);
    }
    co_return co_await read_events(stream, gate);
}

rt::Task<void> run_gated(AnswerRequest request, std::shared_ptr<detail::EventGate> gate) {
    // This frame owns the gate through its shared_ptr for the whole run, so stream_answer's
    // reference stays valid even after the handle drops its copy.
    auto streaming = stream_answer(std::move(request), *gate);
    auto outcome = co_await std::move(streaming);
    std::optional<std::string> error;
    if (outcome) error = outcome->display();
    // Every outcome of stream_answer, success or error, ends here with exactly one Done; an abort
    // ends the coroutine at a suspension point before this line is reached.
    gate->send(ProxyEvent{ProxyEvent::Done{std::move(error)}});
    // Close follows Done, so the receiver gets Done before the sender is released.
    gate->close();
}

}  // namespace

std::string ProxyError::display() const {
    switch (kind) {
        case Kind::NotSignedIn:
            return "not signed in";
        case Kind::NoMeeting:
            return "no meeting is running";
        case Kind::Http:
            return "http error: " + detail;
        case Kind::Api:
            return detail;
        case Kind::Status:
            return "service returned status " + std::to_string(status) + ": " + detail;
        case Kind::Stream:
            return detail;
    }
    // Reached only for a kind value outside the enumerators.
    return detail;
}

void detail::EventGate::send(ProxyEvent event) {
    std::shared_ptr<rt::Sender<ProxyEvent>> sender;
    {
        std::lock_guard lock(mutex_);
        // The pointer copy keeps the sender alive through the send even if stop or close clears
        // the member meanwhile.
        sender = sender_;
    }
    // A receiver that is gone drops the event; the stream reads on regardless.
    if (sender) sender->send(std::move(event));
}

void detail::EventGate::close() {
    std::shared_ptr<rt::Sender<ProxyEvent>> released;
    {
        std::lock_guard lock(mutex_);
        // The moved-out sender is destroyed when released leaves scope, after the lock is freed,
        // on the calling thread.
        released = std::move(sender_);
    }
}

void detail::EventGate::stop() {
    std::shared_ptr<rt::Sender<ProxyEvent>> released;
    {
        std::lock_guard lock(mutex_);
        released = std::move(sender_);
    }
    // The lambda owns the reference the gate held, so the sender is destroyed when the runtime
    // runs it; a send still holding its own copy may finish first.
    if (released) asio::post(executor_, [released = std::move(released)] {});
}

void AnswerStream::abort() const {
    // The gate is stopped first so that no event the task produces before its next suspension
    // point gets through; a handle built without a gate only aborts the task.
    if (gate_) gate_->stop();
    task_.abort();
}

ProxyClient proxy_client_new(std::string base_url, std::string token,
                             std::optional<std::string> session_id, ProxyTimings timings) {
    // The built client carries the total time limit; if building fails, the default client is used
    // and the limit is not passed to it.
    auto http = net::HttpClient::build({timings.total_limit});
    return ProxyClient{std::string(text::without_trailing_slashes(base_url)), std::move(token),
                       std::move(session_id),
                       http ? std::move(*http) : net::HttpClient::default_client()};
}

AnswerStream start_answer_stream(const ProxyClient& client, std::string system, std::string user,
                                 rt::Sender<ProxyEvent> events) {
    // The gate posts its releases to the runtime that is current at the call, the same one the
    // task is spawned on.
    auto handle = rt::Handle::current();
    auto gate = std::make_shared<detail::EventGate>(std::move(events), handle.executor());
    // Fields are copied out of client, so the task does not need client to outlive it; the HTTP
    // client is shared through its pointer.
    AnswerRequest request{client.base_url, client.token,      client.session_id,
                          client.http,     std::move(system), std::move(user)};
    auto task = rt::spawn_abortable(handle, run_gated(std::move(request), gate));
    return AnswerStream(std::move(task), std::move(gate));
}

rt::Task<void> run_answer_stream(AnswerRequest request, rt::Sender<ProxyEvent> events) {
    // Uses the executor of the coroutine running it; no AnswerStream exists here, so this run
    // cannot be stopped through a gate.
    auto executor = co_await asio::this_coro::executor;
    auto gate = std::make_shared<detail::EventGate>(std::move(events), std::move(executor));
    auto running = run_gated(std::move(request), std::move(gate));
    co_await std::move(running);
}

}  // namespace llm
