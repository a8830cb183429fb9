#include <gtest/gtest.h>

#include <vector>

#include "common/protocol.hpp"

namespace kiv {
namespace {

TEST(Payload, CopiesSenderAndBodyAsTheyAre) {
    const struct {
        const char* sender;
        const char* body;
        std::string expected;
    } cases[] = {
        {"test-from", "hello", "__REPLY_TO__:test-from\nhello\n"},
        {"", "hello", "hello\n"},
        {"", "", "\n"},
        {"", "\xC3\xA9", "\xC3\xA9\n"},
        {" ", "x", "__REPLY_TO__: \nx\n"},
        {"", "__REPLY_TO__:x\ny", "__REPLY_TO__:x\ny\n"},
        {"a", "line 1\nline 2\n", "__REPLY_TO__:a\nline 1\nline 2\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_payload(c.sender, c.body), c.expected) << c.sender << "|" << c.body;
    }
    EXPECT_EQ(build_payload("test-from", "hello").size(), 29u);
}

// Plays back scripted write results and records what each attempt was offered.
struct ScriptedWriter {
    explicit ScriptedWriter(std::vector<WriteAttempt> attempts) : script(std::move(attempts)) {}
    std::vector<WriteAttempt> script;
    std::vector<std::string> offered;
    std::size_t next = 0;

    WriteAttempt operator()(std::string_view rest) {
        offered.emplace_back(rest);
        return script.at(next++);
    }
};

WriteAttempt wrote(std::size_t n) {
    return WriteAttempt::accepted(n);
}

TEST(WriteWhole, PartialAndInterruptedWritesContinueWithTheRest) {
    ScriptedWriter writer({wrote(2), WriteAttempt::retry(), wrote(1), wrote(3)});
    EXPECT_TRUE(write_whole("abcdef", writer));
    EXPECT_EQ(writer.offered, (std::vector<std::string>{"abcdef", "cdef", "cdef", "def"}));
}

TEST(WriteWhole, ZeroByteWriteAndOsErrorsStopTheWrite) {
    ScriptedWriter zero({wrote(1), wrote(0), wrote(5)});
    auto stalled = write_whole("abc", zero);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), FrameError::WriteZero);
    EXPECT_EQ(stalled.error().message(), "failed to write whole buffer");
    EXPECT_EQ(zero.offered.size(), 2u);

    ScriptedWriter broken({WriteAttempt::failed(std::make_error_code(std::errc::broken_pipe)), wrote(3)});
    auto refused = write_whole("abc", broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::broken_pipe);
    EXPECT_EQ(broken.offered.size(), 1u);
}

TEST(ConnectAgent, TextThatIsNoAddressIsAnAddressError) {
    for (const char* text : {"localhost:80", "127.0.0.1", " 127.0.0.1:80", "127.0.0.1:65536"}) {
        auto result = connect_agent(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().kind, ConnectErrorKind::Address) << text;
    }
}

}  // namespace
}  // namespace kiv
