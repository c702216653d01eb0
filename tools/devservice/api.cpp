/*
 * Implements the service's API as a function from request to reply over in-memory maps of
 * accounts, tokens and sessions. handle takes the mutex and passes every request to route, which
 * serves register and login without a token and requires a known bearer token for every other
 * recognized path before calling the matching do_ method. Accounts are keyed by e-mail with PBKDF2
 * password hashes, tokens map to e-mails, and sessions are keyed by id while a vector keeps their
 * creation order for listing. Heartbeats and session ends deduct from the account balance, and the
 * answer endpoint returns tokens to be streamed as server-sent events instead of a body.
 */
#include "api.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "standin.hpp"

namespace devservice::detail {
namespace {

using nlohmann::json;
using standin::random_bytes;
using standin::random_hex;

// Sizes are in bytes; kHashBytes also bounds the constant-time comparison in do_login.
constexpr int kPbkdf2Iterations = 20'000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kTokenBytes = 32;
constexpr std::int64_t kDefaultListLimit = 20;

// Every error body is a {"code", "message"} JSON object; the empty last member leaves sse_tokens
// unset, so the reply goes out as a plain body.
ApiReply error_reply(unsigned status, std::string_view code, std::string_view message) {
    return {status, json{{"code", code}, {"message", message}}.dump(), "application/json", {}};
}

ApiReply json_reply(const json& value) {
    return {200, value.dump(), "application/json", {}};
}

ApiReply unauthorized() {
    return error_reply(401, "unauthorized", "Invalid or missing token.");
}

// Derives a 32-byte PBKDF2-HMAC-SHA256 key; the same password and salt always give the same bytes,
// which login relies on to recheck a password. Throws when OpenSSL reports failure.
std::string pbkdf2(const std::string& password, const std::string& salt) {
    std::string out(kHashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), kPbkdf2Iterations, EVP_sha256(),
                          static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}

std::string now_iso8601() {
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // gmtime_r gives UTC to match the 'Z' suffix; the text has whole seconds only, as in
    // "2025-03-04T09:05:07Z".
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The JSON object body, or nothing when the body is not one.
std::optional<json> object_body(const std::string& body) {
    // Parsing with exceptions off returns a discarded value on malformed JSON instead of throwing,
    // so bad JSON and JSON that is not an object both become nullopt.
    auto value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// A member that is present but not a string counts as absent.
std::optional<std::string> string_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// getline keeps empty parts between doubled slashes but adds none for a trailing slash;
// "sessions/ses_1/end" gives three parts.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(path);
    while (std::getline(in, part, '/')) parts.push_back(part);
    return parts;
}

// Accepts "limit=" only at the start of the query or right after '&', and only its first
// occurrence is examined, so "xlimit=5&limit=3" is refused; a query with no limit at all is
// refused too. The value must be a non-negative integer ending at the end or at '&': "a=1&limit=5"
// gives 5, "limit=5x" fails.
std::optional<std::int64_t> query_limit(const std::string& query) {
    constexpr std::string_view key = "limit=";
    auto pos = query.find(key);
    if (pos != 0 && (pos == std::string::npos || query[pos - 1] != '&')) return std::nullopt;
    auto begin = query.data() + pos + key.size();
    auto end = query.data() + query.size();
    std::int64_t value = 0;
    // from_chars rejects an empty number and a leading '+', and reports a value beyond int64 as an
    // error.
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc{} || (ptr != end && *ptr != '&') || value < 0) return std::nullopt;
    return value;
}

// The echoed answer: the user text word by word, each word but the first with its space.
std::vector<std::string> echo_tokens(const std::string& user) {
    std::vector<std::string> tokens;
    // operator>> skips any run of whitespace, so spaces and line breaks collapse to one space per
    // word: "hi  there\n" gives "hi" and " there".
    std::istringstream in(user);
    std::string word;
    while (in >> word) tokens.push_back(tokens.empty() ? word : " " + word);
    // A blank text still yields one "-" token, so the stream never has zero tokens.
    if (tokens.empty()) tokens.push_back("-");
    return tokens;
}

// A scripted text word by word, each word with the white space before it, line feeds included.
std::vector<std::string> word_tokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::size_t from = 0;
    while (from < text.size()) {
        // Each token starts where the previous word ended, so the whitespace before a word, line
        // feeds included, stays with it; whitespace after the last word is dropped. Example: "a\n
        // b " gives "a" and "\n b".
        auto word = text.find_first_not_of(" \t\n", from);
        if (word == std::string::npos) break;
        // For the last word find_first_of returns npos, which min clamps to the text length.
        auto end = std::min(text.size(), text.find_first_of(" \t\n", word));
        tokens.push_back(text.substr(from, end - from));
        from = end;
    }
    if (tokens.empty()) tokens.push_back("-");
    return tokens;
}

}  // namespace

// Start accounts go through add_account, so they get salts, hashes and the initial balance like
// registered ones; a repeated e-mail replaces the earlier account under a new id.
Api::Api(Options options) : options_(std::move(options)) {
    for (const auto& account : options_.accounts) {
        add_account(account.name, account.email, account.password);
    }
}

// Takes the same mutex as handle, so the read never overlaps a request that changes the balance;
// -1 means no such account.
std::int64_t Api::balance_micros(const std::string& email) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(email);
    return it == accounts_.end() ? -1 : it->second.balance_micros;
}

ApiReply Api::handle(const ApiRequest& request) {
    std::lock_guard lock(mutex_);
    return route(request);
}

// The hash is filled in after construction because it needs the fresh salt. insert_or_assign
// overwrites an account with the same e-mail, which is why do_register checks first; the returned
// reference stays valid because map nodes never move.
Api::Account& Api::add_account(std::string name, std::string email, const std::string& password) {
    Account account{next_account_id_++,
                    std::move(name),
                    email,
                    random_bytes(kSaltBytes),
                    {},
                    options_.initial_balance_micros};
    account.hash = pbkdf2(password, account.salt);
    return accounts_.insert_or_assign(email, std::move(account)).first->second;
}

// Each call adds a token; earlier tokens for the same e-mail stay valid until logged out.
std::string Api::new_token(const std::string& email) {
    auto token = random_hex(kTokenBytes);
    tokens_[token] = email;
    return token;
}

// Needs the exact, case-sensitive "Bearer " prefix followed by a known token; a token whose e-mail
// has no account counts as invalid.
Api::Account* Api::bearer_account(const ApiRequest& request) {
    constexpr std::string_view prefix = "Bearer ";
    if (!request.authorization.starts_with(prefix)) return nullptr;
    auto it = tokens_.find(request.authorization.substr(prefix.size()));
    if (it == tokens_.end()) return nullptr;
    auto account = accounts_.find(it->second);
    return account == accounts_.end() ? nullptr : &account->second;
}

ApiReply Api::route(const ApiRequest& request) {
    const auto& path = request.path;
    const bool post = request.method == "POST";
    const bool get = request.method == "GET";
    // Register and login are the only calls served without a token.
    if (path == "auth/register" && post) return do_register(request);
    if (path == "auth/login" && post) return do_login(request);

    auto parts = split_path(path);
    // `known` lists every path that needs a token, whatever the method; a three-part path under
    // "sessions" needs one of the four call names, with any id.
    const bool known = path == "auth/logout" || path == "me" || path == "sessions" ||
                       path == "llm/answer" ||
                       (parts.size() == 3 && parts[0] == "sessions" &&
                        (parts[2] == "token" || parts[2] == "heartbeat" || parts[2] == "end" ||
                         parts[2] == "summary"));
    if (!known) {
        // Register and login reach here only with a method other than POST, so they get 405 rather
        // than 404.
        if (path == "auth/register" || path == "auth/login") {
            return error_reply(405, "method_not_allowed", "Method not allowed.");
        }
        return error_reply(404, "not_found", "No such endpoint.");
    }
    // Bearer endpoints: an unknown token is refused before anything else is looked at.
    Account* account = bearer_account(request);
    // The token is checked before the method, so a wrong method with a bad token gets 401, not
    // 405.
    if (account == nullptr) return unauthorized();

    if (path == "auth/logout" && post) return do_logout(request);
    if (path == "me" && get) return do_me(*account);
    if (path == "sessions" && get) return do_list_sessions(*account, request.query);
    if (path == "sessions" && post) return do_create_session(*account, request);
    if (path == "llm/answer" && post) return do_answer(*account, request);
    // Any known three-part path sent with POST goes to the session call; other methods fall
    // through to 405.
    if (parts.size() == 3 && post) return do_session_call(*account, parts[1], parts[2], request);
    return error_reply(405, "method_not_allowed", "Method not allowed.");
}

ApiReply Api::do_register(const ApiRequest& request) {
    auto body = object_body(request.body);
    if (!body) return error_reply(400, "bad_request", "The body must be a JSON object.");
    auto name = string_member(*body, "name");
    auto email = string_member(*body, "email");
    auto password = string_member(*body, "password");
    // The name must be a string but may be empty; e-mail and password must be non-empty.
    if (!name || !email || !password || email->empty() || password->empty()) {
        return error_reply(422, "invalid_input", "Name, email and password are required.");
    }
    if (accounts_.contains(*email)) {
        return error_reply(409, "email_taken", "An account with this email already exists.");
    }
    auto& account = add_account(*name, *email, *password);
    // Registering also logs in: the reply carries a fresh token.
    return json_reply({{"token", new_token(account.email)}, {"account", account_json(account)}});
}

ApiReply Api::do_login(const ApiRequest& request) {
    auto body = object_body(request.body);
    if (!body) return error_reply(400, "bad_request", "The body must be a JSON object.");
    auto email = string_member(*body, "email");
    auto password = string_member(*body, "password");
    auto it = email ? accounts_.find(*email) : accounts_.end();
    // An unknown e-mail, a missing password and a wrong password all get the same 401;
    // CRYPTO_memcmp compares all 32 bytes in time independent of where they differ, and for an
    // unknown e-mail no hash is computed.
    if (it == accounts_.end() || !password ||
        CRYPTO_memcmp(pbkdf2(*password, it->second.salt).data(), it->second.hash.data(),
                      kHashBytes) != 0) {
        return error_reply(401, "invalid_credentials", "Invalid email or password.");
    }
    const auto& account = it->second;
    return json_reply({{"token", new_token(account.email)}, {"account", account_json(account)}});
}

ApiReply Api::do_logout(const ApiRequest& request) {
    // route has already checked that the header starts with "Bearer " and names a known token, so
    // this substring is that token, and only it is removed.
    tokens_.erase(request.authorization.substr(std::string_view("Bearer ").size()));
    return json_reply(json::object());
}

nlohmann::json Api::account_json(const Account& account) const {
    // Remaining minutes are the balance divided by the per-minute price, rounded down: 10,000,000
    // micros at 1,000 per second (60,000 per minute) gives 166; a zero or negative price gives 0.
    // balanceAmount is the balance in whole currency units as a double.
    const auto per_minute = options_.micros_per_second * 60;
    return {
        {"id", account.id},
        {"name", account.name},
        {"email", account.email},
        {"balanceMicros", account.balance_micros},
        {"balanceAmount", static_cast<double>(account.balance_micros) / 1e6},
        {"currency", options_.currency},
        {"currencySymbol", options_.currency_symbol},
        {"remainingMinutes", per_minute > 0 ? account.balance_micros / per_minute : 0},
        {"suspended", account.suspended},
        {"dailySecondsCap", options_.daily_seconds_cap},
        {"secondsUsedToday", account.seconds_used_today},
    };
}

nlohmann::json Api::grant_json() const {
    // Without a configured token each grant gets a new random "stt-" token.
    auto token =
        options_.stt_access_token.empty() ? "stt-" + random_hex(16) : options_.stt_access_token;
    return {{"access_token", std::move(token)},
            {"expires_in", options_.stt_expires_in},
            {"dev_fallback", options_.stt_dev_fallback}};
}

nlohmann::json Api::session_json(const Session& session, bool full) const {
    json out{{"id", session.id},
             {"status", session.status},
             {"language", session.language},
             {"mode", session.mode},
             {"billedSeconds", session.billed_seconds},
             {"chargedMicros", session.charged_micros}};
    if (full) {
        // An absent optional string becomes JSON null.
        auto optional = [](const std::optional<std::string>& v) { return v ? json(*v) : json(); };
        out["startedAt"] = session.started_at;
        out["endedAt"] = optional(session.ended_at);
        out["summary"] = optional(session.summary);
        out["summaryAt"] = optional(session.summary_at);
    }
    return out;
}

ApiReply Api::do_me(const Account& account) {
    return json_reply({{"account", account_json(account)}});
}

ApiReply Api::do_list_sessions(const Account& account, const std::string& query) {
    // Without a query the limit is 20; a query that fails query_limit gets 400.
    auto limit =
        query.empty() ? std::optional<std::int64_t>(kDefaultListLimit) : query_limit(query);
    if (!limit) return error_reply(400, "bad_request", "limit must be a non-negative integer.");
    json rows = json::array();
    // Walks creation order backwards, so the newest sessions come first, and stops once `limit`
    // rows of this account are collected; a limit of 0 gives an empty list. Each id in
    // session_order_ was added together with its map entry, so at() finds it.
    for (auto it = session_order_.rbegin();
         it != session_order_.rend() && static_cast<std::int64_t>(rows.size()) < *limit; ++it) {
        const auto& session = sessions_.at(*it);
        if (session.email == account.email) rows.push_back(session_json(session, true));
    }
    return json_reply({{"sessions", std::move(rows)}});
}

ApiReply Api::do_create_session(Account& account, const ApiRequest& request) {
    auto body = object_body(request.body);
    if (!body) return error_reply(400, "bad_request", "The body must be a JSON object.");
    auto language = string_member(*body, "language");
    auto mode = string_member(*body, "mode");
    // device_name and client_version must be strings but are not stored.
    if (!language || !mode || !string_member(*body, "device_name") ||
        !string_member(*body, "client_version")) {
        return error_reply(422, "invalid_input",
                           "language, mode, device_name and client_version are required.");
    }
    // Suspension is checked before the balance, so a suspended account with no balance gets 403.
    if (account.suspended)
        return error_reply(403, "account_suspended", "The account is suspended.");
    if (account.balance_micros <= 0) {
        return error_reply(402, "insufficient_balance", "The balance is used up.");
    }
    Session session;
    session.id = "ses_" + random_hex(8);
    session.email = account.email;
    session.status = "active";
    session.language = *language;
    session.mode = *mode;
    session.started_at = now_iso8601();
    // The reply is built before the session is moved into the map, since session_json reads it.
    auto reply = json{{"session", session_json(session, false)},
                      {"stt", grant_json()},
                      {"heartbeat_seconds", options_.heartbeat_seconds}};
    session_order_.push_back(session.id);
    sessions_.emplace(session.id, std::move(session));
    return json_reply(reply);
}

ApiReply Api::do_session_call(Account& account, const std::string& id, const std::string& call,
                              const ApiRequest& request) {
    auto it = sessions_.find(id);
    // Another account's session answers 404, the same as an unknown id.
    if (it == sessions_.end() || it->second.email != account.email) {
        return error_reply(404, "session_not_found", "No such session.");
    }
    auto& session = it->second;
    auto body = object_body(request.body);
    if (!body) return error_reply(400, "bad_request", "The body must be a JSON object.");
    // A summary can be set in any session status, even after it ended or stopped, and a later call
    // overwrites it.
    if (call == "summary") {
        auto summary = string_member(*body, "summary");
        if (!summary) return error_reply(422, "invalid_input", "summary is required.");
        session.summary = *summary;
        session.summary_at = now_iso8601();
        return json_reply({{"ok", true}});
    }
    // token, heartbeat and end need an active session; a stopped or ended one gives 409.
    if (session.status != "active") {
        return error_reply(409, "session_closed", "The session is no longer active.");
    }
    if (call == "token") return json_reply({{"stt", grant_json()}});
    auto seconds_it = body->find("seconds");
    // is_number_unsigned accepts only non-negative integers, which the JSON parser stores as
    // unsigned; negatives, fractions and strings are refused.
    if (seconds_it == body->end() || !seconds_it->is_number_unsigned()) {
        return error_reply(422, "invalid_input", "seconds must be a non-negative integer.");
    }
    // Clamped to 1,000,000 seconds, which keeps seconds * micros_per_second far from int64
    // overflow at the default price.
    const auto seconds = static_cast<std::int64_t>(
        std::min<std::uint64_t>(seconds_it->get<std::uint64_t>(), 1'000'000));
    // The charge never exceeds the balance, so the balance stops at zero: with 500 micros left, a
    // 30-second heartbeat at 1,000 per second charges 500, not 30,000. The seconds still count in
    // full toward billing and the daily total.
    const auto charge = std::min(account.balance_micros, seconds * options_.micros_per_second);
    account.balance_micros -= charge;
    account.seconds_used_today += seconds;
    session.billed_seconds += seconds;
    session.charged_micros += charge;
    // End bills its seconds and closes the session without checking the balance or the daily cap.
    if (call == "end") {
        session.status = "ended";
        session.ended_at = now_iso8601();
        return json_reply({{"session", session_json(session, false)}});
    }
    // heartbeat: metered; at a zero balance or the daily cap the service stops the meeting.
    std::optional<std::string> reason;
    // The balance is checked first, so when both limits are hit the reason is "balance exhausted";
    // a stopped session then refuses further heartbeats with 409.
    if (account.balance_micros <= 0)
        reason = "balance exhausted";
    else if (account.seconds_used_today >= options_.daily_seconds_cap)
        reason = "daily limit reached";
    if (reason) {
        session.status = "stopped";
        session.ended_at = now_iso8601();
    }
    const auto per_minute = options_.micros_per_second * 60;
    // remaining_minutes uses the same rounding as in account_json.
    return json_reply(
        {{"stop", reason.has_value()},
         {"reason", reason ? json(*reason) : json()},
         {"remaining_minutes", per_minute > 0 ? account.balance_micros / per_minute : 0}});
}

ApiReply Api::do_answer(const Account& account, const ApiRequest& request) {
    auto body = object_body(request.body);
    if (!body) return error_reply(400, "bad_request", "The body must be a JSON object.");
    auto session_id = string_member(*body, "session_id");
    auto user = string_member(*body, "user");
    auto system = string_member(*body, "system");
    if (!session_id || !user || !system) {
        return error_reply(422, "invalid_input", "session_id, system and user are required.");
    }
    auto it = sessions_.find(*session_id);
    if (it == sessions_.end() || it->second.email != account.email) {
        return error_reply(404, "session_not_found", "No such session.");
    }
    // The body stays empty; the caller streams sse_tokens instead. Only ownership of the session
    // is checked here, not its status.
    ApiReply reply{200, {}, "text/event-stream", {}};
    // Order of choice: a fixed answer script, then the meeting script's reply for this system and
    // user text, then the echo of the user text.
    if (!options_.answer_script.empty()) {
        reply.sse_tokens = options_.answer_script;
    } else if (auto scripted = scripted_reply(options_.meeting_script, *system, *user)) {
        reply.sse_tokens = word_tokens(*scripted);
    } else {
        reply.sse_tokens = echo_tokens(*user);
    }
    return reply;
}

}  // namespace devservice::detail
