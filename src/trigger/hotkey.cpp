/*
 * Turns an answer request into a streamed answer sent to the app as events. A hotkey press spawns
 * `fire_answer`, which copies the settings, optionally waits for the screen text, and collects
 * recent segments. It then builds the prompts, cancels the current answer, and emits
 * "answer:start". Next it starts the relay stream and stores its trigger id, stream and guard in
 * the current-answer record. Last it spawns `forward_answer_stream`, which relays tokens and the
 * end event until the stream ends or the shared guard reports a cancel.
 */
#include "trigger/hotkey.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>
#include <utility>

#include "llm/prompt.hpp"
#include "logging.hpp"
#include "service/client.hpp"
#include "text/whitespace.hpp"

namespace trigger {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::trigger::hotkey";

using Json = nlohmann::json;

std::string_view mode_log_name(config::Mode mode) {
    switch (mode) {
        case config::Mode::Meeting:
            return "Meeting";
        case config::Mode::Interview:
            return "Interview";
        case config::Mode::Custom:
            return "Custom";
    }
    // Reached only for a value outside the listed enumerators.
    return "Meeting";
}

bool is_blank(std::string_view text) {
    return text::trim_whitespace(text).empty();
}

// The first `count` scalar values of valid UTF-8, and whether anything was cut.
std::pair<std::string_view, bool> first_scalars(std::string_view utf8, std::size_t count) {
    // Counts lead bytes and skips continuation bytes (10xxxxxx), so the cut never splits a scalar.
    // For example, "héllo" with count 2 returns "hé" and true, because the cut falls before the
    // byte of "l".
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;  // continuation
        if (seen == count) return {utf8.substr(0, i), true};
        ++seen;
    }
    return {utf8, false};
}

// What the answer step copies from the configuration, under its lock.
struct AnswerSettings {
    std::string base_prompt;
    std::string user_name;
    std::string role_context;
    std::string cv_context;
    config::Mode mode = config::Mode::Meeting;
    std::string language;
    std::string relay_base_url;
};

AnswerSettings copy_settings(const state::AppState& state) {
    // The configuration lock is held only while the settings are copied, not across the awaits in
    // `fire_answer`.
    auto config = state.config->lock();
    return AnswerSettings{llm::answer_base_prompt(config->mode, config->system_prompt),
                          config->user_name,
                          config->role_context,
                          config->cv_context,
                          config->mode,
                          config->language,
                          service::service_base_url(config->service_url)};
}

// Sends one event of an answer; true when it was the answer's end.
bool forward_event(const shell::AppHandle& app, const std::string& trigger_id,
                   const llm::ProxyEvent& event, std::size_t& tokens) {
    if (const auto* token = std::get_if<llm::ProxyEvent::Token>(&event.event)) {
        ++tokens;
        app.emit("answer:token", Json{{"token", token->text}, {"triggerId", trigger_id}});
        return false;
    }
    // Any event that is not a token is read as the answer's end, with or without an error.
    const auto& done = std::get<llm::ProxyEvent::Done>(event.event);
    if (done.error) {
        logging::error(kTarget, "answer: stream failed", logging::field("error", *done.error),
                       logging::field("tokens", tokens));
        app.emit("answer:done", Json{{"error", *done.error}, {"triggerId", trigger_id}});
    } else {
        logging::info(kTarget, "answer: complete", logging::field("tokens", tokens));
        app.emit("answer:done", Json{{"error", nullptr}, {"triggerId", trigger_id}});
    }
    return true;
}

}  // namespace

std::string make_trigger_id() {
    std::array<unsigned char, 16> bytes{};
    // `RAND_bytes` returns 1 on success. Otherwise each byte comes from `std::random_device`.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device device;  // only when OpenSSL's generator is unavailable
        for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
    }
    // Setting the version and variant bits makes the string a version 4 UUID: 32 hex digits plus 4
    // dashes, 36 characters in the 8-4-4-4-12 layout.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::string build_user_message(const std::vector<transcript::TranscriptSegment>& segments,
                               const std::optional<std::string>& screen,
                               const std::optional<std::string>& heard) {
    // The message is the heading, then one "[speaker] text" line per segment, or the no-speech
    // text when there are none. The screen section is added only when it is non-blank. Heard text
    // adds its section and its rule around the closing.
    std::string out(answer_text::kHeading);
    for (const auto& segment : segments) {
        out += '[';
        out += stt::speaker_wire(segment.speaker);
        out += "] ";
        out += text::trim_whitespace(segment.text);
        out += '\n';
    }
    if (segments.empty()) out += answer_text::kNoSpeech;
    if (screen && !is_blank(*screen)) {
        out += answer_text::kScreenHeading;
        out += text::trim_whitespace(*screen);
        out += '\n';
    }
    if (heard && !is_blank(*heard)) {
        out += answer_text::kHeardHeading;
        out += text::trim_whitespace(*heard);
        out += '\n';
        out += answer_text::kClosing;
        out += answer_text::kHeardRule;
    } else {
        out += answer_text::kClosing;
    }
    return out;
}

Json screen_preview(const std::optional<std::string>& screen) {
    if (!screen) return nullptr;
    const auto trimmed = text::trim_whitespace(*screen);
    // The preview is cut by scalar values, not bytes, and the ellipsis is added only when
    // something was cut.
    auto [head, cut] = first_scalars(trimmed, kScreenPreviewChars);
    std::string out(head);
    if (cut) out += answer_text::kEllipsis;
    return out;
}

Json answer_start_payload(std::string_view trigger_id, pipeline::TriggerKind kind,
                          const std::optional<std::string>& heard, std::size_t segments,
                          const std::optional<std::string>& screen) {
    return Json{{"triggerId", trigger_id},
                {"trigger", pipeline::trigger_wire(kind)},
                {"heard", heard ? Json(*heard) : Json(nullptr)},
                {"segments", segments},
                {"ocrChars", screen ? screen->size() : 0},
                {"screenPreview", screen_preview(screen)}};
}

util::Expected<void, std::string> register_hotkey(const shell::AppHandle& app,
                                                  const state::AppState& state,
                                                  std::string_view accelerator) {
    auto parsed = shell::parse_accelerator(accelerator);
    if (!parsed) {
        return util::unexpected("invalid hotkey '" + std::string(accelerator) +
                                "': " + parsed.error());
    }
    (void)app.shortcuts().unregister_all();  // a failure here is ignored
    // The handler holds the application weakly: the shell owns the handler.
    auto registered = app.shortcuts().register_shortcut(
        *parsed, [weak = shell::WeakAppHandle(app), state](shell::ShortcutState event) {
            hotkey_handler(weak, state, event);
        });
    if (!registered) return util::unexpected(std::move(registered).error());
    logging::info(kTarget, "hotkey: registered", logging::field("accelerator", accelerator));
    return {};
}

void hotkey_handler(const shell::WeakAppHandle& app, const state::AppState& state,
                    shell::ShortcutState event) {
    // Releases and any other states are ignored; only a press fires an answer.
    if (event != shell::ShortcutState::Pressed) return;
    auto alive = app.lock();
    // Once the application is gone, a late press does nothing.
    if (!alive) return;
    // A hotkey answer always reads the screen and has no heard text.
    auto answer = fire_answer(*alive, state, std::nullopt, true, pipeline::TriggerKind::Hotkey);
    rt::spawn(alive->runtime(), std::move(answer));
}

rt::Task<void> fire_answer(shell::AppHandle app, state::AppState state,
                           std::optional<std::string> heard, bool with_screen,
                           pipeline::TriggerKind kind, AnswerTimings timings) {
    auto trigger_id = make_trigger_id();
    auto settings = copy_settings(state);

    std::optional<std::string> screen;
    if (with_screen) {
        sidecar::RequestTimings wait;
        wait.ocr_deadline = timings.screen_deadline;
        auto reading = sidecar::request_screen_text(state.sidecar, wait);
        screen = co_await std::move(reading);
    }

    // The transcript lock is held only while `recent_segments` copies the segments.
    auto segments = state.transcript->with([](const transcript::RecentTranscript& recent) {
        return transcript::recent_segments(
            recent, transcript::cutoff_ms(transcript::now_ms(), kTranscriptWindowMs));
    });

    auto system =
        llm::build_system_prompt(settings.base_prompt, settings.user_name, settings.role_context,
                                 settings.cv_context, settings.language);
    auto user = build_user_message(segments, screen, heard);

    logging::info(
        kTarget, "trigger: firing answer", logging::field("trigger", pipeline::trigger_wire(kind)),
        logging::field("mode", mode_log_name(settings.mode)),
        logging::field("language", settings.language), logging::field("segments", segments.size()),
        logging::field("ocr_chars", screen ? screen->size() : 0),
        logging::field("role_chars", text::trim_whitespace(settings.role_context).size()),
        logging::field("cv_chars", text::trim_whitespace(settings.cv_context).size()),
        logging::field("prompt_chars", user.size()));

    // The earlier answer is cancelled only here, so it keeps streaming while the screen text is
    // awaited and the prompts are built.
    state.current_answer->lock()->cancel();  // its forwarder sends nothing more but its end

    app.emit("answer:start",
             answer_start_payload(trigger_id, kind, heard, segments.size(), screen));

    // Without a token, an empty string is passed to the client.
    auto token = service::require_token(state.service);
    auto session_id = state.meeting.session_id->get();

    auto channel = rt::unbounded_channel<llm::ProxyEvent>();
    auto client = llm::proxy_client_new(settings.relay_base_url, token ? *token : std::string(),
                                        std::move(session_id), {timings.relay_limit});
    auto stream = llm::start_answer_stream(client, std::move(system), std::move(user),
                                           std::move(channel.sender));
    // Each answer gets its own guard. The record holds one reference, so the next `cancel` reaches
    // it, and the forwarder holds the other.
    auto guard = std::make_shared<AnswerGuard>();
    {
        // One stored since the cancel is released, neither aborted nor cancelled.
        auto current = state.current_answer->lock();
        current->trigger_id = trigger_id;
        current->stream = std::move(stream);
        current->guard = guard;
    }
    rt::spawn(app.runtime(), forward_answer_stream(app, std::move(trigger_id),
                                                   std::move(channel.receiver), std::move(guard)));
}

rt::Task<void> forward_answer_stream(shell::AppHandle app, std::string trigger_id,
                                     rt::Receiver<llm::ProxyEvent> events,
                                     std::shared_ptr<AnswerGuard> guard) {
    std::size_t tokens = 0;
    for (;;) {
        // An empty result from `recv` leaves `sent` false, so it ends the answer with the
        // cancelled "answer:done".
        auto event = co_await events.recv();
        bool ended = false;
        // Forwarding runs inside the guard's lock, so a concurrent `cancel` waits until an event
        // that is already being sent has gone out.
        const bool sent = event && guard->send_unless_cancelled([&] {
            ended = forward_event(app, trigger_id, *event, tokens);
        });
        // Checked before `sent`, so an answer that reached its end returns without also sending a
        // cancelled end.
        if (ended) co_return;
        if (!sent) {
            // Cancelled by a newer answer or by the end of the meeting: the answer ends here.
            logging::info(kTarget, "answer: cancelled", logging::field("tokens", tokens));
            app.emit("answer:done",
                     Json{{"cancelled", true}, {"error", nullptr}, {"triggerId", trigger_id}});
            co_return;
        }
    }
}

}  // namespace trigger
