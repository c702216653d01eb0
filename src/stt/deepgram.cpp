// The live speech-to-text session: one WebSocket connection at a time, audio out, results in.
// The streaming loop looks at three sources: the command queue, a queue that a reader task feeds
// with the connection's messages, and the ticker's due time; one ready source is taken, chosen at
// random. With none ready it waits on one thing only, the session's doorbell, which is rung after
// every command, every message and at the tick's due time: one wait per audio frame, nothing to
// cancel when it ends, and the tick's timer is set once per tick. A finalize's time limit comes
// through the reader's queue, behind every message read before it, so that an answer already
// received is followed before the limit settles what is under way.
#include "stt/deepgram.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>
#include <variant>

#include "logging.hpp"
#include "net/websocket.hpp"
#include "rt/interval.hpp"
#include "service/meeting.hpp"
#include "text/whitespace.hpp"

namespace stt {
namespace {

constexpr std::string_view kHostedEndpoint = "wss://api.deepgram.com/v1/listen";
constexpr std::string_view kEndpointVariable = "VANTREL_STT_URL";
constexpr std::string_view kKeepAlive = R"({"type":"KeepAlive"})";
constexpr std::string_view kCloseStream = R"({"type":"CloseStream"})";
constexpr std::string_view kFinalize = R"({"type":"Finalize"})";
constexpr double kBytesPerSecond = 32'000;  // 16-bit mono PCM at 16 kHz
constexpr std::uint64_t kFirstBackoffMs = 1000;
constexpr std::uint64_t kMaxBackoffMs = 30000;

using Received = util::Expected<std::optional<net::WsMessage>, net::WsError>;
// The time limit of the connection's finalize number `finalize` has passed.
struct LimitPassed {
    std::uint64_t finalize = 0;
};
// What the reader's queue holds: the connection's messages, and the finalizes' time limits.
using Incoming = std::variant<Received, LimitPassed>;

struct Session {
    Session(std::shared_ptr<service::SttCredentialSource> source,
            std::shared_ptr<util::SharedGuarded<std::string>> language, Speaker speaker,
            rt::Sender<SttOutput> segments, rt::Sender<bool> connected,
            rt::Receiver<SttCommand> commands, rt::Channel<Ring> doorbell,
            std::shared_ptr<std::atomic<bool>> streaming, SessionOptions options)
        : source(std::move(source)),
          language(std::move(language)),
          speaker(speaker),
          segments(std::move(segments)),
          connected(std::move(connected)),
          commands(std::move(commands)),
          bell(std::move(doorbell.sender)),
          doorbell(std::move(doorbell.receiver)),
          streaming(std::move(streaming)),
          options(std::move(options)) {}
    Session(Session&&) = default;

    std::shared_ptr<service::SttCredentialSource> source;
    std::shared_ptr<util::SharedGuarded<std::string>> language;
    Speaker speaker;
    rt::Sender<SttOutput> segments;
    rt::Sender<bool> connected;
    rt::Receiver<SttCommand> commands;
    rt::Sender<Ring> bell;  // for the reader and the ticker; keeps the doorbell open
    rt::Receiver<Ring> doorbell;
    std::shared_ptr<std::atomic<bool>> streaming;
    SessionOptions options;
    SegmentTimeline timeline;
    std::mt19937 random{std::random_device{}()};
    // After a failing fetch (other than "no meeting"), the next may not start before this.
    std::optional<rt::Clock::time_point> next_fetch;
};

logging::Field speaker_field(Speaker speaker) {
    return logging::field("speaker", speaker_log(speaker));
}

// The wait for a backoff count: the count is in the logged milliseconds (1000 ... 30000), the
// wait scaled by the session's timings.
rt::Clock::duration backoff_wait(const SessionTimings& timings, std::uint64_t backoff_ms) {
    if (backoff_ms >= kMaxBackoffMs) return timings.max_backoff;
    return timings.first_backoff * static_cast<std::int64_t>(backoff_ms / kFirstBackoffMs);
}

// Feeds the connection's messages into the queue, ringing after each, until the stream ends or
// nobody listens.
rt::Task<void> read_messages(net::WsReceiver receiver, rt::Sender<Incoming> incoming,
                             rt::Sender<Ring> bell) {
    for (;;) {
        auto message = co_await receiver.next();
        const bool last = !message || !*message || (*message)->kind == net::WsMessage::Kind::Close;
        if (!incoming.send(Incoming(std::move(message)))) co_return;
        (void)bell.send(Ring{});
        if (last) co_return;
    }
}

// CloseStream, then the closing handshake; a failure of either changes nothing.
rt::Task<void> close_stream(net::WsSender& sender) {
    auto sent = co_await sender.send_text(kCloseStream);
    (void)sent;
    auto closed = co_await sender.close();
    (void)closed;
}

struct Streaming {
    Streaming(Session& session, net::WsSender sender, rt::Sender<Incoming> limits,
              rt::Receiver<Incoming> incoming, const rt::Executor& executor)
        : session(session),
          sender(std::move(sender)),
          limits(std::move(limits)),
          incoming(std::move(incoming)),
          ticker(executor, session.options.timings.keep_alive_period, rt::MissedTick::Delay),
          wake(executor),
          finalize_wake(executor) {
        ring_at_next_tick();
    }

    Session& session;
    net::WsSender sender;
    rt::Sender<Incoming> limits;  // for the finalize's timer
    rt::Receiver<Incoming> incoming;
    rt::Interval ticker;
    rt::asio::steady_timer wake;           // rings the doorbell at the ticker's next due time
    rt::asio::steady_timer finalize_wake;  // queues the finalize's limit, then rings
    rt::Clock::time_point last_send = rt::Clock::now();
    std::uint64_t audio_bytes = 0;  // sent on this connection
    InterimUnderWay under_way;
    std::uint64_t finalizes = 0;  // sent on this connection; the latest one's number
    std::optional<std::uint64_t> audio_at_finalize;  // `audio_bytes` when the latest went out
    std::vector<FinalizeMark> marks;                 // waiting for the finalize under way

    rt::Task<std::optional<ConnectionEnd>> on_command(SttCommand command) {
        switch (command.kind) {
            case SttCommand::Kind::Audio: {
                last_send = rt::Clock::now();
                audio_bytes += command.audio.size();
                auto sent = co_await sender.send_binary(command.audio);
                if (!sent) co_return ConnectionEnd{ConnectionEnd::Kind::Ended, {}};
                co_return std::nullopt;
            }
            case SttCommand::Kind::Finalize: {
                if (nothing_new_since_finalize()) {
                    join_finalize(std::move(command.mark));
                    co_return std::nullopt;
                }
                begin_finalize(std::move(command.mark));
                auto sent = co_await sender.send_text(kFinalize);
                if (!sent) co_return ConnectionEnd{ConnectionEnd::Kind::Ended, {}};
                co_return std::nullopt;
            }
            case SttCommand::Kind::Reconnect:
                co_await close_stream(sender);
                co_return ConnectionEnd{ConnectionEnd::Kind::LanguageChange, {}};
            case SttCommand::Kind::Close:
                break;
        }
        co_await close_stream(sender);
        co_return ConnectionEnd{ConnectionEnd::Kind::ClosedByRequest, {}};
    }

    std::optional<ConnectionEnd> on_incoming(Incoming item) {
        if (const auto* limit = std::get_if<LimitPassed>(&item)) {
            on_limit(*limit);
            return std::nullopt;
        }
        return on_message(std::move(std::get<Received>(item)));
    }

    std::optional<ConnectionEnd> on_message(Received message) {
        if (!message) {
            logging::warn(kLogTarget, "deepgram: stream error", speaker_field(session.speaker),
                          logging::field("error", message.error().text));
            return ConnectionEnd{ConnectionEnd::Kind::Ended, {}};
        }
        if (!*message || (*message)->kind == net::WsMessage::Kind::Close) {
            return ConnectionEnd{ConnectionEnd::Kind::Ended, {}};
        }
        if ((*message)->kind == net::WsMessage::Kind::Text) on_text((*message)->data);
        return std::nullopt;
    }

    void on_text(std::string_view text) {
        auto result = read_result_message(text, session.speaker, session.timeline);
        if (!result) return;
        auto followed = under_way.follow(std::move(*result));
        for (auto& segment : followed.segments) session.segments.send(std::move(segment));
        if (followed.finalized) release_marks();
    }

    void begin_finalize(std::optional<FinalizeMark> mark) {
        const bool completes = under_way.finalizing();
        auto settled = under_way.finalize(static_cast<double>(audio_bytes) / kBytesPerSecond);
        if (settled) session.segments.send(std::move(*settled));
        if (completes) release_marks();
        if (mark) marks.push_back(std::move(*mark));
        ++finalizes;
        audio_at_finalize = audio_bytes;
        finalize_wake.expires_after(session.options.timings.finalize_limit);
        finalize_wake.async_wait([limits = limits, bell = session.bell,
                                  number = finalizes](const boost::system::error_code& ec) {
            if (!ec && limits.send(LimitPassed{number})) (void)bell.send(Ring{});
        });
    }

    // No audio went out since the latest Finalize, and what it cut is settled or still in its
    // hands: the service holds nothing that another Finalize would flush, and with nothing held
    // it never answers one.
    bool nothing_new_since_finalize() const {
        return audio_at_finalize == audio_bytes &&
               (under_way.finalizing() || !under_way.holds_interim());
    }

    // The mark of a finalize with nothing new to cut: it follows the one under way, or goes at
    // once when that one is complete.
    void join_finalize(std::optional<FinalizeMark> mark) {
        if (!mark) return;
        if (under_way.finalizing()) {
            marks.push_back(std::move(*mark));
        } else {
            session.segments.send(std::move(*mark));
        }
    }

    // The limit of a finalize answered or followed by another since finds nothing to do.
    void on_limit(LimitPassed limit) {
        if (limit.finalize != finalizes) return;
        auto followed = under_way.limit_passed();
        if (!followed.finalized) return;
        logging::debug(kLogTarget, "deepgram: finalize unanswered in time",
                       speaker_field(session.speaker));
        for (auto& segment : followed.segments) session.segments.send(std::move(segment));
        release_marks();
    }

    // The finalize is complete: everything of its audio is on the segment queue ahead of these.
    void release_marks() {
        finalize_wake.cancel();
        for (auto& mark : marks) session.segments.send(std::move(mark));
        marks.clear();
    }

    // The connection's end: what is under way is settled, and whoever waits is told.
    void settle() {
        if (auto settled = under_way.settle()) session.segments.send(std::move(*settled));
        release_marks();
    }

    // Armed once per tick rather than once per wait: any ring ends the loop's wait.
    void ring_at_next_tick() {
        wake.expires_at(ticker.next_due());
        wake.async_wait([bell = session.bell](const boost::system::error_code& ec) {
            if (!ec) (void)bell.send(Ring{});
        });
    }

    rt::Task<std::optional<ConnectionEnd>> on_tick() {
        co_await ticker.tick();
        ring_at_next_tick();
        const auto now = rt::Clock::now();
        const auto quiet = now > last_send ? now - last_send : rt::Clock::duration::zero();
        if (quiet < session.options.timings.keep_alive_after) co_return std::nullopt;
        auto sent = co_await sender.send_text(kKeepAlive);
        if (!sent) co_return ConnectionEnd{ConnectionEnd::Kind::Ended, {}};
        co_return std::nullopt;
    }

    // Takes one ready source, the order chosen at random; nothing when none is ready.
    rt::Task<std::optional<std::optional<ConnectionEnd>>> take_one() {
        std::array<int, 3> order{0, 1, 2};
        std::shuffle(order.begin(), order.end(), session.random);
        for (int source : order) {
            if (source == 0) {
                if (auto command = session.commands.try_recv()) {
                    co_return co_await on_command(std::move(*command));
                }
                if (session.commands.is_finished()) {
                    SttCommand close{SttCommand::Kind::Close, {}, {}};
                    co_return co_await on_command(std::move(close));
                }
            } else if (source == 1) {
                if (auto item = incoming.try_recv()) co_return on_incoming(std::move(*item));
            } else if (rt::Clock::now() >= ticker.next_due()) {
                co_return co_await on_tick();
            }
        }
        co_return std::nullopt;
    }

    rt::Task<ConnectionEnd> run() {
        for (;;) {
            // Each source was filled before its ring: the rings so far are answered by the look
            // that follows, and a later one ends the wait below.
            while (session.doorbell.try_recv()) {
            }
            if (auto taken = co_await take_one()) {
                if (*taken) co_return std::move(**taken);
                continue;
            }
            // The session holds a sender of its own, so the doorbell never ends meanwhile.
            (void)co_await session.doorbell.recv();
        }
    }
};

rt::Task<ConnectionEnd> run_connection(Session& session) {
    if (session.next_fetch && rt::Clock::now() < *session.next_fetch) {
        co_await rt::sleep_until(*session.next_fetch);
    }
    session.next_fetch.reset();
    auto grant = co_await session.source->fetch_stt_grant();
    if (!grant) {
        // A failure that repeats at once while a meeting runs must not spin: the next
        // fetch waits the gap from the moment this one gave up.
        if (grant.error().kind != service::GrantError::Kind::NoMeeting) {
            session.next_fetch = rt::Clock::now() + session.options.timings.min_fetch_gap;
        }
        co_return ConnectionEnd{ConnectionEnd::Kind::NoCredential, std::move(grant).error().text};
    }
    const std::string stored = session.language->get();
    net::WsConnectOptions connect{listen_url(session.options.endpoint, stored),
                                  {{"Authorization", std::move(*grant)}},
                                  net::kWsHandshakeLimit,
                                  session.options.resolver};
    auto connection = co_await net::ws_connect(std::move(connect));
    if (!connection) co_return ConnectionEnd{ConnectionEnd::Kind::Failed, connection.error().text};

    logging::info(kLogTarget, "deepgram: connected", speaker_field(session.speaker),
                  logging::field("language", stored));
    session.timeline.connected(rt::Clock::now());
    session.connected.send(true);
    session.streaming->store(true, std::memory_order_relaxed);

    const rt::Executor executor = co_await rt::asio::this_coro::executor;
    auto [incoming_sender, incoming_receiver] = rt::unbounded_channel<Incoming>();
    rt::Sender<Incoming> limits = incoming_sender;
    // On this strand too: the reader and the sends share the stream.
    rt::asio::co_spawn(
        executor,
        read_messages(std::move(connection->receiver), std::move(incoming_sender), session.bell),
        rt::asio::detached);
    Streaming streaming(session, std::move(connection->sender), std::move(limits),
                        std::move(incoming_receiver), executor);
    auto end = co_await streaming.run();
    // A connection that ends leaves no result in progress: what it had not finished is final.
    streaming.settle();
    co_return end;
}

// GCC 12 reports a false -Wmismatched-new-delete on this coroutine's frame at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<void> deepgram_task(Session session) {
    std::uint64_t backoff_ms = kFirstBackoffMs;
    for (;;) {
        auto end = co_await run_connection(session);
        session.streaming->store(false, std::memory_order_relaxed);
        switch (end.kind) {
            case ConnectionEnd::Kind::NoCredential: {
                session.connected.send(false);
                logging::trace(kLogTarget, "deepgram: idle, no meeting",
                               speaker_field(session.speaker), logging::field("reason", end.error));
                auto meeting = session.source->wait_for_meeting();
                co_await rt::with_timeout(session.options.timings.meeting_wait, std::move(meeting));
                break;
            }
            case ConnectionEnd::Kind::LanguageChange:
                session.connected.send(false);
                backoff_ms = kFirstBackoffMs;
                logging::info(kLogTarget, "deepgram: reconnecting for a language change",
                              speaker_field(session.speaker));
                break;
            case ConnectionEnd::Kind::Ended:
            case ConnectionEnd::Kind::Failed:
                session.connected.send(false);
                logging::warn(kLogTarget, "deepgram: reconnecting", speaker_field(session.speaker),
                              logging::field("backoff_ms", backoff_ms));
                co_await rt::sleep_for(backoff_wait(session.options.timings, backoff_ms));
                backoff_ms = std::min(2 * backoff_ms, kMaxBackoffMs);
                break;
            case ConnectionEnd::Kind::ClosedByRequest:
                logging::info(kLogTarget, "deepgram: session closed by request",
                              speaker_field(session.speaker));
                co_return;
        }
    }
}
#pragma GCC diagnostic pop

}  // namespace

const std::string& default_endpoint() {
    static const std::string endpoint = [] {
        const char* value = std::getenv(std::string(kEndpointVariable).c_str());
        return value != nullptr && *value != '\0' ? std::string(value)
                                                  : std::string(kHostedEndpoint);
    }();
    return endpoint;
}

SttSessionHandle::~SttSessionHandle() {
    // The queue closes (this is its one sender) before the ring that lets the loop see it.
    { const auto last = std::move(commands_); }
    (void)doorbell_.send(Ring{});
}

void SttSessionHandle::queue(SttCommand command) {
    if (commands_.send(std::move(command))) (void)doorbell_.send(Ring{});
}

void SttSessionHandle::send_audio(std::vector<std::uint8_t> pcm) {
    if (!streaming_->load(std::memory_order_relaxed)) return;
    queue(SttCommand{SttCommand::Kind::Audio, std::move(pcm), {}});
}

void SttSessionHandle::close() {
    queue(SttCommand{SttCommand::Kind::Close, {}, {}});
}

void SttSessionHandle::reconnect() {
    queue(SttCommand{SttCommand::Kind::Reconnect, {}, {}});
}

void SttSessionHandle::finalize(std::optional<FinalizeMark> mark) {
    if (!streaming_->load(std::memory_order_relaxed)) {
        if (mark) (void)segments_.send(std::move(*mark));
        return;
    }
    queue(SttCommand{SttCommand::Kind::Finalize, {}, std::move(mark)});
}

std::string listen_url(std::string_view endpoint, std::string_view language) {
    const auto base = endpoint.substr(0, endpoint.find('?'));
    auto trimmed = text::trim_whitespace(language);
    if (trimmed.empty()) trimmed = "en";
    std::string url(base);
    url +=
        "?model=nova-3&interim_results=true&smart_format=true&encoding=linear16"
        "&sample_rate=16000&channels=1&language=";
    url += trimmed;
    return url;
}

std::unique_ptr<SttSink> start_stt_session(
    std::shared_ptr<service::SttCredentialSource> source,
    std::shared_ptr<util::SharedGuarded<std::string>> language, Speaker speaker,
    rt::Sender<SttOutput> segments, rt::Sender<bool> connected, SessionOptions options) {
    auto [commands, command_receiver] = rt::unbounded_channel<SttCommand>();
    rt::Sender<SttOutput> marks = segments;
    auto doorbell = rt::unbounded_channel<Ring>();
    rt::Sender<Ring> ring = doorbell.sender;
    auto streaming = std::make_shared<std::atomic<bool>>(false);
    Session session(std::move(source), std::move(language), speaker, std::move(segments),
                    std::move(connected), std::move(command_receiver), std::move(doorbell),
                    streaming, std::move(options));
    rt::spawn(deepgram_task(std::move(session)));
    return std::make_unique<SttSessionHandle>(std::move(commands), std::move(ring),
                                              std::move(streaming), std::move(marks));
}

}  // namespace stt
