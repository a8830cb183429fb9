// Two homes joined through a real nats-server on loopback, each with its own bridge: what
// travels, what waits, what survives killed processes, presence, ring, and authentication.
// Also the wire format the bridges share.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "bridge/nats_owner.hpp"
#include "bridge/wire.hpp"
#include "os/subprocess.hpp"
#include "store/spool.hpp"
#include "support/bridge_support.hpp"
#include "support/listen_support.hpp"
#include "support/program_run.hpp"
#include "support/spool_support.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// The share of a core a bridge may spend where nothing is to be done: a twentieth, and under
// the sanitizers, whose checks multiply the cost of every instruction, a sixth; a loop that
// never rests spends the whole core either way.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kIdleCostDivisor = 6;
#else
constexpr long kIdleCostDivisor = 20;
#endif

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
    const bridge::Envelope sent{.from = "ann",
                                .body = "hi\n\"there\"",
                                .created_at = 1000,
                                .ttl_seconds = 60,
                                .host = "alpha",
                                .lane = std::string(32, 'a'),
                                .seq = 7};
    const auto received = bridge::decode_envelope(bridge::encode_envelope(sent));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->from, "ann");
    EXPECT_EQ(received->body, sent.body);
    EXPECT_EQ(received->host, "alpha");
    EXPECT_EQ(received->lane, sent.lane);
    EXPECT_EQ(received->seq, 7);
    EXPECT_EQ(bridge::remaining_ttl(*received, 1010), 50);
    EXPECT_FALSE(bridge::remaining_ttl(*received, 1060));
    // A sender's clock ahead of this one's never lengthens the lifetime.
    EXPECT_EQ(bridge::remaining_ttl(*received, 900), 60);
    EXPECT_EQ(bridge::remaining_ttl(
                  bridge::Envelope{.from = "", .body = "x", .created_at = 0, .ttl_seconds = 0}, 5),
              0);
    // What an older bridge sends still reads, without lane or host.
    const auto old = bridge::decode_envelope(R"({"from":"a","body":"b","created_at":1,"ttl_seconds":0})");
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->lane.empty());
    EXPECT_EQ(old->seq, 0);
}

TEST(BridgeWire, EnvelopesNoBridgeMakesAreRefused) {
    const std::string lane(32, 'b');
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    for (const std::string& bad : std::vector<std::string>{
             "", "[]", R"({"from":"a","body":"b","created_at":1})",
             R"({"from":"a","body":"b","created_at":1,"ttl_seconds":-1})",
             // Lifetimes whose sum would overflow.
             R"({"from":"a","body":"b","created_at":9223372036854775807,"ttl_seconds":1})",
             R"({"from":"a","body":"b","created_at":1,"ttl_seconds":9223372036854775807})",
             // A from that reads as another host's agent, or carries an escape sequence.
             R"({"from":"ann@alpha","body":"b","created_at":1,"ttl_seconds":0})",
             R"({"from":"ann\u001b[31m","body":"b","created_at":1,"ttl_seconds":0})",
             R"({"from":"a/b","body":"b","created_at":1,"ttl_seconds":0})",
             R"({"from":"a","body":"b","created_at":1,"ttl_seconds":0,"host":"no such.host"})",
             R"({"from":"a","body":"b","created_at":1,"ttl_seconds":0,"lane":")" + lane + R"(","seq":0})",
             R"({"from":"a","body":"b","created_at":1,"ttl_seconds":0,"lane":"xyz","seq":1})",
             R"({"from":"a","body":"b","created_at":1,"ttl_seconds":0,"seq":3})",
             R"({"from":"a","body":)" + deep + R"(,"created_at":1,"ttl_seconds":0})"}) {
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
        const auto made = kiv::create_directories(beta_.perch("bob"));
        ASSERT_TRUE(made) << made.error().message;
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

    // Three servers in one cluster and both bridges given all of them, with replicas 3.
    void start_cluster_pair() {
        cluster_ = NatsServer::cluster(program_, scratch_.root() / "cluster");
        std::string urls;
        for (const auto& server : cluster_) urls += (urls.empty() ? "" : ",") + server->url();
        const std::vector<std::string> extra{"--replicas", "3"};
        alpha_bridge_ = std::make_unique<Bridge>(alpha_, "alpha", urls, extra);
        beta_bridge_ = std::make_unique<Bridge>(beta_, "beta", urls, extra);
        // The cluster first elects its leaders: until then JetStream refuses.
        for (Bridge* bridge : {alpha_bridge_.get(), beta_bridge_.get()}) {
            std::string why;
            ASSERT_TRUE(wait_until(
                [&] {
                    const ProgramRun run = bridge->try_start();
                    why = run.err;
                    return run.exit_code == 0;
                },
                30s))
                << why;
        }
    }

    void send_through_kills(int bridge_kills, int server_kills, bool lock_spool);

    ScratchHome scratch_;
    Path program_;
    Home alpha_;
    Home beta_;
    std::unique_ptr<NatsServer> nats_;
    std::vector<std::unique_ptr<NatsServer>> cluster_;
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

// Four senders stream to bob while bridges and the server are killed at random points and
// bob's spool is held locked past the store's wait once: every message reported queued must be
// stored on beta exactly once, and each sender's in the order it sent them.
void BridgeTest::send_through_kills(int bridge_kills, int server_kills, bool lock_spool) {
    std::vector<NatsServer*> servers;
    if (cluster_.empty()) servers.push_back(nats_.get());
    for (const auto& server : cluster_) servers.push_back(server.get());
    Bridge& alpha = *alpha_bridge_;
    Bridge& beta = *beta_bridge_;
    std::mt19937 random(20261216);
    const std::vector<std::string> senders{"ann0", "ann1", "ann2", "ann3"};
    std::atomic<bool> streaming{true};
    std::vector<std::vector<int>> queued(senders.size());
    std::atomic<std::size_t> queued_count{0};
    {
        std::vector<std::jthread> streams;
        for (std::size_t s = 0; s < senders.size(); ++s) {
            // The stop token ends a stream too when an assertion leaves this block early: the
            // joins below would otherwise wait for it forever.
            streams.emplace_back([&, s](const std::stop_token& token) {
                for (int i = 0; streaming && !token.stop_requested(); ++i) {
                    const ProgramRun sent = alpha_.kiv(
                        {"send", "bob@beta", senders[s] + " " + std::to_string(i), "--from", senders[s]});
                    if (sent.out.find("\"queued\"") != std::string::npos) {
                        queued[s].push_back(i);
                        ++queued_count;
                    }
                }
            });
        }
        std::vector<int> events(static_cast<std::size_t>(bridge_kills), 0);
        events.insert(events.end(), static_cast<std::size_t>(server_kills), 1);
        if (lock_spool) events.push_back(2);
        std::ranges::shuffle(events, random);
        for (const int event : events) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 300));
            if (event == 0) {
                Bridge& bridge = random() % 2 == 0 ? alpha : beta;
                ASSERT_TRUE(bridge.end(SIGKILL));
                bridge.start();
            } else if (event == 1) {
                // Bridges keep running and reconnect (to another server of a cluster).
                NatsServer& server = *servers[random() % servers.size()];
                server.kill();
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
                server.start();
            } else {
                // Longer than the store waits for a lock: its stores fail and are retried.
                SpoolLock locked(beta_.perch("bob"));
                std::this_thread::sleep_for(6s);
            }
        }
        // A slow machine (two cores, the sanitizers) sends fewer in the same time: enough to tell.
        EXPECT_TRUE(wait_until([&] { return queued_count.load() > 40; }, 120s));
        streaming = false;
    }
    std::size_t total = 0;
    for (const auto& sender : queued) total += sender.size();
    ASSERT_GT(total, 40u);
    // A message a killed bridge held comes back once the server's acknowledgement wait is over.
    ASSERT_TRUE(wait_until([&] { return spool_messages(beta_.perch("bob")).size() >= total; }, 90s))
        << spool_messages(beta_.perch("bob")).size() << " of " << total;
    // Late duplicates would come within a redelivery; none may.
    std::this_thread::sleep_for(1s);
    std::map<std::string, std::vector<int>> arrived;
    for (const auto& [from, body] : spool_messages(beta_.perch("bob"))) {
        const std::string sender = body.substr(0, body.find(' '));
        EXPECT_EQ(from, sender + "@alpha");
        arrived[sender].push_back(std::stoi(body.substr(body.find(' ') + 1)));
    }
    for (std::size_t s = 0; s < senders.size(); ++s) EXPECT_EQ(arrived[senders[s]], queued[s]) << senders[s];
}

TEST_F(BridgeTest, EveryQueuedMessageArrivesOnceAndInOrderThroughKilledBridgesServerAndALockedSpool) {
    start_pair();
    send_through_kills(10, 3, true);
}

TEST_F(BridgeTest, AThreeServerClusterLosesNothingWhenAServerIsKilledAndRestarted) {
    start_cluster_pair();
    if (HasFatalFailure()) return;
    send_through_kills(0, 1, false);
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
    start_pair();
    send_through_kills(4, 1, false);
}

// bob's perch on a small file system of its own, filled to the last byte while messages come:
// stores fail, are retried later and arrive in order once there is room; a message that cannot
// be stored within its tries is set aside for the doctor to report, never dropped. Needs the
// right to mount (root in a container); skipped without it.
TEST_F(BridgeTest, AFullDiskIsRetriedAndWhatStaysFullIsSetAsideNotDropped) {
    const Path bob = beta_.perch("bob");
    std::filesystem::remove_all(bob);
    const auto made = kiv::create_directories(bob);
    ASSERT_TRUE(made) << made.error().message;
    const std::optional<Mount> disk = Mount::tmpfs(bob, 256 * 1024);
    if (!disk) GTEST_SKIP() << "cannot mount a file system here";
    write_text(bob / "info.json", info_json("listener", std::nullopt));
    write_text(bob / "ready", "");
    start_pair();
    ASSERT_EQ(alpha_.kiv({"send", "bob@beta", "before", "--from", "ann"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return spool_messages(bob).size() == 1; }));

    {
        const Filler full(bob / "filler");
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(
                alpha_.kiv({"send", "bob@beta", "full " + std::to_string(i), "--from", "ann"}).exit_code, 0);
        }
        // Long enough for several failed stores (a reader here would fail as well), each
        // after a delay: no loop.
        const std::chrono::milliseconds before = cpu_time(beta_bridge_->pid());
        std::this_thread::sleep_for(3s);
        EXPECT_LT((cpu_time(beta_bridge_->pid()) - before).count() * kIdleCostDivisor, 3000);
    }
    // The last tries before the room came were up to 8 s apart.
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return spool_messages(bob).size() == 11; }, 40s))
        << spool_messages(bob).size() << " of 11";
    EXPECT_LT(std::chrono::steady_clock::now() - freed, 12s);
    std::vector<std::string> bodies;
    for (const auto& [from, body] : spool_messages(bob)) bodies.push_back(body);
    EXPECT_EQ(bodies.front(), "before");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(bodies.at(static_cast<std::size_t>(i) + 1), "full " + std::to_string(i));

    // Full for longer than the tries last: set aside, reported, kept whole.
    {
        const Filler full(bob / "filler");
        ASSERT_EQ(alpha_.kiv({"send", "bob@beta", "doomed", "--from", "ann"}).exit_code, 0);
        const Path dead = beta_.qvt() / "bridge" / "dead-letter";
        const auto filled = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_until(
            [&] { return std::filesystem::exists(dead / "spool.db") && !spool_messages(dead).empty(); },
            60s));
        // Eight deliveries, 24 s of delays between them.
        EXPECT_LT(std::chrono::steady_clock::now() - filled, 35s);
        const auto kept = spool_messages(dead);
        ASSERT_EQ(kept.size(), 1u);
        const auto record = nlohmann::json::parse(kept.front().second);
        EXPECT_EQ(record.at("to"), "bob");
        EXPECT_EQ(record.at("from"), "ann@alpha");
        EXPECT_EQ(record.at("body"), "doomed");
        const std::string doctor = beta_.kiv({"doctor"}).out;
        EXPECT_NE(doctor.find("bridge dead letters"), std::string::npos) << doctor;
    }
    EXPECT_EQ(spool_messages(bob).size(), 11u);
}

std::string envelope_json(const std::string& from, const std::string& body) {
    return bridge::encode_envelope(
        bridge::Envelope{.from = from, .body = body, .created_at = now_unix_seconds(), .ttl_seconds = 0});
}

// A message that can never be stored is acknowledged as refused at once: a kivery file named as
// a perch (by an ordinary send), a stream of messages for perches beta does not have and ones
// signed falsely cost beta's bridge almost nothing and leave nothing in the stream, and real
// messages still pass.
TEST_F(BridgeTest, MessagesForNoPerchAreRefusedAtOnceAndCostLittle) {
    start_pair();
    write_text(beta_.qvt() / "kivery" / ".registry", "not a perch");
    const std::chrono::milliseconds before = cpu_time(beta_bridge_->pid());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(alpha_.kiv({"send", ".registry@beta", "x", "--from", "ann"}).exit_code, 0);
    {
        NatsClient other(nats_->url());
        for (int i = 0; i < 300; ++i) {
            const std::string id = "nobody" + std::to_string(i % 30);
            ASSERT_TRUE(other.publish(bridge::message_subject("beta", id, "alpha"), envelope_json("ann", "x"),
                                      "n" + std::to_string(i)));
        }
        // For bob, but signed by a host other than the subject's, or by another host's agent.
        const std::string to_bob = bridge::message_subject("beta", "bob", "alpha");
        ASSERT_TRUE(other.publish(to_bob,
                                  bridge::encode_envelope(bridge::Envelope{.from = "ann",
                                                                           .body = "posing",
                                                                           .created_at = now_unix_seconds(),
                                                                           .ttl_seconds = 0,
                                                                           .host = "gamma"}),
                                  "posing"));
        ASSERT_TRUE(other.publish(to_bob, envelope_json("ann@gamma", "relayed"), "relayed"));
    }
    ASSERT_TRUE(wait_until([&] { return stream_messages(nats_->url()) == 0u; }, 10s));
    std::this_thread::sleep_for(3s);
    const auto spent = cpu_time(beta_bridge_->pid()) - before;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(spent.count() * kIdleCostDivisor, elapsed.count())
        << spent.count() << " ms of CPU in " << elapsed.count() << " ms";
    EXPECT_EQ(alpha_.kiv({"send", "bob@beta", "still here", "--from", "ann"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return !spool_messages(beta_.perch("bob")).empty(); }));
    EXPECT_EQ(bodies_in(beta_.perch("bob")), (std::map<std::string, int>{{"ann@alpha|still here", 1}}));
    EXPECT_TRUE(std::filesystem::is_regular_file(beta_.qvt() / "kivery" / ".registry"));
}

// Another client of the server publishes under the ids the old scheme would give the next
// sends (host, lane, row, time): with random ids none of the real messages is taken for one.
TEST_F(BridgeTest, JunkUnderGuessedIdsSuppressesNothing) {
    start_pair();
    {
        NatsClient other(nats_->url());
        const std::string subject = bridge::message_subject("beta", "nobody", "alpha");
        const std::string lane = bridge::to_hex("bob@beta");
        const std::int64_t now = now_unix_seconds();
        for (int row = 1; row <= 72; ++row) {
            for (int second = 0; second < 5; ++second) {
                const std::string guess =
                    "alpha." + lane + "." + std::to_string(row) + "." + std::to_string(now + second);
                ASSERT_TRUE(other.publish(subject, envelope_json("mallory", "junk"), guess));
            }
        }
    }
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(alpha_.kiv({"send", "bob@beta", "real " + std::to_string(i), "--from", "ann"}).exit_code,
                  0);
    }
    ASSERT_TRUE(wait_until([&] { return spool_messages(beta_.perch("bob")).size() >= 9; }));
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> bodies;
    for (const auto& [from, body] : spool_messages(beta_.perch("bob"))) bodies.push_back(body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"real 0", "real 1", "real 2", "real 3", "real 4", "real 5",
                                                "real 6", "real 7", "real 8"}));
}

bool lists(const Home& home, std::string_view id) {
    const auto listed = nlohmann::json::parse(home.kiv({"list", "--hosts"}).out);
    for (const auto& agent : listed.at("online")) {
        if (agent.at("id") == id) return true;
    }
    return false;
}

// An agent that perches or leaves on beta is seen so on alpha within a second or two, from
// beta's publish on change and alpha's watch of the bucket, not a timer.
TEST_F(BridgeTest, PresenceFollowsAgentsWithinASecond) {
    start_pair();
    ASSERT_TRUE(wait_until([&] { return lists(alpha_, "bob@beta"); }, 5s));
    const Path carol = beta_.perch("carol");
    const auto made = kiv::create_directories(carol);
    ASSERT_TRUE(made) << made.error().message;
    write_text(carol / "info.json", info_json("listener", std::nullopt));
    const auto perched = std::chrono::steady_clock::now();
    write_text(carol / "ready", "");
    ASSERT_TRUE(wait_until([&] { return lists(alpha_, "carol@beta"); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - perched, 1s);
    const auto left = std::chrono::steady_clock::now();
    std::filesystem::remove_all(carol);
    ASSERT_TRUE(wait_until([&] { return !lists(alpha_, "carol@beta"); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - left, 2s);
}

// Entries another client puts in the bucket are mirrored only within bounds: 3,001 agents, an
// id that is no perch id or an entry naming another host is ignored; a plain one is shown.
TEST_F(BridgeTest, PresenceEntriesPastTheBoundsAreIgnored) {
    start_pair();
    auto entry = [](const std::string& host, const std::vector<std::string>& ids) {
        nlohmann::json agents = nlohmann::json::array();
        for (const std::string& id : ids) agents.push_back({{"id", id}, {"state", "live"}, {"online", true}});
        return nlohmann::json{
            {"written_at", 0}, {"ttl_seconds", 0}, {"hosts", {{{"host", host}, {"agents", agents}}}}}
            .dump();
    };
    std::vector<std::string> crowd;
    for (int i = 0; i < 3001; ++i) crowd.push_back("a" + std::to_string(i));
    NatsClient other(nats_->url());
    ASSERT_TRUE(other.put_presence("flood", entry("flood", crowd)));
    ASSERT_TRUE(other.put_presence("slash", entry("slash", {"ok", "a/b"})));
    ASSERT_TRUE(other.put_presence("posing", entry("beta", {"mallory"})));
    ASSERT_TRUE(other.put_presence("gamma", entry("gamma", {"gail"})));
    ASSERT_TRUE(wait_until([&] { return lists(alpha_, "gail@gamma"); }, 5s));
    const auto listed = nlohmann::json::parse(alpha_.kiv({"list", "--hosts"}).out);
    for (const auto& agent : listed.at("online")) {
        const std::string id = agent.at("id");
        EXPECT_TRUE(id == "gail@gamma" || id == "bob@beta") << id;
    }
}

// A bridge told to stop ends within a second, whether its server answers or is gone, with
// messages on the way in both directions.
TEST_F(BridgeTest, ATerminatedBridgeEndsWithinASecondWithOrWithoutItsServer) {
    start_pair();
    for (const bool server_up : {true, false}) {
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(alpha_.kiv({"send", "bob@beta", "m" + std::to_string(i), "--from", "ann"}).exit_code,
                      0);
        }
        if (!server_up) {
            nats_->kill();
            // Both bridges notice and are reconnecting.
            std::this_thread::sleep_for(500ms);
        }
        for (Bridge* bridge : {alpha_bridge_.get(), beta_bridge_.get()}) {
            const auto asked = std::chrono::steady_clock::now();
            ASSERT_TRUE(bridge->end(SIGTERM));
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s)
                << (server_up ? "server up" : "server down");
        }
        if (server_up) {
            alpha_bridge_->start();
            beta_bridge_->start();
        }
    }
}

// A host whose earlier bridge made its consumer with a 30 s acknowledgement wait: the client
// refuses to subscribe with another wait, so the bridge changes the consumer and starts.
TEST_F(BridgeTest, AConsumerAnEarlierBridgeMadeIsTakenOver) {
    nats_ = server();
    alpha_bridge_ = std::make_unique<Bridge>(alpha_, "alpha", nats_->url());
    alpha_bridge_->start();
    {
        NatsClient earlier(nats_->url());
        ASSERT_TRUE(earlier.add_consumer("kiv-beta", "kiv.msg.beta.>", 30s));
    }
    beta_bridge_ = std::make_unique<Bridge>(beta_, "beta", nats_->url());
    const ProgramRun started = beta_bridge_->try_start();
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_EQ(alpha_.kiv({"send", "bob@beta", "after the change", "--from", "ann"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return !spool_messages(beta_.perch("bob")).empty(); }));
    EXPECT_EQ(bodies_in(beta_.perch("bob")), (std::map<std::string, int>{{"ann@alpha|after the change", 1}}));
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
