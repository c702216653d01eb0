// A local stand-in for the maker's HTTP service, for tests and `make run`: accounts, device
// tokens, sessions with a metered balance, speech-to-text grants, summaries and the
// language-model relay as server-sent events. Listens on 127.0.0.1 only, optionally over TLS with
// a CA and server certificate generated at start.
//
// Beast and Asio-SSL stay inside the .cpp files: this header is cheap to include.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meeting_script.hpp"

namespace devservice {

struct Options {
    bool tls = false;
    // 0 picks a free port.
    std::uint16_t port = 0;

    // Metering: every account starts with this balance; a heartbeat of n seconds costs
    // n * micros_per_second.
    std::int64_t initial_balance_micros = 10'000'000;
    std::int64_t micros_per_second = 1'000;
    std::int64_t daily_seconds_cap = 4 * 3600;
    std::string currency = "USD";
    std::string currency_symbol = "$";

    // Sessions: the heartbeat period asked for and the speech-to-text grant handed out.
    std::uint64_t heartbeat_seconds = 30;
    std::uint64_t stt_expires_in = 600;
    // The grants' access_token; empty: a fresh random one per grant.
    std::string stt_access_token;
    bool stt_dev_fallback = false;

    // Relay: without a script the answer echoes the "user" text word by word, one event per
    // word, `token_pacing` apart, then {"done":true}.
    std::chrono::milliseconds token_pacing{0};
    std::vector<std::string> answer_script;  // tokens of every answer when not empty
    // Without `answer_script`: the meeting script's reply to a request it has one for, streamed
    // word by word (its line breaks kept), in place of the echo.
    MeetingScript meeting_script;

    // Accounts present at start: {name, email, password}.
    struct Account {
        std::string name;
        std::string email;
        std::string password;
    };
    std::vector<Account> accounts;

    // Updates: "/updates/latest.json" and "/updates/<file>" from this folder, unless a release
    // was set (`Server::set_update_release`). Empty: none published (404).
    std::filesystem::path updates_dir;

    // When set, one line "METHOD TARGET" is appended here per request read (bodies and headers,
    // which carry passwords and tokens, never), for scripts to check what reached the service.
    std::filesystem::path request_log;
};

// What "/updates/" serves: the manifest's text and the files it names, and how the files'
// bodies go out.
struct UpdateRelease {
    std::string manifest;                      // served as it is, valid JSON or not
    std::map<std::string, std::string> files;  // "/updates/<name>" -> bytes
    bool content_length = true;                // false: chunked, without Content-Length
    std::size_t pieces = 1;                    // the body written in this many pieces
    std::chrono::milliseconds pacing{0};       // between pieces
    // Piece k+1 goes out only after k calls of `Server::release_update_piece`.
    bool gated = false;
    // The connection closes after this many bytes of a file's body.
    std::optional<std::size_t> cut_after;
};

class Server {  // listens on 127.0.0.1; serves on its own thread; stops in the destructor
  public:
    static std::unique_ptr<Server> start(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (no trailing '/').
    std::string base_url() const;
    std::uint16_t port() const;
    // PEM of the generated CA (TLS only; empty path otherwise).
    std::filesystem::path ca_file() const;

    // Holds back the replies that carry it until `release()`; safe from any thread, and may
    // outlive the server.
    class Hold {
      public:
        void release();
        bool released() const;

      private:
        mutable std::mutex mutex_;
        bool released_ = false;
    };
    // A 200 event stream: these raw chunks as given, one HTTP chunk each, `pacing` apart, then
    // the body ends (nothing is added). `stall_after`: after the last chunk the body stays open.
    // `pause`: the chunks from index `pause_at` on wait until it is released (the stream stops
    // part-way, its first chunks already sent).
    struct EventScript {
        std::vector<std::string> chunks;
        std::chrono::milliseconds pacing{0};
        bool stall_after = false;
        std::shared_ptr<Hold> pause{};
        std::size_t pause_at = 0;
    };
    // A body that never ends: `body` first, then `unit` again and again as fast as the peer
    // reads, chunked, or under a Content-Length that is never reached when `announced` is set.
    struct Endless {
        std::string unit;
        std::optional<std::uint64_t> announced{};
    };
    struct Reply {
        unsigned status;
        std::string body;
        std::string content_type = "application/json";
        // When set, the reply is this event stream instead (status, body and type unused).
        std::optional<EventScript> events{};
        // When set, nothing is written before it is released.
        std::shared_ptr<Hold> hold{};
        // When set, the body goes on for ever after `body` (status and type as given).
        std::optional<Endless> endless{};
    };
    // `path` as after "/api/v1/", without the query. Overrides win over the normal handling.
    void set_override(std::string method, std::string path, Reply reply);
    // Accept, read the request, never answer (until cleared or the server stops).
    void set_stall(std::string method, std::string path, bool stall);
    // Close the connection without a reply.
    void set_cut(std::string method, std::string path, bool cut);
    // Answers `method path` as usual, but only `delay` after the request was read (the request
    // takes effect at once: a session is created when it arrives). Zero: at once again.
    void set_delay(std::string method, std::string path, std::chrono::milliseconds delay);
    // The next requests to `method path` take these replies, one each in order, before stalls,
    // cuts and overrides; once they are used up the path is served as before. Appends to what is
    // still queued.
    void queue_replies(std::string method, std::string path, std::vector<Reply> replies);
    // Drops every override, stall, cut, delay and queued reply, and the event script.
    void clear_overrides();

    // Every later relay request, whatever it carries (like an override), is answered 200 with
    // these raw chunks as given, one HTTP chunk each, `pacing` apart, then the body ends (no
    // "done" is added). `stall_after`: after the last chunk the body stays open. An empty vector
    // goes back to the normal answer (the script or the echo of Options).
    void set_sse_script(std::vector<std::string> chunks,
                        std::chrono::milliseconds pacing = std::chrono::milliseconds{0},
                        bool stall_after = false);

    // Replaces what "/updates/" serves (the folder of the options included).
    void set_update_release(UpdateRelease release);
    // Lets one more piece of a gated file body go.
    void release_update_piece();

    struct RecordedRequest {
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;
        // When the whole request had been read.
        std::chrono::steady_clock::time_point at;
        // For an event-stream reply: when the write of each chunk began, in order (only chunks
        // whose write succeeded). A reader's timestamp of the same bytes is never earlier.
        std::vector<std::chrono::steady_clock::time_point> chunks_written;
    };
    // Every request read so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have been read; false when `limit` passes first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

    // The current balance of the account `email`; -1 when there is no such account.
    std::int64_t balance_micros(const std::string& email) const;

    // The running server's state, defined where it serves; `start` makes it.
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace devservice
