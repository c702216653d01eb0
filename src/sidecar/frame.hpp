// The sidecar's standard-output format: length-prefixed frames carrying audio or one JSON
// message, and the decoder that cuts them out of the bytes received so far.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/expected.hpp"

namespace sidecar {

// The log target of the sidecar's link and of its frames.
inline constexpr std::string_view kLogTarget = "nevlo_rivivud_lib::sidecar";

inline constexpr std::uint32_t kMaxPayload = 16777216;  // 16 MiB, that value included
inline constexpr std::size_t kHeaderSize = 5;           // length (4, little-endian) + type (1)

inline constexpr std::uint8_t kTypeThem = 0;
inline constexpr std::uint8_t kTypeMe = 1;
inline constexpr std::uint8_t kTypeJson = 2;

// One audio frame as decoded and as it travels on to the audio router: channel 0 is the system
// audio (`Them`), 1 the microphone (`Me`); pcm is 16-bit signed little-endian mono at 16 kHz.
struct AudioChunk {
    std::uint8_t channel = 0;
    std::vector<std::uint8_t> pcm;
};

struct JsonFrame {
    std::string payload;
};
using SidecarFrame = std::variant<AudioChunk, JsonFrame>;

struct FrameError {
    enum class Kind { Io, UnknownType, TooLarge };
    Kind kind;
    std::uint32_t value = 0;  // the type byte or the length field
    std::string io;           // the reader's error, for Io

    static FrameError unknown_type(std::uint8_t type) { return {Kind::UnknownType, type, {}}; }
    static FrameError too_large(std::uint32_t length) { return {Kind::TooLarge, length, {}}; }
    std::string display() const;
};

// The payload of a JSON frame: one object tagged by "type".
struct OcrMessage {
    std::string text;
};
struct StatusMessage {
    bool audio = false;
};
struct ErrorMessage {
    std::string message;
};
struct DocMessage {
    std::string text;
    std::optional<std::string> error;  // absent reads as null
};
using JsonMessage = std::variant<OcrMessage, StatusMessage, ErrorMessage, DocMessage>;

// Strict reading: exactly one JSON value, a known "type", the listed keys with their exact
// types, no key given twice; other keys are ignored. The reader's error text on failure.
util::Expected<JsonMessage, std::string> read_json_message(std::string_view payload);

// Bytes received from the sidecar but not yet decoded.
class FrameBuffer {
  public:
    void append(std::span<const std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    bool empty() const { return bytes_.empty(); }
    void clear() { bytes_.clear(); }
    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

  private:
    template <class Handler>
    friend void decode_frames(FrameBuffer& buffer, Handler&& handle);
    std::vector<std::uint8_t> bytes_;
};

namespace detail {

// The outcome of reading one frame at the front of some bytes.
struct FrameStep {
    enum class Kind { Frame, Failed, Incomplete };
    Kind kind;
    std::uint32_t value = 0;  // Frame: the payload length; Failed: the bad length or type
    std::uint8_t type = 0;    // Frame: the type; Failed: 0 for a bad length, 1 for a bad type
};

inline std::uint32_t read_length(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Inline: it runs for every frame.
inline FrameStep read_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return {FrameStep::Kind::Incomplete};
    const std::uint32_t length = read_length(bytes);
    if (length > kMaxPayload) return {FrameStep::Kind::Failed, length, 0};
    if (bytes.size() < kHeaderSize + length) return {FrameStep::Kind::Incomplete};
    // The type is judged only once the whole payload is there.
    const std::uint8_t type = bytes[4];
    if (type != kTypeThem && type != kTypeMe && type != kTypeJson) {
        return {FrameStep::Kind::Failed, type, 1};
    }
    return {FrameStep::Kind::Frame, length, type};
}

void report_frame_error(const FrameStep& failed);

// Bytes still missing before the pending bytes can be judged as a frame; 0 when they can
// already be (a bad length is judged on its own).
std::size_t bytes_to_complete(std::span<const std::uint8_t> pending);

// Decodes the frames at the front of `bytes`, handing each on; gives the bytes consumed.
template <class Handler>
std::size_t decode_span(std::span<const std::uint8_t> bytes, Handler& handle) {
    std::size_t position = 0;
    for (;;) {
        const auto rest = bytes.subspan(position);
        const auto step = read_frame(rest);
        if (step.kind == FrameStep::Kind::Incomplete) return position;
        if (step.kind == FrameStep::Kind::Failed) {
            report_frame_error(step);
            position += 1;  // resynchronise byte by byte
            continue;
        }
        const auto* payload = rest.data() + kHeaderSize;
        position += kHeaderSize + step.value;
        if (step.type == kTypeJson) {
            handle(SidecarFrame(
                JsonFrame{std::string(reinterpret_cast<const char*>(payload), step.value)}));
        } else {
            handle(SidecarFrame(
                AudioChunk{step.type, std::vector<std::uint8_t>(payload, payload + step.value)}));
        }
    }
}

}  // namespace detail

// Decodes the complete frames at the front of `buffer`, handing each to `handle` before the
// next is decoded, and keeps an incomplete frame for later bytes. A frame with a bad length or
// type is reported and decoding resumes one byte after its start.
template <class Handler>
void decode_frames(FrameBuffer& buffer, Handler&& handle) {
    const auto used = detail::decode_span(std::span<const std::uint8_t>(buffer.bytes_), handle);
    buffer.bytes_.erase(buffer.bytes_.begin(),
                        buffer.bytes_.begin() + static_cast<std::ptrdiff_t>(used));
}

// The same for a newly received piece: the frames decode as if the piece had been appended to
// the buffer, but only a pending frame's missing bytes and the piece's own incomplete tail are
// copied into it; every other frame is taken straight from the piece.
template <class Handler>
void decode_frames(FrameBuffer& buffer, std::span<const std::uint8_t> piece, Handler&& handle) {
    // A pending frame whose header is complete and whose rest is all in the piece: its payload
    // is assembled from both, without passing the piece's part through the buffer.
    if (buffer.size() >= kHeaderSize) {
        const auto pending = buffer.bytes();
        const std::size_t missing = detail::bytes_to_complete(pending);
        const std::uint8_t type = pending[4];
        if (missing > 0 && missing <= piece.size() && type <= kTypeJson) {
            const auto head = pending.subspan(kHeaderSize);
            const auto tail = piece.first(missing);
            if (type == kTypeJson) {
                std::string payload(head.begin(), head.end());
                payload.append(tail.begin(), tail.end());
                handle(SidecarFrame(JsonFrame{std::move(payload)}));
            } else {
                std::vector<std::uint8_t> payload;
                payload.reserve(head.size() + tail.size());
                payload.insert(payload.end(), head.begin(), head.end());
                payload.insert(payload.end(), tail.begin(), tail.end());
                handle(SidecarFrame(AudioChunk{type, std::move(payload)}));
            }
            buffer.clear();
            piece = piece.subspan(missing);
        }
    }
    while (!buffer.empty() && !piece.empty()) {
        const std::size_t missing = detail::bytes_to_complete(buffer.bytes());
        if (missing == 0) break;
        const std::size_t take = std::min(missing, piece.size());
        buffer.append(piece.first(take));
        piece = piece.subspan(take);
        decode_frames(buffer, handle);
    }
    if (!buffer.empty()) {
        buffer.append(piece);
        decode_frames(buffer, handle);
        return;
    }
    const auto used = detail::decode_span(piece, handle);
    buffer.append(piece.subspan(used));
}

}  // namespace sidecar
