// Live speech-to-text sessions as the pipeline sees them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace stt {

enum class Speaker : std::uint8_t { Them = 0, Me = 1 };

inline std::string_view speaker_wire(Speaker speaker) {
    return speaker == Speaker::Them ? "them" : "me";
}
inline std::string_view speaker_log(Speaker speaker) {
    return speaker == Speaker::Them ? "Them" : "Me";
}

// One transcription result; the interim results and the final one of an utterance share the
// id: the speaker's wire text, "-", the start time with two decimals.
struct SttSegment {
    std::string id;
    std::string text;
    Speaker speaker = Speaker::Them;
    bool is_final = false;
};

// One live session: none of the operations waits or reports a failure.
class SttSink {
public:
    virtual ~SttSink() = default;
    virtual void send_audio(std::vector<std::uint8_t> pcm) = 0;
    virtual void close() = 0;
    virtual void reconnect() = 0;
};

// Element 0 is the `Them` session, element 1 the `Me` session.
struct SttSinks {
    std::unique_ptr<SttSink> them;
    std::unique_ptr<SttSink> me;

    SttSink& operator[](Speaker speaker) const {
        return speaker == Speaker::Them ? *them : *me;
    }
};

}  // namespace stt
