// The WAV files the stand-ins play or listen for: 16 kHz mono 16-bit PCM. Cheap to include, and
// free of the network side, so the sidecar stand-in uses it alone.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace standin {

// What is wrong with a WAV file, naming it ("PATH is not a WAV file").
struct WavError {
    std::string text;
};

// The PCM bytes of the file's data chunk (16-bit little-endian, mono, 16 kHz), or why it cannot
// be read: missing or unreadable, not RIFF/WAVE, another format, no format chunk before the
// data, or no data chunk. A data chunk longer than the file gives the bytes that are there.
std::variant<std::string, WavError> read_wav_pcm(const std::filesystem::path& path);

}  // namespace standin
