// Helpers of the sidecar tests: frames and WAV files as bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "sidecar/frame.hpp"

namespace sidecar_test {

inline void put_le32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// A frame whose length field is `length`, whatever the payload.
inline std::string frame_with_length(std::uint32_t length, std::uint8_t type,
                                     std::string_view payload) {
    std::string out;
    put_le32(out, length);
    out.push_back(static_cast<char>(type));
    out.append(payload);
    return out;
}

inline std::string frame(std::uint8_t type, std::string_view payload) {
    return frame_with_length(static_cast<std::uint32_t>(payload.size()), type, payload);
}

inline std::vector<std::uint8_t> bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// PCM of `samples` 16-bit values, little-endian.
inline std::string pcm(const std::vector<std::int16_t>& samples) {
    std::string out;
    for (auto s : samples) {
        out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xff));
        out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
    }
    return out;
}

// A 16 kHz mono 16-bit WAV file holding `pcm_bytes`.
inline void write_wav(const std::filesystem::path& path, std::string_view pcm_bytes) {
    std::string out = "RIFF";
    put_le32(out, static_cast<std::uint32_t>(36 + pcm_bytes.size()));
    out += "WAVEfmt ";
    put_le32(out, 16);
    out += std::string("\x01\x00\x01\x00", 4);  // PCM, mono
    put_le32(out, 16000);
    put_le32(out, 32000);
    out += std::string("\x02\x00\x10\x00", 4);  // block align 2, 16 bits
    out += "data";
    put_le32(out, static_cast<std::uint32_t>(pcm_bytes.size()));
    out.append(pcm_bytes);
    std::ofstream(path, std::ios::binary) << out;
}

template <class T>
rt::Task<std::optional<T>> recv_value(rt::Receiver<T>& rx) {
    co_return co_await rx.recv();
}

// Receives the next value of `rx`, or nothing after `limit`.
template <class T>
rt::Task<std::optional<T>> next_within(rt::Receiver<T>& rx, rt::Clock::duration limit) {
    auto got = co_await rt::with_timeout(limit, recv_value(rx));
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
}

}  // namespace sidecar_test
