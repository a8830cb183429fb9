// Two homes joined through a real nats-server on loopback, each with its own bridge: what
// travels, what waits, what survives killed processes, presence, ring, and authentication.
// Also the wire format the bridges share.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "bridge/nats_owner.hpp"
#include "bridge/wire.hpp"
#include "common/spool.hpp"
#include "common/subprocess.hpp"
#include "support/bridge_support.hpp"
#include "support/listen_support.hpp"
#include "support/program_run.hpp"
#include "support/spool_support.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// --- the wire ---

TEST(BridgeWire, SubjectsCarryAnyPerchIdAndRefuseWhatNoBridgeMakes) {
    for (const std::string_view id : {"bob", "a.b *>c", "ümlaut@x", "tab\there"}) {
        const auto parts = bridge::parse_subject(bridge::message_subject("beta", id, "alpha"));
        ASSERT_TRUE(parts) << id;
        EXPECT_EQ(parts->to_host, "beta");
        EXPECT_EQ(parts->to_id, id);
        EXPECT_EQ(parts->from_host, "alpha");
    }
    for (const std::string_view subject :
         {"kiv.msg.beta.626f62", "kiv.msg.beta.626f62.alpha.x", "kiv.msg.be ta.626f62.a",
          "kiv.msg.beta.626f6.alpha", "kiv.msg.beta.2e2e.alpha", "other.beta.626f62.alpha",
          "kiv.msg.beta..alpha"}) {
        EXPECT_FALSE(bridge::parse_subject(subject)) << subject;
    }
}

TEST(BridgeWire, EnvelopeRoundTripsAndItsLifetimeRunsFromItsCreation) {
    const bridge::Envelope sent{
        .from = "ann", .body = "hi\n\"there\"", .created_at = 1000, .ttl_seconds = 60};
    const auto received = bridge::decode_envelope(bridge::encode_envelope(sent));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->from, "ann");
    EXPECT_EQ(received->body, sent.body);
    EXPECT_EQ(bridge::remaining_ttl(*received, 1010), 50);
    EXPECT_FALSE(bridge::remaining_ttl(*received, 1060));
    EXPECT_EQ(bridge::remaining_ttl(
                  bridge::Envelope{.from = "", .body = "x", .created_at = 0, .ttl_seconds = 0}, 5),
              0);
    for (const std::string_view bad : {"", "[]", R"({"from":"a","body":"b","created_at":1})",
                                       R"({"from":"a","body":"b","created_at":1,"ttl_seconds":-1})"}) {
        EXPECT_FALSE(bridge::decode_envelope(bad)) << bad;
    }
}

std::map<std::string, int> bodies_in(const Path& perch) {
    std::map<std::string, int> seen;
    for (const auto& [from, body] : spool_messages(perch)) ++seen[from + "|" + body];
    return seen;
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::optional<Path> program = find_on_path("nats-server");
        if (!program) GTEST_SKIP() << "nats-server is not installed";
        program_ = *program;
        alpha_.root = scratch_.root() / "alpha";
        beta_.root = scratch_.root() / "beta";
        // bob is perched on beta (offline: no listener), so messages land in his spool.
        (void)kiv::create_directories(beta_.perch("bob"));
        write_text(beta_.perch("bob") / "info.json", info_json("listener", std::nullopt));
        write_text(beta_.perch("bob") / "ready", "");
    }

    std::unique_ptr<NatsServer> server(std::optional<std::string> authorization = std::nullopt) {
        return std::make_unique<NatsServer>(program_, scratch_.root() / "nats", std::move(authorization));
    }

    // A server and both bridges running.
    void start_pair() {
        nats_ = server();
        alpha_bridge_ = std::make_unique<Bridge>(alpha_, "alpha", nats_->url());
        beta_bridge_ = std::make_unique<Bridge>(beta_, "beta", nats_->url());
        alpha_bridge_->start();
        beta_bridge_->start();
    }

    void send_through_kills(int rounds);

    ScratchHome scratch_;
    Path program_;
    Home alpha_;
    Home beta_;
    std::unique_ptr<NatsServer> nats_;
    std::unique_ptr<Bridge> alpha_bridge_;
    std::unique_ptr<Bridge> beta_bridge_;
};

TEST_F(BridgeTest, MessageArrivesOnceWithItsSenderAndLifetimeAndWaitsWhileBetaIsDown) {
    start_pair();
    Bridge& beta = *beta_bridge_;
    // One bridge per home.
    Bridge second(alpha_, "alpha", nats_->url());
    const ProgramRun refused = second.try_start();
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("a bridge already runs for this home"), std::string::npos) << refused.err;

    const ProgramRun sent = alpha_.kiv({"send", "bob@beta", "hello bob", "--from", "ann", "--ttl", "3600"});
    EXPECT_EQ(sent.out, "{\"target\":\"bob@beta\",\"status\":\"queued\",\"queued\":true}\n") << sent.err;
    ASSERT_TRUE(wait_until([&] { return !spool_messages(beta_.perch("bob")).empty(); }));
    auto rows = test::pending_rows_dir(beta_.perch("bob"), 10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().message.from, "ann@alpha");
    EXPECT_EQ(rows->front().message.body, "hello bob");
    EXPECT_GT(rows->front().message.ttl_seconds, 3500);
    EXPECT_LE(rows->front().message.ttl_seconds, 3600);

    EXPECT_TRUE(beta.end());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(
            alpha_.kiv({"send", "bob@beta", "while down " + std::to_string(i), "--from", "ann"}).exit_code,
            0);
    }
    // Its lifetime ends on the way: never delivered.
    EXPECT_EQ(alpha_.kiv({"send", "bob@beta", "short-lived", "--from", "ann", "--ttl", "1"}).exit_code, 0);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(spool_messages(beta_.perch("bob")).size(), 1u);
    beta.start();
    ASSERT_TRUE(wait_until([&] { return spool_messages(beta_.perch("bob")).size() >= 6; }));
    std::this_thread::sleep_for(500ms);
    const auto seen = bodies_in(beta_.perch("bob"));
    EXPECT_EQ(seen.size(), 6u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(seen.at("ann@alpha|while down " + std::to_string(i)), 1);
    EXPECT_FALSE(seen.contains("ann@alpha|short-lived"));
}

// Senders to one agent are spread over outbox lanes: each sender's messages still arrive once
// and in the order it sent them.
TEST_F(BridgeTest, SeveralSendersEachArriveOnceAndInTheirOwnOrder) {
    start_pair();
    const std::vector<std::string> senders{"ann0", "ann1", "ann2", "ann3"};
    constexpr int kEach = 6;
    for (int i = 0; i < kEach; ++i) {
        for (const std::string& sender : senders) {
            const ProgramRun sent =
                alpha_.kiv({"send", "bob@beta", sender + " " + std::to_string(i), "--from", sender});
            ASSERT_EQ(sent.exit_code, 0) << sent.err;
        }
    }
    const std::size_t total = senders.size() * kEach;
    ASSERT_TRUE(wait_until([&] { return spool_messages(beta_.perch("bob")).size() >= total; }));
    std::this_thread::sleep_for(300ms);
    const auto rows = spool_messages(beta_.perch("bob"));
    ASSERT_EQ(rows.size(), total);
    std::map<std::string, int> next;
    for (const auto& [from, body] : rows) {
        const std::string sender = from.substr(0, from.find('@'));
        EXPECT_EQ(from, sender + "@alpha");
        EXPECT_EQ(body, sender + " " + std::to_string(next[sender]++));
    }
    for (const std::string& sender : senders) EXPECT_EQ(next[sender], kEach) << sender;
}

// How many messages the stream holds, as the server counts them.
std::optional<std::uint64_t> stream_messages(const std::string& url) {
    natsConnection* raw = nullptr;
    if (natsConnection_ConnectTo(&raw, url.c_str()) != NATS_OK) return std::nullopt;
    const bridge::Connection connection(raw);
    jsCtx* raw_js = nullptr;
    if (natsConnection_JetStream(&raw_js, connection.get(), nullptr) != NATS_OK) return std::nullopt;
    const bridge::JetStream js(raw_js);
    jsStreamInfo* raw_info = nullptr;
    if (js_GetStreamInfo(&raw_info, js.get(), std::string(bridge::kStreamName).c_str(), nullptr, nullptr) !=
        NATS_OK)
        return std::nullopt;
    const bridge::StreamInfo info(raw_info);
    return info->State.Msgs;
}

TEST_F(BridgeTest, ExpiredOutboxMessagesAreDroppedNotPublished) {
    nats_ = server();
    for (const char* ttl : {"1", "1", "3600"}) {
        EXPECT_EQ(alpha_.kiv({"send", "bob@beta", std::string("ttl ") + ttl, "--from", "ann", "--ttl", ttl})
                      .exit_code,
                  0);
    }
    const Path outbox = alpha_.qvt() / "bridge" / "outbox" / "bob@beta";
    // Expired at whole seconds: created at second t with a lifetime of 1, gone from t + 2.
    std::this_thread::sleep_for(2100ms);
    auto rows = [&] { return test::stats_dir(outbox).value().message_count; };
    EXPECT_EQ(rows(), 3);

    // beta stays down: the stream keeps what alpha published.
    Bridge alpha(alpha_, "alpha", nats_->url());
    alpha.start();
    ASSERT_TRUE(wait_until([&] { return rows() == 0; }));
    ASSERT_TRUE(wait_until([&] { return stream_messages(nats_->url()) == 1u; }));
    ASSERT_TRUE(alpha.end());

    // Without a bridge, `kiv prune` takes them, whatever the age asked for; the rest stays.
    for (const char* ttl : {"1", "3600"}) {
        EXPECT_EQ(alpha_.kiv({"send", "bob@beta", std::string("later ") + ttl, "--from", "ann", "--ttl", ttl})
                      .exit_code,
                  0);
    }
    std::this_thread::sleep_for(2100ms);
    const ProgramRun pruned = alpha_.kiv({"prune", "--older-than", "30"});
    EXPECT_EQ(pruned.out, "{\"removed\":1,\"spools\":1}\n") << pruned.err;
    EXPECT_EQ(rows(), 1);

    beta_bridge_ = std::make_unique<Bridge>(beta_, "beta", nats_->url());
    beta_bridge_->start();
    ASSERT_TRUE(wait_until([&] { return !spool_messages(beta_.perch("bob")).empty(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(bodies_in(beta_.perch("bob")), (std::map<std::string, int>{{"ann@alpha|ttl 3600", 1}}));
}

// Sends in rounds, each ended by killing a bridge or the server at a random point; every
// message reported queued must be stored on beta exactly once.
void BridgeTest::send_through_kills(int rounds) {
    start_pair();
    Bridge& alpha = *alpha_bridge_;
    Bridge& beta = *beta_bridge_;
    std::mt19937 random(20261216);
    std::vector<std::string> queued;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 5; ++i) {
            const std::string body = "m" + std::to_string(round) + "-" + std::to_string(i);
            const ProgramRun sent = alpha_.kiv({"send", "bob@beta", body, "--from", "ann"});
            if (sent.out.find("\"queued\"") != std::string::npos) queued.push_back(body);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
        switch (random() % 3) {
            case 0:
                ASSERT_TRUE(alpha.end(SIGKILL));
                alpha.start();
                break;
            case 1:
                ASSERT_TRUE(beta.end(SIGKILL));
                beta.start();
                break;
            default:
                // Bridges keep running and reconnect.
                nats_->kill();
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
                nats_->start();
                break;
        }
    }
    ASSERT_EQ(queued.size(), static_cast<std::size_t>(rounds) * 5);
    ASSERT_TRUE(wait_until([&] { return spool_messages(beta_.perch("bob")).size() >= queued.size(); }, 60s));
    // Late duplicates would come within a redelivery; none may.
    std::this_thread::sleep_for(1s);
    const auto seen = bodies_in(beta_.perch("bob"));
    EXPECT_EQ(seen.size(), queued.size());
    for (const std::string& body : queued)
        EXPECT_EQ(seen.count("ann@alpha|" + body) ? seen.at("ann@alpha|" + body) : 0, 1) << body;
}

TEST_F(BridgeTest, EveryQueuedMessageArrivesExactlyOnceThroughKilledBridgesAndServer) {
    send_through_kills(20);
}

// With kiv's own listener registered for bob, a redelivery after beta's bridge died must still
// be known as one: the bridge stores for that listener, key and message in one commit.
TEST_F(BridgeTest, ExactlyOnceThroughKilledBridgesWhileTheAgentListens) {
    const ProgramRun listening = beta_.kiv({"listen", "--id", "bob", "--detach"});
    ASSERT_EQ(listening.exit_code, 0) << listening.err;
    struct Stop {
        const Home& home;
        ~Stop() { (void)home.kiv({"stop", "bob"}); }
    } stop{beta_};
    send_through_kills(10);
}

TEST_F(BridgeTest, PresenceListsOtherHostsAgentsUntilTheirBridgeEnds) {
    start_pair();
    Bridge& beta = *beta_bridge_;
    auto online_in_alpha = [&] {
        const auto listed = nlohmann::json::parse(alpha_.kiv({"list", "--hosts"}).out);
        for (const auto& agent : listed.at("online")) {
            if (agent.at("id") == "bob@beta") return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_until(online_in_alpha, 5s));
    EXPECT_EQ(alpha_.kiv({"list"}).out, "{\"online\":[],\"offline\":[]}\n");
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(beta.end());
    EXPECT_TRUE(wait_until([&] { return !online_in_alpha(); }, 5s));
    EXPECT_LE(std::chrono::steady_clock::now() - ended, 2s + 1s);  // the time-to-live and a refresh
}

TEST_F(BridgeTest, RingAcrossHostsGetsTheReplyThatComesBackTheSameWay) {
    start_pair();
    auto ring = std::async(std::launch::async, [&] {
        return alpha_.kiv({"ring", "bob@beta", "ping?", "--from", "ann", "--timeout", "20"});
    });
    // bob answers whoever rang him, by the sender it shows.
    ASSERT_TRUE(wait_until([&] { return !spool_messages(beta_.perch("bob")).empty(); }));
    const auto rows = spool_messages(beta_.perch("bob"));
    EXPECT_EQ(rows.front().first, "ann@alpha");
    EXPECT_EQ(beta_.kiv({"send", rows.front().first, "pong", "--from", "bob"}).exit_code, 0);
    const ProgramRun rang = ring.get();
    EXPECT_EQ(rang.exit_code, 0) << rang.err;
    EXPECT_EQ(rang.out, "{\"target\":\"bob@beta\",\"status\":\"sent_and_replied\",\"reply\":\"pong\"}\n");
}

TEST_F(BridgeTest, ServerRequiringAPasswordRefusesABridgeWithoutTheRightOne) {
    auto nats = server("user: kiv, password: \"s3cret-pw\"");
    write_text(scratch_.root() / "right", "s3cret-pw\n");
    write_text(scratch_.root() / "wrong", "guess\n");
    for (const auto& extra : std::vector<std::vector<std::string>>{
             {}, {"--user", "kiv", "--password-file", (scratch_.root() / "wrong").string()}}) {
        Bridge refused(alpha_, "alpha", nats->url(), extra);
        const ProgramRun run = refused.try_start();
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_NE(run.err.find("cannot connect"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Authorization"), std::string::npos) << run.err;
    }
    Bridge admitted(alpha_, "alpha", nats->url(),
                    {"--user", "kiv", "--password-file", (scratch_.root() / "right").string()});
    admitted.start();
}

}  // namespace
}  // namespace kiv::test
