// The records the service answers with, each read by a strict reader generated from its field
// list (keys, alternative snake_case keys, presence). `Account` and `PastMeeting` are also
// written toward the interface with their first keys in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace service {

// The account as the service reports it and as the interface receives it. The two currency fields
// are read as defaulted, and every other key as required.
struct Account {
    std::int64_t id = 0;
    std::string name;
    std::string email;
    // Both balance fields are taken from the reply as sent; nothing here derives one from the
    // other.
    std::int64_t balance_micros = 0;
    double balance_amount = 0.0;
    std::string currency;
    std::string currency_symbol;
    std::int64_t remaining_minutes = 0;
    bool suspended = false;
    std::int64_t daily_seconds_cap = 0;
    std::int64_t seconds_used_today = 0;

    // Each entry gives the camelCase key, sometimes a snake_case alternative, and the member. The
    // tuple's order is the order of the keys written toward the interface.
    static constexpr auto json_fields() {
        using R = Account;
        return std::tuple{
            json::required("id", &R::id),
            json::required("name", &R::name),
            json::required("email", &R::email),
            json::required("balanceMicros", "balance_micros", &R::balance_micros),
            json::required("balanceAmount", "balance_amount", &R::balance_amount),
            json::defaulted("currency", &R::currency),
            json::defaulted("currencySymbol", "currency_symbol", &R::currency_symbol),
            json::required("remainingMinutes", "remaining_minutes", &R::remaining_minutes),
            json::required("suspended", &R::suspended),
            json::required("dailySecondsCap", "daily_seconds_cap", &R::daily_seconds_cap),
            json::required("secondsUsedToday", "seconds_used_today", &R::seconds_used_today),
        };
    }
};

// One entry of the recent meetings list. Its two times, its summary and summaryAt are optional,
// and their members stay empty when the keys are missing.
struct PastMeeting {
    std::string id;
    std::string status;
    std::string language;
    std::string mode;
    std::int64_t billed_seconds = 0;
    std::int64_t charged_micros = 0;
    std::optional<std::string> started_at;
    std::optional<std::string> ended_at;
    std::optional<std::string> summary;
    std::optional<std::string> summary_at;

    static constexpr auto json_fields() {
        using R = PastMeeting;
        return std::tuple{
            json::required("id", &R::id),
            json::required("status", &R::status),
            json::required("language", &R::language),
            json::required("mode", &R::mode),
            json::required("billedSeconds", "billed_seconds", &R::billed_seconds),
            json::required("chargedMicros", "charged_micros", &R::charged_micros),
            json::optional("startedAt", "started_at", &R::started_at),
            json::optional("endedAt", "ended_at", &R::ended_at),
            json::optional("summary", &R::summary),
            json::optional("summaryAt", &R::summary_at),  // no snake_case form
        };
    }
};

// The session part of a start reply: the same first six fields as PastMeeting, without times or
// summary.
struct SessionInfo {
    std::string id;
    std::string status;
    std::string language;
    std::string mode;
    std::int64_t billed_seconds = 0;
    std::int64_t charged_micros = 0;

    static constexpr auto json_fields() {
        using R = SessionInfo;
        return std::tuple{
            json::required("id", &R::id),
            json::required("status", &R::status),
            json::required("language", &R::language),
            json::required("mode", &R::mode),
            json::required("billedSeconds", "billed_seconds", &R::billed_seconds),
            json::required("chargedMicros", "charged_micros", &R::charged_micros),
        };
    }
};

// stt_credential_from_grant turns a grant into a header and an expiry. Example: expires_in 300
// gives a credential usable for 290 seconds. Expires_in of 10 or less, including the initial 0,
// gives one that expires at once, so the next fetch asks again.
struct SttGrant {
    std::string access_token;
    std::uint64_t expires_in = 0;
    // When true, the header uses the Token scheme and the grant is logged as a warning. Otherwise
    // the header uses Bearer.
    bool dev_fallback = false;

    static constexpr auto json_fields() {
        using R = SttGrant;
        return std::tuple{
            json::required("access_token", &R::access_token),
            json::defaulted("expires_in", &R::expires_in),
            json::defaulted("dev_fallback", &R::dev_fallback),
        };
    }
};

// The initial heartbeat period of a StartedSession. heartbeat_period_seconds keeps any period
// within 5 to 120, so an asked 2 becomes 5 and 600 becomes 120.
inline constexpr std::uint64_t kDefaultHeartbeatSeconds = 30;

// The reply to starting a session: the session, its first grant and the heartbeat period. Only the
// period is read as defaulted.
struct StartedSession {
    SessionInfo session;
    SttGrant stt;
    std::uint64_t heartbeat_seconds = kDefaultHeartbeatSeconds;

    static constexpr auto json_fields() {
        using R = StartedSession;
        return std::tuple{
            json::required("session", &R::session),
            json::required("stt", &R::stt),
            json::defaulted("heartbeat_seconds", &R::heartbeat_seconds),
        };
    }
};

// The reply to sign-in and registration. finish_sign_in puts its token into the client and the
// credential store, and the account's e-mail into the configuration.
struct AuthResult {
    std::string token;
    Account account;

    static constexpr auto json_fields() {
        using R = AuthResult;
        return std::tuple{json::required("token", &R::token),
                          json::required("account", &R::account)};
    }
};

// One heartbeat's answer, with every field read as defaulted or optional: an empty object reads as
// no stop, no reason and zero minutes. Its keys are snake_case only, and billing_update rewrites
// them in camelCase for the windows.
struct HeartbeatResult {
    bool stop = false;
    std::optional<std::string> reason;
    std::int64_t remaining_minutes = 0;

    static constexpr auto json_fields() {
        using R = HeartbeatResult;
        return std::tuple{
            json::defaulted("stop", &R::stop),
            json::optional("reason", &R::reason),
            json::defaulted("remaining_minutes", &R::remaining_minutes),
        };
    }
};

// The account as it comes back wrapped under an account key.
struct MeResponse {
    Account account;

    static constexpr auto json_fields() {
        return std::tuple{json::required("account", &MeResponse::account)};
    }
};

// The past meetings under a sessions key. Every element must read as a PastMeeting.
struct SessionListResponse {
    std::vector<PastMeeting> sessions;

    static constexpr auto json_fields() {
        return std::tuple{json::required("sessions", &SessionListResponse::sessions)};
    }
};

// The reply to a credential request for a running session, as MeetingCredentialSource::fetch reads
// it.
struct SttTokenResponse {
    SttGrant stt;

    static constexpr auto json_fields() {
        return std::tuple{json::required("stt", &SttTokenResponse::stt)};
    }
};

// The interface's forms: the eleven (ten) camelCase keys in declared order.
json::OrderedJson account_json(const Account& account);
json::OrderedJson past_meeting_json(const PastMeeting& meeting);
// Writes the whole vector, one object per meeting, in the order the service sent them.
json::OrderedJson past_meetings_json(const std::vector<PastMeeting>& meetings);

}  // namespace service
