// The listener under faults that need no root: a full disk, a peer of another account and its
// own files that cannot be written, all through the Os seam, with real `kiv send` processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent/listener.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "support/fault_vfs.hpp"
#include "support/listen_support.hpp"
#include "support/program_run.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

const std::string kSentTo = R"({"target":"F","status":"sent","queued":false})"
                            "\n";

agent::ListenRequest request_for(std::string_view id, const Os& os) {
    return agent::ListenRequest{.id = *PerchId::parse(id),
                                .state = PerchState::Listener,
                                .port = 0,
                                .watch_pid = std::nullopt,
                                .limits = {},
                                .os = os};
}

ProgramRun send_to_f(const std::string& body) {
    return run_program(KIV_CLI_PATH, {"send", "F", body, "--from", "w"}, "");
}

// While the listener's spool writes fail, no sender is told "sent" for a message the listener
// took: each is reset and stores its own copy, so every message is there exactly once; once the
// disk works again the listener stores what comes.
TEST(ListenFaults, AFullDiskNeverYieldsSentForAMessageNotStored) {
    ScratchHome home;
    FailingDisk disk;
    ThreadListener listener(request_for("F", disk));
    ASSERT_TRUE(listener.ready()) << listener.error();
    const Path dir = home.kivery() / "F";

    std::vector<std::pair<std::string, ProgramRun>> runs(4);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].first = "full " + std::to_string(i);
        senders.emplace_back([&run = runs[i]] { run.second = send_to_f(run.first); });
    }
    for (std::thread& sender : senders) sender.join();
    Rows expected;
    for (const auto& [body, run] : runs) {
        EXPECT_EQ(run.out, kSentTo) << run.err;
        expected.emplace_back("w", body);
    }
    Rows stored = spool_messages(dir);
    std::ranges::sort(stored);
    EXPECT_EQ(stored, expected) << "each message once, from its sender's own route";

    disk.failure = SQLITE_OK;
    EXPECT_EQ(send_to_f("room again").out, kSentTo);
    EXPECT_EQ(spool_messages(dir).back(), (std::pair<std::string, std::string>{"w", "room again"}));
    const auto report = listener.stop();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->lost, runs.size()) << "the listener's writes never failed";
    EXPECT_EQ(report->stored, 1u);
}

// A sender the seam names as another account's: its frame is read, refused and not stored by
// the listener; the sender, reset, keeps the message in the spool itself.
TEST(ListenFaults, AFrameFromAnotherAccountIsNotStored) {
    struct Stranger : Os {
        PeerOwner peer_owner(const SocketAddress&, const SocketAddress&) const override {
            return PeerOwner::Other;
        }
    };
    ScratchHome home;
    const Stranger os;
    ThreadListener listener(request_for("F", os));
    ASSERT_TRUE(listener.ready()) << listener.error();
    EXPECT_EQ(send_to_f("from afar").out, kSentTo);
    const auto report = listener.stop();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->refused, 1u);
    EXPECT_EQ(report->stored, 0u);
    EXPECT_EQ(spool_messages(home.kivery() / "F"), (Rows{{"w", "from afar"}}));
}

// A sender writes nothing unless it has reached a listener of its own account: one the seam
// names as another's gets no byte, and a refused connect is unreachable.
TEST(ListenFaults, ASenderWritesNothingToAListenerItCannotTrust) {
    struct Foreign : Os {
        PeerOwner listener_owner(const SocketAddress&) const override { return PeerOwner::Other; }
    };
    struct Refused : Os {
        ConnectStart connect(const SocketAddress&) const override {
            return ConnectStart{ConnectState::Failed, Socket(),
                                std::make_error_code(std::errc::connection_refused)};
        }
    };
    const Foreign foreign;
    const Refused refused;
    struct Case {
        const char* name;
        const Os& os;
        Handover expected;
    };
    for (const Case& c : {Case{"listener of another account", foreign, Handover::Stranger},
                          Case{"refused", refused, Handover::Unreachable}}) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        ThreadListener listener(request_for("F", real_os()));
        ASSERT_TRUE(listener.ready()) << listener.error();
        const std::string frame = *encode_frame("w", "for our own eyes");
        const Outgoing outgoing{*parse_socket_address(listener.ready()->address), frame};
        EXPECT_EQ(hand_over(std::span(&outgoing, 1), c.os).front(), c.expected);
        const auto report = listener.stop();
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_EQ(report->stored + report->dropped, 0u) << "bytes went out";
        EXPECT_EQ(spool_messages(home.kivery() / "F"), Rows{});
    }
}

// A listener that cannot write info.json or its ready marker does not start, and leaves no
// registry row for senders to try.
TEST(ListenFaults, AnAnnouncementThatCannotBeWrittenStopsTheStart) {
    struct NoRoomFor : Os {
        std::string name;
        std::error_code refuse(const Path& path) const {
            return path.filename() == name ? std::make_error_code(std::errc::no_space_on_device)
                                           : std::error_code();
        }
        std::error_code replace_file(const Path& path, std::string_view content) const override {
            if (auto error = refuse(path)) return error;
            return Os::replace_file(path, content);
        }
        std::error_code create_private_file(const Path& path) const override {
            if (auto error = refuse(path)) return error;
            return Os::create_private_file(path);
        }
    };
    for (const auto& [file, message] : {std::pair{"info.json", "cannot write info.json: "},
                                        std::pair{"ready", "cannot create the ready marker: "}}) {
        SCOPED_TRACE(file);
        ScratchHome home;
        NoRoomFor os;
        os.name = file;
        ThreadListener listener(request_for("F", os));
        EXPECT_FALSE(listener.ready());
        EXPECT_TRUE(listener.error().starts_with(message)) << listener.error();
        EXPECT_EQ(registry_pid("F", home.kivery()), std::nullopt);
        EXPECT_FALSE(path_exists(home.kivery() / "F" / "ready"));
    }
}

}  // namespace
}  // namespace kiv::test
