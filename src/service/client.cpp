/*
 * Implements the service client calls, the base-URL rules, the reading of error replies and the
 * device name. `send_service_request` reads the base URL and, for bearer calls, the token from the
 * client's shared slots. It builds the request, opens a streamed reply and reads its whole body
 * into a `RawReply`. `post_auth`, `get_me` and `end_session_request` then hand that reply to
 * `read_reply`, which sends non-2xx replies to `refusal_from_reply`. That function decodes the
 * error body by its declared charset before looking for JSON `code` and `message` members.
 */
#include "service/client.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "build_options.hpp"
#include "json/member.hpp"
#include "platform/device.hpp"
#include "service/request.hpp"
#include "text/slashes.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace service {
namespace {

constexpr std::string_view kFallbackDeviceName = "mac";

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The charset parameter of a Content-Type value, lower-cased; nothing when absent.
std::optional<std::string> declared_charset(const net::Headers& headers) {
    for (const auto& [name, value] : headers) {
        // Header names are compared case-insensitively. The first Content-Type header decides, and
        // one without a charset yields nothing even if a later header has one. Example:
        // `text/plain; Charset="ISO-8859-1"; format=flowed` lowers to the text after `charset=`,
        // which is `"iso-8859-1"; format=flowed`. Cutting at ';' and dropping the quotes leaves
        // `iso-8859-1`.
        if (lower_ascii(name) != "content-type") continue;
        const std::string lowered = lower_ascii(value);
        const auto at = lowered.find("charset=");
        if (at == std::string::npos) return std::nullopt;
        // 8 is the length of "charset=".
        std::string charset = lowered.substr(at + 8);
        charset = charset.substr(0, charset.find(';'));
        std::erase_if(charset, [](char c) { return c == '"' || c == '\'' || c == ' '; });
        return charset;
    }
    return std::nullopt;
}

// A deleter for unique_ptr, so the ICU converter is closed on every return path of `decode_text`.
struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// `bytes` decoded by `charset`, invalid sequences replaced; UTF-8 when the charset is unknown.
// One-shot `ucnv_toUChars`, asked for the length first: ICU 72's UnicodeString converting
// constructor can loop for ever when a stateful charset (SCSU) owes output at the input's end.
std::string decode_text(std::string_view bytes, const std::optional<std::string>& charset) {
    if (!charset || *charset == "utf-8" || *charset == "utf8") return text::decode_lossy(bytes);
    // ICU takes lengths as int32_t, so a longer input cannot be passed and falls back to lossy
    // UTF-8.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return text::decode_lossy(bytes);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(charset->c_str(), &status));
    if (U_FAILURE(status)) return text::decode_lossy(bytes);
    const auto size = static_cast<int32_t>(bytes.size());
    // This is a preflight call with no destination buffer. ICU reports the needed length with
    // U_BUFFER_OVERFLOW_ERROR, which is expected here; any other failure falls back to lossy
    // UTF-8.
    const int32_t length = ucnv_toUChars(converter.get(), nullptr, 0, bytes.data(), size, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text::decode_lossy(bytes);
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    // ICU functions do nothing when given a status that already holds a failure, so the overflow
    // status from the preflight must be cleared first.
    status = U_ZERO_ERROR;
    ucnv_toUChars(converter.get(), units.data(), length, bytes.data(), size, &status);
    if (U_FAILURE(status)) return text::decode_lossy(bytes);
    std::string out;
    // The read-only aliasing constructor (`false` means not NUL-terminated) wraps the buffer
    // without copying it, only to convert it to UTF-8.
    icu::UnicodeString(false, units.data(), length).toUTF8String(out);
    return out;
}

}  // namespace

// Each error kind gets its own text. For example, Server{503, "down"} shows "server error 503:
// down", and Api shows only its message, without the code.
std::string ServiceError::display() const {
    struct Display {
        std::string operator()(const NotSignedIn&) const { return "not signed in"; }
        std::string operator()(const Unauthorized& e) const {
            return "sign-in failed: " + e.message;
        }
        std::string operator()(const Api& e) const { return e.message; }
        std::string operator()(const Server& e) const {
            return "server error " + std::to_string(e.status) + ": " + e.message;
        }
        std::string operator()(const Network& e) const {
            return "cannot reach the service: " + e.message;
        }
    };
    return std::visit(Display{}, detail);
}

std::string normalize_base_url(std::string_view text) {
    return std::string(text::without_trailing_slashes(text::trim_whitespace(text)));
}

std::string service_base_url(std::string_view configured) {
    // An empty or whitespace-only setting returns the build endpoint exactly as built, without
    // trimming or slash removal.
    if (text::trim_whitespace(configured).empty()) return std::string(build::kServiceEndpoint);
    return normalize_base_url(configured);
}

void set_base_url(const ServiceClient& client, std::string_view text) {
    client.base_url->set(normalize_base_url(text));
}

ServiceResult<std::string> require_token(const ServiceClient& client) {
    auto token = client.token->get();
    // An empty token slot becomes NotSignedIn, which lets bearer calls stop before anything is
    // sent.
    if (!token) return util::unexpected(ServiceError{ServiceError::NotSignedIn{}});
    return std::move(*token);
}

ServiceError service_error_from_http(const net::HttpError& error) {
    // Every transport failure is reported as Network and keeps only the HTTP error's text.
    return ServiceError{ServiceError::Network{error.text}};
}

namespace detail {

ServiceError refusal_from_reply(const RawReply& reply) {
    // A body that failed to read is treated as an empty string.
    const std::string body =
        reply.body ? decode_text(*reply.body, declared_charset(reply.headers)) : std::string();
    std::optional<std::string> code;
    std::optional<std::string> message;
    // The strict reader: a NUL byte or nesting past the cap makes the body plain text.
    const auto parsed = json::parse_for_records(body);
    // A body that is valid JSON but not an object, such as an array or a bare string, is kept as
    // plain text.
    if (parsed && parsed->is_object()) {
        code = json::string_member(*parsed, "code");
        message = json::string_member(*parsed, "message");
    }
    std::string text = message.value_or(body);
    // 401 always means Unauthorized, even when a code is present; otherwise a code makes Api, and
    // anything else becomes Server. Example: 404 with {"code":"not_found","message":"no such
    // session"} gives Api{"not_found", "no such session"}, and 500 with the plain body "oops"
    // gives Server{500, "oops"}.
    if (reply.status == 401) return ServiceError{ServiceError::Unauthorized{std::move(text)}};
    if (code) return ServiceError{ServiceError::Api{std::move(*code), std::move(text)}};
    return ServiceError{ServiceError::Server{reply.status, std::move(text)}};
}

}  // namespace detail

rt::Task<ServiceResult<RawReply>> send_service_request(ServiceClient client, std::string method,
                                                       std::string path, bool bearer,
                                                       std::optional<json::Json> body) {
    // The address is copied before the token is looked at; without a token nothing is sent.
    const std::string base_url = client.base_url->get();
    // The token stays empty for calls made without a bearer token.
    std::optional<std::string> token;
    if (bearer) {
        auto held = require_token(client);
        if (!held) co_return util::unexpected(std::move(held).error());
        token = std::move(*held);
    }
    auto request = build_service_request(
        base_url, token, ServiceCall{std::move(method), std::move(path), std::move(body)});
    auto opened = co_await client.http->send_streamed(std::move(request));
    // Only a failure to open the reply becomes an error here. Once the reply is open, its status
    // and headers are kept, and a failed body read travels inside `RawReply` for `read_reply` to
    // judge.
    if (!opened) co_return util::unexpected(service_error_from_http(opened.error()));
    net::BodyStream& stream = **opened;
    auto text = co_await net::read_all(stream);
    co_return RawReply{stream.status(), stream.headers(), std::move(text)};
}

rt::Task<ServiceResult<AuthResult>> post_auth(ServiceClient client, std::string path,
                                              json::Json body) {
    // `false`: login and registration are sent without a bearer token.
    auto reply = co_await send_service_request(std::move(client), "POST", std::move(path), false,
                                               std::move(body));
    if (!reply) co_return util::unexpected(std::move(reply).error());
    co_return read_reply<AuthResult>(*reply);
}

rt::Task<ServiceResult<Account>> get_me(ServiceClient client) {
    auto me = co_await get_json<MeResponse>(std::move(client), "me");
    if (!me) co_return util::unexpected(std::move(me).error());
    // Only the account is kept from the "me" reply.
    co_return std::move(me->account);
}

rt::Task<ServiceResult<void>> end_session_request(ServiceClient client, std::string session_id,
                                                  std::uint64_t seconds) {
    json::Json body = json::Json::object();
    body["seconds"] = seconds;
    // The reply is read as any JSON value and then dropped. A 2xx reply whose body is not complete
    // JSON therefore still yields a Server error through `read_reply`.
    auto ended = co_await post_json<json::Json>(std::move(client),
                                                "sessions/" + session_id + "/end", std::move(body));
    if (!ended) co_return util::unexpected(std::move(ended).error());
    co_return ServiceResult<void>{};
}

std::string computer_name_from(std::optional<std::string_view> output) {
    if (!output) return std::string(kFallbackDeviceName);
    // The bytes are decoded lossily before trimming. Example: "  Work Laptop\n" becomes "Work
    // Laptop", while "   " becomes "mac".
    const std::string decoded = text::decode_lossy(*output);
    const std::string_view trimmed = text::trim_whitespace(decoded);
    if (trimmed.empty()) return std::string(kFallbackDeviceName);
    return std::string(trimmed);
}

std::string computer_name() {
    const auto name = platform::device_name();
    // A failed platform query is passed on as nothing, which yields the fallback name.
    return computer_name_from(name ? std::optional<std::string_view>(*name) : std::nullopt);
}

std::string_view answer_mode_text(config::Mode mode) {
    return config::mode_wire_name(mode);
}

}  // namespace service
