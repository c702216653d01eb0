// The sidecar's standard-output format: length-prefixed frames carrying audio or one JSON
// message, and the decoder that cuts them out of the bytes received so far.
#pragma once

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

inline constexpr std::uint32_t kMaxPayload = 16777216;  // 16 MiB, that value included
inline constexpr std::size_t kHeaderSize = 5;           // length (4, little-endian) + type (1)

inline constexpr std::uint8_t kTypeThem = 0;
inline constexpr std::uint8_t kTypeMe = 1;
inline constexpr std::uint8_t kTypeJson = 2;

// One audio frame on its way to the audio router: channel 0 is the system audio (`Them`),
// 1 the microphone (`Me`); pcm is 16-bit signed little-endian mono at 16 kHz.
struct AudioChunk {
    std::uint8_t channel = 0;
    std::vector<std::uint8_t> pcm;
};

struct PcmFrame {
    std::uint8_t channel = 0;
    std::vector<std::uint8_t> pcm;
};
struct JsonFrame {
    std::string payload;
};
using SidecarFrame = std::variant<PcmFrame, JsonFrame>;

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
    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

  private:
    template <class Handler>
    friend void decode_frames(FrameBuffer& buffer, Handler&& handle);
    std::vector<std::uint8_t> bytes_;
};

namespace detail {

// The outcome of reading one frame at a position of the buffer.
struct FrameStep {
    enum class Kind { Frame, Failed, Incomplete };
    Kind kind;
    std::size_t payload_size = 0;  // Frame: the frame is kHeaderSize + payload_size long
    std::uint8_t type = 0;         // Frame
    FrameError error{FrameError::Kind::Io, 0, {}};  // Failed
};

FrameStep read_frame(std::span<const std::uint8_t> bytes);
void report_frame_error(const FrameError& error);

}  // namespace detail

// Decodes the complete frames at the front of `buffer`, handing each to `handle` before the
// next is decoded, and keeps an incomplete frame for later bytes. A frame with a bad length or
// type is reported and decoding resumes one byte after its start.
template <class Handler>
void decode_frames(FrameBuffer& buffer, Handler&& handle) {
    auto& bytes = buffer.bytes_;
    std::size_t position = 0;
    for (;;) {
        const auto rest = std::span<const std::uint8_t>(bytes).subspan(position);
        const auto step = detail::read_frame(rest);
        if (step.kind == detail::FrameStep::Kind::Incomplete) break;
        if (step.kind == detail::FrameStep::Kind::Failed) {
            detail::report_frame_error(step.error);
            position += 1;
            continue;
        }
        const auto* payload = rest.data() + kHeaderSize;
        position += kHeaderSize + step.payload_size;
        if (step.type == kTypeJson) {
            handle(SidecarFrame(
                JsonFrame{std::string(reinterpret_cast<const char*>(payload), step.payload_size)}));
        } else {
            handle(SidecarFrame(PcmFrame{
                step.type, std::vector<std::uint8_t>(payload, payload + step.payload_size)}));
        }
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(position));
}

}  // namespace sidecar
