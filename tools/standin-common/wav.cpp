// The WAV reader: the file's chunks in order, the format checked before the data is taken.
#include "wav.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace standin {
namespace {

// Four bytes at `at` as little-endian unsigned; the caller must make sure at + 3 is inside `b`.
// For example, bytes 80 3E 00 00 read as 0x3E80 = 16000.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
           static_cast<std::uint8_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                      static_cast<std::uint8_t>(b[at + 1]) << 8);
}

// A "fmt " chunk's body at `body` says 16 kHz mono 16-bit PCM.
bool is_wanted_format(const std::string& b, std::size_t body) {
    // The fmt fields: audio format 1 (PCM) at offset 0, channel count at 2, sample rate at 4 and
    // bits per sample at 14. Block alignment and byte rate are not checked.
    return le16(b, body) == 1 && le16(b, body + 2) == 1 && le32(b, body + 4) == 16000 &&
           le16(b, body + 14) == 16;
}

}  // namespace

std::variant<std::string, WavError> read_wav_pcm(const std::filesystem::path& path) {
    const std::string name = path.string();
    std::ifstream in(path, std::ios::binary);
    if (!in) return WavError{"cannot read " + name};
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        return WavError{name + " is not a WAV file"};
    }
    bool format_ok = false;
    // Chunks follow the 12-byte RIFF header, and each needs its 8-byte id and size header inside
    // the file.
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        const std::size_t size = le32(b, at + 4);
        const std::size_t body = at + 8;
        // A "fmt " chunk shorter than 16 bytes is skipped like any other chunk and leaves
        // `format_ok` as it was.
        if (id == "fmt " && body + 16 <= b.size()) {
            format_ok = is_wanted_format(b, body);
            if (!format_ok) return WavError{name + " is not 16 kHz mono 16-bit PCM"};
        } else if (id == "data") {
            if (!format_ok) return WavError{name + " has no format before its data"};
            return b.substr(body, std::min(size, b.size() - body));
        }
        // Chunk bodies are padded to an even length, so a 5-byte chunk is followed by the next one
        // 6 bytes after its body starts.
        at = body + size + (size & 1);
    }
    return WavError{name + " has no data"};
}

}  // namespace standin
