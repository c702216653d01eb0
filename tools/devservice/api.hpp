// The stand-in's service logic as a pure request -> reply function over its in-memory state: no
// sockets here, so the routing and metering are reachable without the network.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "devservice.hpp"

namespace devservice::detail {

struct ApiRequest {
    std::string method;
    std::string path;   // after "/api/v1/", without the query
    std::string query;  // after '?', may be empty
    std::string authorization;
    std::string body;
};

struct ApiReply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    // A relay answer: the body is streamed as one "data:" event per token, then done.
    std::optional<std::vector<std::string>> sse_tokens;
};

class Api {
  public:
    explicit Api(Options options);

    ApiReply handle(const ApiRequest& request);
    std::int64_t balance_micros(const std::string& email) const;

  private:
    struct Account {
        std::int64_t id;
        std::string name, email;
        std::string salt, hash;  // PBKDF2-HMAC-SHA256
        std::int64_t balance_micros;
        std::int64_t seconds_used_today = 0;
        bool suspended = false;
    };
    struct Session {
        std::string id;
        std::string email;
        std::string status;  // "active", "stopped", "ended"
        std::string language, mode;
        std::int64_t billed_seconds = 0;
        std::int64_t charged_micros = 0;
        std::string started_at;
        std::optional<std::string> ended_at, summary, summary_at;
    };

    ApiReply route(const ApiRequest& request);
    ApiReply do_register(const ApiRequest& request);
    ApiReply do_login(const ApiRequest& request);
    ApiReply do_logout(const ApiRequest& request);
    ApiReply do_me(const Account& account);
    ApiReply do_list_sessions(const Account& account, const std::string& query);
    ApiReply do_create_session(Account& account, const ApiRequest& request);
    ApiReply do_session_call(Account& account, const std::string& id, const std::string& call,
                             const ApiRequest& request);
    ApiReply do_answer(const Account& account, const ApiRequest& request);

    nlohmann::json account_json(const Account& account) const;
    nlohmann::json grant_json() const;
    nlohmann::json session_json(const Session& session, bool full) const;
    Account* bearer_account(const ApiRequest& request);
    Account& add_account(std::string name, std::string email, const std::string& password);
    std::string new_token(const std::string& email);

    Options options_;
    mutable std::mutex mutex_;
    std::int64_t next_account_id_ = 1;
    std::map<std::string, Account> accounts_;    // by e-mail
    std::map<std::string, std::string> tokens_;  // token -> e-mail
    std::map<std::string, Session> sessions_;    // by id
    std::vector<std::string> session_order_;     // creation order
};

}  // namespace devservice::detail
