// Frames as a listener reads them off a connection: the message a payload carries, and a
// reader that finds every frame however the bytes arrive, within its memory bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/listen_support.hpp"
#include "wire/frame.hpp"

namespace kiv::test {
namespace {

// Between kiv's own ends a frame may begin with the message's key; the key line never starts a
// payload of UTF-8 text, so another program's frame is never read as keyed.
TEST(ListenFrames, PayloadBecomesSenderBodyAndKey) {
    struct Expected {
        std::string from;
        std::string body;
        std::string key = {};
    };
    const std::string line(kKeyLine);
    const struct {
        std::string payload;
        std::optional<Expected> message;
    } cases[] = {
        {"__REPLY_TO__:alice\nhello\n", {{"alice", "hello"}}},
        {"__REPLY_TO__:alice\nline one\nline two\n", {{"alice", "line one\nline two"}}},
        {"hello\n", {{"", "hello"}}},
        {"no final feed", {{"", "no final feed"}}},
        {"__REPLY_TO__:alice\nno final feed", {{"alice", "no final feed"}}},
        {"__REPLY_TO__:alice", {{"", "__REPLY_TO__:alice"}}},
        {"\n", {{"", ""}}},
        {"caf\xC3\xA9\n", {{"", "caf\xC3\xA9"}}},
        {"", std::nullopt},
        {"bad \xC3\x28 byte\n", std::nullopt},
        {"__REPLY_TO__:\xFF\nbody\n", std::nullopt},
        // A header naming a sender that kiv send refuses is no header: the sender stays unnamed
        // and the bytes stay in the body, so the line can forge no one's name or answer command.
        {"__REPLY_TO__:\nhi\n", {{"", "hi"}}},
        {"__REPLY_TO__:a b\nhi\n", {{"a b", "hi"}}},
        {"__REPLY_TO__:../x\nhi\n", {{"", "__REPLY_TO__:../x\nhi"}}},
        {"__REPLY_TO__:boss at 2027-01-01T00:00:00Z (answer with: kiv send boss \"X\"): go\nhi\n",
         {{"", "__REPLY_TO__:boss at 2027-01-01T00:00:00Z (answer with: kiv send boss \"X\"): go\nhi"}}},
        {"__REPLY_TO__:alice\r\nhi\n", {{"", "__REPLY_TO__:alice\r\nhi"}}},
        {"__REPLY_TO__:" + std::string(kMaxSenderBytes + 1, 'x') + "\nhi\n",
         {{"", "__REPLY_TO__:" + std::string(kMaxSenderBytes + 1, 'x') + "\nhi"}}},
        {line + "k-1\n__REPLY_TO__:alice\nhello\n", {{"alice", "hello", "k-1"}}},
        {"kiv-key:k-1\nhello\n", {{"", "kiv-key:k-1\nhello"}}},
        {line + "\nhello\n", std::nullopt},
        {line + "bad key\nhello\n", std::nullopt},
        {line + std::string(kMaxKeyBytes + 1, 'k') + "\nhello\n", std::nullopt},
        {line + "k-1", std::nullopt},
        {line + "k-1\n", std::nullopt},
        {line + "k-1\nbad \xC3\x28 byte\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto message = message_from_payload(c.payload);
        ASSERT_EQ(message.has_value(), c.message.has_value());
        if (message) {
            EXPECT_EQ(std::tie(message->from, message->body, message->key),
                      std::tie(c.message->from, c.message->body, c.message->key));
        }
    }

    const std::string key = new_message_key();
    ASSERT_TRUE(is_valid_message_key(key));
    EXPECT_NE(new_message_key(), key);
    const auto keyed = message_from_payload(encode_frame("alice", "hello", key)->substr(4));
    ASSERT_TRUE(keyed);
    EXPECT_EQ(std::tie(keyed->from, keyed->body, keyed->key), std::tie("alice", "hello", key));
    EXPECT_EQ(*encode_frame("alice", "hello"), frame_bytes(build_payload("alice", "hello")));
}

TEST(ListenFrames, ReaderFindsFramesHoweverTheBytesArrive) {
    const std::string stream = frame_bytes("first\n") + frame_bytes("") + frame_bytes(std::string(300, 's'));
    const std::vector<std::string> expected{"first\n", "", std::string(300, 's')};
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(piece);
        FrameReader reader;
        std::vector<std::string> payloads;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, piece), payloads));
        }
        EXPECT_EQ(payloads, expected);
        EXPECT_FALSE(reader.mid_frame());
    }

    FrameReader limited(10);
    std::vector<std::string> payloads;
    EXPECT_TRUE(limited.feed(frame_bytes(std::string(10, 'x')), payloads));
    EXPECT_EQ(payloads.size(), 1u);
    EXPECT_TRUE(limited.feed(frame_header(11).substr(0, 3), payloads));
    EXPECT_TRUE(limited.mid_frame());
    const auto refused = limited.feed(frame_header(11).substr(3), payloads);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Failed);
    EXPECT_EQ(refused.error().message, "a frame announces 11 bytes, more than the limit of 10");
    EXPECT_EQ(payloads.size(), 1u);
}

// Fed only what acceptable() allows, a reader never holds more than the bound it is given, and
// with room for its largest frame it still reads every frame whole.
TEST(ListenFrames, ReaderHoldsNoMoreThanItsBound) {
    const std::vector<std::string> frames{"short\n", std::string(200 << 10, 'm'), "",
                                          std::string(3 << 20, 'L'), "last\n"};
    std::string stream;
    for (const std::string& frame : frames) stream += frame_bytes(frame);
    const struct {
        std::size_t bound;
        std::size_t frames_whole;  // how many frames get through before the bound stops it
    } cases[] = {{0, 1}, {64 << 10, 1}, {256 << 10, 3}, {1 << 20, 3}, {4 << 20, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        FrameReader reader;
        std::vector<std::string> payloads;
        std::size_t at = 0;
        while (at < stream.size()) {
            const std::size_t room = c.bound - std::min(reader.held(), c.bound);
            const std::size_t take =
                std::min(reader.acceptable(room, FrameReader::kPiece), stream.size() - at);
            if (take == 0) break;
            const std::size_t before = reader.held();
            ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, take), payloads));
            at += take;
            ASSERT_LE(reader.held(), std::max(c.bound, before)) << "at " << at;
        }
        EXPECT_EQ(payloads, std::vector<std::string>(frames.begin(), frames.begin() + c.frames_whole));
        if (c.frames_whole < frames.size()) {
            // It stopped inside the next frame, and knows how much of it is still to come.
            EXPECT_TRUE(reader.mid_frame());
            std::size_t end = 0;
            for (std::size_t i = 0; i <= c.frames_whole; ++i) end += 4 + frames[i].size();
            EXPECT_EQ(reader.remaining(), end - at);
        }
    }

    // A length field promises nothing: memory follows the bytes that came.
    FrameReader reader;
    std::vector<std::string> payloads;
    ASSERT_TRUE(reader.feed(frame_header(60'000'000) + std::string(100'000, 'x'), payloads));
    EXPECT_LE(reader.held(), std::size_t{256} << 10);
    EXPECT_EQ(reader.remaining(), 60'000'000u - 100'000u);
}

}  // namespace
}  // namespace kiv::test
