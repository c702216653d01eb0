/*
 * Tests the sidecar byte-stream decoder and the handler for decoded frames. decode_pieces feeds
 * pieces one after another into a single FrameBuffer through decode_frames, so a frame cut between
 * pieces must wait in the buffer until a later piece completes it. Decoded frames come back
 * through a callback, errors come back only as warning log lines, and buffer.size() shows what is
 * still waiting. The numbers in the cases fit a header of a four-byte little-endian length
 * followed by one type byte: types 0 and 1 give audio on that channel, and type 2 gives JSON.
 * MessageRig then drives handle_frame and checks where each message lands.
 */
#include "sidecar/frame.hpp"

#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "sidecar/mod.hpp"
#include "sidecar_support.hpp"

namespace {

using namespace std::chrono_literals;
using sidecar_test::frame;
using sidecar_test::frame_with_length;
using testing_support::LogCapture;

// One decoded frame turned into comparable text; operator<< prints only the payload size, so a
// failed match on a 640-byte payload prints briefly.
struct Decoded {
    std::string kind;  // "pcm0", "pcm1" or "json"
    std::string payload;
    bool operator==(const Decoded&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
    return os << d.kind << "(" << d.payload.size() << " bytes)";
}

// The same buffer is kept across all pieces. An audio chunk becomes "pcm" plus its channel number,
// and any other frame is read as a JsonFrame.
std::vector<Decoded> decode_pieces(sidecar::FrameBuffer& buffer,
                                   const std::vector<std::string>& pieces) {
    std::vector<Decoded> out;
    for (const auto& piece : pieces) {
        const auto bytes = sidecar_test::bytes(piece);
        sidecar::decode_frames(buffer, bytes, [&](sidecar::SidecarFrame f) {
            if (auto* p = std::get_if<sidecar::AudioChunk>(&f)) {
                out.push_back({"pcm" + std::to_string(p->channel),
                               std::string(p->pcm.begin(), p->pcm.end())});
            } else {
                out.push_back({"json", std::get<sidecar::JsonFrame>(f).payload});
            }
        });
    }
    return out;
}

// Keeps only the decode-error lines and requires each to be a warning under the library's sidecar
// target. It returns their error fields in logged order, so tests compare both the texts and their
// order.
std::vector<std::string> decode_warnings(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.with_message("sidecar: frame decode error")) {
        EXPECT_EQ(line.level, logging::Level::Warn);
        EXPECT_EQ(line.target, "nevlo_rivivud_lib::sidecar");
        out.push_back(line.field("error"));
    }
    return out;
}

// Splits the stream at the given offsets into at.size() + 1 pieces: cut("abcdef", {2, 4}) gives
// "ab", "cd", "ef". Equal offsets give an empty piece, and the offsets are expected never to go
// down.
std::vector<std::string> cut(const std::string& stream, std::vector<std::size_t> at) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (auto to : at) {
        pieces.push_back(stream.substr(from, to - from));
        from = to;
    }
    pieces.push_back(stream.substr(from));
    return pieces;
}

TEST(SidecarDecoder, FramesWarningsAndLeftoverByCase) {
    const std::string audio(640, '\x11');
    const std::string json = R"({"type":"status","audio":true})";
    const std::string three = frame(0, audio) + frame(2, json) + frame(1, "\x01\x02");
    const std::vector<Decoded> three_decoded = {
        {"pcm0", audio}, {"json", json}, {"pcm1", "\x01\x02"}};
    // 16777217 at offset 0; from offset 1 on, a valid frame of 65536 bytes on channel 1.
    const std::string big(65536, '\x22');
    const std::string too_large = "\x01" + frame(1, big);

    std::string every_byte_cut;
    std::vector<std::size_t> each;
    // Offsets 1 to size - 1 make every byte its own piece, so each header and payload is put
    // together one byte at a time.
    for (std::size_t i = 1; i < three.size(); ++i) each.push_back(i);

    // leftover is buffer.size() after the last piece. The 16777216 case keeps all 1005 bytes (5 of
    // header, 1000 of payload), because that length is allowed and its payload is not complete
    // yet; the partial header keeps its 2 bytes.
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<Decoded> frames;
        std::vector<std::string> warnings;
        std::size_t leftover;
    };
    // In the second case, the cut at 3 falls inside the first header and the cut at 400 falls
    // inside its 640-byte payload. In the type 7 case, the first piece ends at 5, just after the
    // header, so the type is judged only once the 3 payload bytes arrive. The resync then reads
    // bytes 1 to 4 as 117440512 (7 in the top byte) and refuses them. From byte 2 it reads 458752,
    // which is allowed and awaited, so the 6 bytes from there stay in the buffer.
    const std::vector<Case> cases = {
        {"three frames in one piece", {three}, three_decoded, {}, 0},
        {"frames cut over three pieces", cut(three, {3, 400}), three_decoded, {}, 0},
        {"every byte its own piece", cut(three, each), three_decoded, {}, 0},
        {"length 16777216 is accepted and awaited",
         {frame_with_length(16777216, 0, std::string(1000, '\0'))},
         {},
         {},
         1005},
        {"length 16777217 is refused, resync one byte on",
         {too_large},
         {{"pcm1", big}},
         {"payload too large: 16777217 bytes"},
         0},
        {"type 7 is judged after its payload, resync at its second byte",
         cut(frame(7, std::string(3, '\0')), {5}),
         {},
         {"unknown frame type: 7", "payload too large: 117440512 bytes"},
         6},
        {"empty audio payload is a frame", {frame(1, "")}, {{"pcm1", ""}}, {}, 0},
        {"partial header waits", {std::string("\x05\x00", 2)}, {}, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        sidecar::FrameBuffer buffer;
        EXPECT_EQ(decode_pieces(buffer, c.pieces), c.frames);
        EXPECT_EQ(decode_warnings(logs), c.warnings);
        EXPECT_EQ(buffer.size(), c.leftover);
    }
}

// Whatever the cuts, the same frames and the same warnings: every split of a stream holding
// good frames, an unknown type and a bad length into three pieces.
TEST(SidecarDecoder, AnyCutsDecodeAlike) {
    // An error followed by a small frame makes the resync read a short length and wait for its
    // payload, swallowing what follows; so the errors come last.
    const std::string stream = frame(0, "abcdefgh") + frame(2, R"({"a":1})") + frame(1, "") +
                               frame(1, "0123456789") + frame(7, "xyz") + "\xff\xff\xff\xff\x01";
    // The stream decoded whole is the reference: four good frames, where the empty audio payload
    // counts as one, and at least two warnings.
    LogCapture whole_logs;
    sidecar::FrameBuffer whole_buffer;
    const auto expected = decode_pieces(whole_buffer, {stream});
    const auto expected_warnings = decode_warnings(whole_logs);
    ASSERT_EQ(expected.size(), 4u);
    ASSERT_GE(expected_warnings.size(), 2u);
    // i and j run over every pair with i <= j, from 0 to the full size, so empty first, middle and
    // last pieces are tried as well.
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        for (std::size_t j = i; j <= stream.size(); ++j) {
            LogCapture logs;
            sidecar::FrameBuffer buffer;
            const auto got = decode_pieces(buffer, cut(stream, {i, j}));
            if (got != expected || decode_warnings(logs) != expected_warnings ||
                buffer.size() != whole_buffer.size()) {
                // Stops at the first mismatch and names its cut points, instead of failing once
                // per pair.
                ADD_FAILURE() << "cut at " << i << " and " << j;
                return;
            }
        }
    }
}

// A header for 3 bytes of type 7 with no payload yet must log nothing; the type is refused only
// when "abc" completes the payload.
TEST(SidecarDecoder, TypeIsNotJudgedBeforeThePayloadIsThere) {
    LogCapture logs;
    sidecar::FrameBuffer buffer;
    EXPECT_TRUE(decode_pieces(buffer, {frame_with_length(3, 7, "")}).empty());
    EXPECT_TRUE(decode_warnings(logs).empty());
    decode_pieces(buffer, {"abc"});
    EXPECT_EQ(decode_warnings(logs).front(), "unknown frame type: 7");
}

// 4294967295, the largest four-byte length, must print in full; the Io kind prints its given text
// after its own prefix.
TEST(SidecarFrameError, DisplayTexts) {
    EXPECT_EQ(sidecar::FrameError::unknown_type(9).display(), "unknown frame type: 9");
    EXPECT_EQ(sidecar::FrameError::too_large(4294967295u).display(),
              "payload too large: 4294967295 bytes");
    EXPECT_EQ((sidecar::FrameError{sidecar::FrameError::Kind::Io, 0, "unexpected end"}).display(),
              "io error: unexpected end");
}

// What the supervisor does with each JSON message.
struct MessageRig {
    // Each rig has a fresh link and unbounded queues for chunks and status. outputs holds the
    // senders, so a test reads what handle_frame sent from the matching receivers.
    sidecar::SharedLink link = std::make_shared<util::Guarded<sidecar::SidecarLink>>();
    rt::Channel<sidecar::AudioChunk> chunks = rt::unbounded_channel<sidecar::AudioChunk>();
    rt::Channel<bool> status = rt::unbounded_channel<bool>();
    sidecar::SidecarOutputs outputs{chunks.sender, status.sender};
    sidecar::PcmThroughput throughput{rt::Clock::now()};

    void handle(std::string payload) {
        sidecar::handle_frame(sidecar::JsonFrame{std::move(payload)}, link, outputs, throughput,
                              rt::Clock::now());
    }
};

// Each case uses a fresh rig and log capture. A waiter must get exactly its text and lose its
// slot. The status queue must hold only what a status message sent. A refused frame must leave
// exactly one warning carrying the reader's error text.
TEST(SidecarMessages, EachMessageReachesItsPlace) {
    rt::Runtime runtime;
    enum class Waiter { None, Ocr, Doc };
    struct Case {
        const char* name;
        std::string payload;
        Waiter waiter;
        std::optional<std::string> delivered;  // the waiter's text ("error:" prefix for errors)
        std::optional<bool> status;
        std::string bad_json;  // the reader's error when the frame is refused
    };
    const std::vector<Case> cases = {
        {"status", R"({"type":"status","audio":true})", Waiter::None, {}, true, {}},
        {"doc with an error string",
         R"({"type":"doc","text":"t","error":"cannot open"})",
         Waiter::Doc,
         "error:cannot open",
         {},
         {}},
        {"doc with a null error",
         R"({"type":"doc","text":"body","error":null})",
         Waiter::Doc,
         "body",
         {},
         {}},
        {"doc without error",
         R"({"type":"doc","text":"body","extra":1})",
         Waiter::Doc,
         "body",
         {},
         {}},
        {"ocr to its waiter", R"({"type":"ocr","text":""})", Waiter::Ocr, "", {}, {}},
        {"ocr without a waiter", R"({"type":"ocr","text":"x"})", Waiter::None, {}, {}, {}},
        {"trailing characters",
         R"({"type":"status","audio":true} x)",
         Waiter::None,
         {},
         {},
         R"(parse error at line 1, column 32: syntax error while parsing value - invalid literal; last read: '"audio":true} x'; expected end of input)"},
        {"no type", R"({"audio":true})", Waiter::None, {}, {}, "missing field `type`"},
        {"duplicate key",
         R"({"type":"status","audio":true,"audio":false})",
         Waiter::None,
         {},
         {},
         "duplicate field `audio`"},
        {"unknown type",
         R"({"type":"volume"})",
         Waiter::None,
         {},
         {},
         "unknown variant `volume`, expected one of `ocr`, `status`, `error`, `doc`"},
        {"wrong field type",
         R"({"type":"status","audio":"yes"})",
         Waiter::None,
         {},
         {},
         "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        MessageRig rig;
        auto ocr = rt::oneshot<std::string>();
        auto doc = rt::oneshot<util::Expected<std::string, std::string>>();
        // A waiter whose line went out: the first of its kind.
        if (c.waiter == Waiter::Ocr) {
            auto link = rig.link->lock();
            // With one line of this kind sent and ordinal 0, the first reply of the kind belongs
            // to this slot.
            link->ocr_reply.emplace(std::move(ocr.sender), 0);
            link->ocr_sent = 1;
        }
        if (c.waiter == Waiter::Doc) {
            auto link = rig.link->lock();
            link->doc_reply.emplace(std::move(doc.sender), 0);
            link->doc_sent = 1;
        }

        rig.handle(c.payload);

        if (c.waiter == Waiter::Ocr) {
            auto got = testing_support::run_task(runtime, ocr.receiver.recv_for(1s));
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.delivered);
            EXPECT_FALSE(rig.link->lock()->ocr_reply.has_value());
        }
        if (c.waiter == Waiter::Doc) {
            auto got = testing_support::run_task(runtime, doc.receiver.recv_for(1s));
            ASSERT_TRUE(got.has_value());
            // A doc reply is an Expected; an error gets the "error:" prefix so that one string
            // column covers both outcomes.
            EXPECT_EQ(got->has_value() ? got->value() : "error:" + got->error(), *c.delivered);
            EXPECT_FALSE(rig.link->lock()->doc_reply.has_value());
        }
        EXPECT_EQ(rig.status.receiver.try_recv(), c.status);
        const auto bad = logs.with_message("sidecar: bad json frame");
        // The reader's error texts are compared whole, so they fix its wording, down to the line
        // and column in the trailing-characters case.
        if (c.bad_json.empty()) {
            EXPECT_TRUE(bad.empty());
        } else {
            ASSERT_EQ(bad.size(), 1u);
            EXPECT_EQ(bad[0].level, logging::Level::Warn);
            EXPECT_EQ(bad[0].field("error"), c.bad_json);
        }
    }
}

// An error message from the sidecar is logged at error level as its own text under the target
// "sidecar", with no fields.
TEST(SidecarMessages, SidecarErrorIsLoggedUnderItsOwnTarget) {
    LogCapture logs;
    MessageRig rig;
    rig.handle(R"({"type":"error","message":"microphone unplugged"})");
    const auto lines = logs.with_message("microphone unplugged");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Error);
    EXPECT_EQ(lines[0].target, "sidecar");
    EXPECT_TRUE(lines[0].fields.empty());
}

// The peak, 300, is the largest of the channel-1 samples 1, -2 and 300, counted under me. The
// empty channel-0 chunk is still counted under them, although its queue is closed by then.
TEST(SidecarMessages, AudioFramesAreCountedThenForwardedUnchanged) {
    MessageRig rig;
    const std::string payload = sidecar_test::pcm({1, -2, 300});
    sidecar::handle_frame(sidecar::AudioChunk{1, sidecar_test::bytes(payload)}, rig.link,
                          rig.outputs, rig.throughput, rt::Clock::now());
    auto chunk = rig.chunks.receiver.try_recv();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->channel, 1);
    EXPECT_EQ(std::string(chunk->pcm.begin(), chunk->pcm.end()), payload);
    { auto closed = std::move(rig.chunks.receiver); }  // a closed queue drops the chunk quietly
    sidecar::handle_frame(sidecar::AudioChunk{0, {}}, rig.link, rig.outputs, rig.throughput,
                          rt::Clock::now());
    EXPECT_EQ(rig.throughput.me.frames, 1u);
    EXPECT_EQ(rig.throughput.me.peak, 300);
    EXPECT_EQ(rig.throughput.them.frames, 1u);
}

}  // namespace
