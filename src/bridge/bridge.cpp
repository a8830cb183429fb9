#include "bridge/bridge.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/nats_owner.hpp"
#include "bridge/wire.hpp"
#include "common/frame.hpp"
#include "common/presence.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/relay.hpp"
#include "common/remote.hpp"
#include "common/spool.hpp"
#include "common/trust.hpp"
#include "common/wait.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"

namespace kiv::bridge {

namespace {

using namespace std::chrono_literals;

constexpr int kBatch = 256;
constexpr std::int64_t kFetchWaitMs = 250;
constexpr std::int64_t kFlowingFetchWaitMs = 10;
constexpr std::int64_t kRequestWaitMs = 5000;
constexpr std::int64_t kConnectWaitMs = 3000;
constexpr std::int64_t kReconnectWaitMs = 250;
constexpr std::chrono::milliseconds kRetryPause = 250ms;
constexpr std::chrono::milliseconds kIdleLook = 1000ms;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Unacknowledged messages come back after this; a duplicate is dropped by the receiving spool.
constexpr std::int64_t kAckWaitSeconds = 30;
// The stream drops a republished message within this window; the receiving spool after it.
constexpr std::int64_t kDuplicateWindowSeconds = 600;

struct Counters {
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> duplicates{0};
    std::atomic<std::uint64_t> expired{0};
    std::atomic<std::uint64_t> refused{0};
};

std::string failure(std::string_view what, natsStatus status, jsErrCode code = static_cast<jsErrCode>(0)) {
    std::string text = std::string(what) + ": " + status_text(status);
    if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
    return text;
}

std::expected<Connection, Error> connect(const BridgeRequest& request) {
    natsOptions* raw = nullptr;
    if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) return fail(failure("nats options", s));
    Options options(raw);
    natsStatus s = natsOptions_SetURL(options.get(), request.server.c_str());
    if (s == NATS_OK) s = natsOptions_SetName(options.get(), ("kiv bridge " + request.host).c_str());
    // Once connected it never gives up: the outbox and the stream keep every message meanwhile.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options.get(), -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(options.get(), kReconnectWaitMs);
    if (s == NATS_OK) s = natsOptions_SetTimeout(options.get(), kConnectWaitMs);
    if (s == NATS_OK && request.creds) {
        s = natsOptions_SetUserCredentialsFromFiles(options.get(), path_to_utf8(*request.creds).c_str(),
                                                    nullptr);
    }
    if (s == NATS_OK && request.user) {
        std::string password;
        if (request.password_file) {
            const std::optional<std::string> text = read_utf8_file(*request.password_file);
            if (!text) return fail("cannot read the password file " + path_to_utf8(*request.password_file));
            password = *text;
            while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
                password.pop_back();
        }
        s = natsOptions_SetUserInfo(options.get(), request.user->c_str(), password.c_str());
    }
    if (s == NATS_OK && request.tls_ca) {
        s = natsOptions_LoadCATrustedCertificates(options.get(), path_to_utf8(*request.tls_ca).c_str());
        if (s == NATS_OK) s = natsOptions_SetSecure(options.get(), true);
    }
    if (s != NATS_OK) return fail(failure("nats options", s));
    natsConnection* connection = nullptr;
    s = natsConnection_Connect(&connection, options.get());
    Connection owner(connection);
    if (s != NATS_OK) return fail(failure("cannot connect to " + request.server, s));
    return owner;
}

std::expected<void, Error> ensure_stream(jsCtx* js, int replicas) {
    const std::string name(kStreamName);
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&info, js, name.c_str(), nullptr, &code);
    StreamInfo info_owner(info);
    if (s == NATS_OK) return {};
    if (s != NATS_NOT_FOUND) return fail(failure("cannot look up the stream", s, code));
    const std::string subject = std::string(kSubjectRoot) + ".>";
    const char* subjects[] = {subject.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    // Each message goes once to its one host's consumer; acknowledged, it is gone.
    config.Retention = js_WorkQueuePolicy;
    config.Replicas = replicas;
    config.Duplicates = kDuplicateWindowSeconds * kNanosPerSecond;
    jsStreamInfo* created = nullptr;
    s = js_AddStream(&created, js, &config, nullptr, &code);
    StreamInfo created_owner(created);
    // Another bridge may have made it meanwhile.
    if (s != NATS_OK && code != JSStreamNameExistErr) {
        return fail(failure("cannot create the stream", s, code));
    }
    return {};
}

std::expected<Subscription, Error> subscribe(jsCtx* js, const std::string& host) {
    const std::string filter = host_filter(host);
    const std::string durable = "kiv-" + host;
    const std::string stream(kStreamName);
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = stream.c_str();
    options.ManualAck = true;
    options.Config.AckPolicy = js_AckExplicit;
    options.Config.AckWait = kAckWaitSeconds * kNanosPerSecond;
    options.Config.MaxDeliver = -1;
    options.Config.MaxAckPending = 4 * kBatch;
    natsSubscription* raw = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_PullSubscribe(&raw, js, filter.c_str(), durable.c_str(), nullptr, &options, &code);
    Subscription owner(raw);
    if (s != NATS_OK) return fail(failure("cannot subscribe to " + filter, s, code));
    return owner;
}

std::expected<KeyValue, Error> presence_bucket(jsCtx* js, std::chrono::seconds ttl, int replicas) {
    const std::string bucket(kPresenceBucket);
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = bucket.c_str();
    config.History = 1;
    config.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(ttl).count();
    config.Replicas = replicas;
    kvStore* raw = nullptr;
    const natsStatus created = js_CreateKeyValue(&raw, js, &config);
    if (created == NATS_OK) return KeyValue(raw);
    const std::string why = failure("cannot create the presence bucket", created);
    // Made before with other settings: used as it is.
    if (js_KeyValue(&raw, js, bucket.c_str()) == NATS_OK) return KeyValue(raw);
    return fail(why);
}

// --- outbox ---

// The stream's acknowledgements of asynchronous publishes, by message id. Filled on the
// client's own thread, emptied by the sending side once a batch is answered.
struct AckTally {
    std::mutex mutex;
    std::unordered_set<std::string> acked;
};

void tally_ack(jsCtx*, natsMsg* message, jsPubAck* ack, jsPubAckErr*, void* closure) {
    const Message owner(message);
    // Refused or unanswered: its row stays in the outbox and goes again under the same id.
    if (ack == nullptr) return;
    const char* id = nullptr;
    if (natsMsgHeader_Get(message, "Nats-Msg-Id", &id) != NATS_OK || id == nullptr) return;
    auto& tally = *static_cast<AckTally*>(closure);
    const std::lock_guard lock(tally.mutex);
    tally.acked.insert(id);
}

struct BatchResult {
    std::vector<std::int64_t> acked;    // rows the stream acknowledged
    std::vector<std::int64_t> expired;  // rows whose lifetime ended in the outbox: never published
    bool complete = true;               // false when a row could not be published or stayed unanswered
};

// Publishes the rows without waiting for each answer, then waits once for all of them.
BatchResult publish_batch(jsCtx* js, AckTally& tally, const std::string& subject,
                          const std::string& id_prefix, const std::vector<StoredMessage>& rows) {
    BatchResult result;
    const std::int64_t now = now_unix_seconds();
    std::vector<std::pair<std::string, std::int64_t>> published;
    for (const StoredMessage& row : rows) {
        const Envelope envelope{.from = row.message.from,
                                .body = row.message.body,
                                .created_at = row.created_at,
                                .ttl_seconds = row.message.ttl_seconds};
        if (!remaining_ttl(envelope, now)) {
            result.expired.push_back(row.id);
            continue;
        }
        std::string id = id_prefix + std::to_string(row.id) + "." + std::to_string(row.created_at);
        const std::string payload = encode_envelope(envelope);
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MsgId = id.c_str();
        if (js_PublishAsync(js, subject.c_str(), payload.data(), static_cast<int>(payload.size()),
                            &options) != NATS_OK) {
            result.complete = false;
            break;
        }
        published.emplace_back(std::move(id), row.id);
    }
    if (!published.empty()) {
        jsPubOptions wait;
        jsPubOptions_Init(&wait);
        wait.MaxWait = kRequestWaitMs;
        if (js_PublishAsyncComplete(js, &wait) != NATS_OK) {
            // Given up: an answer that comes after this is dropped, and the row goes again.
            MessageList unanswered;
            (void)js_PublishAsyncGetPendingList(&unanswered.list, js);
        }
    }
    const std::lock_guard lock(tally.mutex);
    for (const auto& [id, row] : published) {
        if (tally.acked.contains(id)) {
            result.acked.push_back(row);
        } else {
            result.complete = false;
        }
    }
    tally.acked.clear();
    return result;
}

// False when the stream could not take a message: the caller pauses, the message stays.
bool forward_outbox(jsCtx* js, AckTally& tally, const std::string& own_host, Counters& counters) {
    for (const Path& dir : list_perch_dirs(outbox_dir())) {
        // Senders make real folders only; one linked from elsewhere is no sender's to forward.
        if (is_link(dir)) continue;
        const std::string name = file_name_utf8(dir);
        const std::optional<RemoteAgent> to = outbox_destination(name);
        if (!to) continue;
        const std::string subject = message_subject(to->host, to->id, own_host);
        const std::string id_prefix = own_host + "." + to_hex(name) + ".";
        for (;;) {
            auto rows = and_then(Spool::open(dir, StoreMode::Read, Checkpoint::Left),
                                 [](const Spool& outbox) { return outbox.pending_rows(kBatch); });
            if (!rows || rows->empty()) break;
            BatchResult batch = publish_batch(js, tally, subject, id_prefix, *rows);
            std::vector<std::int64_t> done = batch.acked;
            done.insert(done.end(), batch.expired.begin(), batch.expired.end());
            // Removed only after the stream's acknowledgement; a crash before this republishes
            // under the same id, which the stream or the receiving spool drops.
            if (and_then(Spool::open(dir, StoreMode::Read, Checkpoint::Left),
                         [&](const Spool& outbox) { return outbox.remove(done); })) {
                counters.forwarded += batch.acked.size();
                counters.expired += batch.expired.size();
            }
            if (!batch.complete) return false;
            if (rows->size() < static_cast<std::size_t>(kBatch)) break;
        }
    }
    return true;
}

// Rows whose lifetime ended while they waited (a bridge down, a host gone) are never sent:
// they go, so that an outbox nobody forwards does not grow for ever.
void drop_expired_outbox(Counters& counters) {
    const std::int64_t now = now_unix_seconds();
    for (const Path& dir : list_perch_dirs(outbox_dir())) {
        if (is_link(dir)) continue;
        // An outbox row is never marked delivered: this removes the expired ones only.
        const auto outbox = Spool::open(dir, StoreMode::Read);
        if (auto removed = and_then(outbox, [&](const Spool& lane) { return lane.prune(now); }))
            counters.expired += static_cast<std::uint64_t>(*removed);
        // Senders and the forwarding leave the log: folded here, now and then, off their path.
        (void)and_then(outbox, &Spool::fold_log);
    }
}

// --- presence ---

void publish_presence(kvStore* kv, const std::string& own_host) {
    const ListOutcome local = list_result(false, false, false);
    HostPresence own{.host = own_host, .agents = local.online};
    own.agents.insert(own.agents.end(), local.offline.begin(), local.offline.end());
    for (PerchInfo& agent : own.agents) agent.pending = 0;
    const std::string value = presence_to_json(
        PresenceMirror{.written_at = now_unix_seconds(), .ttl_seconds = 0, .hosts = {std::move(own)}});
    (void)kvStore_PutString(nullptr, kv, own_host.c_str(), value.c_str());
}

void mirror_presence(kvStore* kv, const std::string& own_host, std::chrono::seconds ttl) {
    KeyList keys;
    const natsStatus listed = kvStore_Keys(&keys.list, kv, nullptr);
    if (listed != NATS_OK && listed != NATS_NOT_FOUND) return;  // unknown now: the mirror ages out
    PresenceMirror mirror{.written_at = now_unix_seconds(), .ttl_seconds = ttl.count(), .hosts = {}};
    for (int i = 0; i < keys.list.Count; ++i) {
        const std::string key = keys.list.Keys[i];
        if (key == own_host) continue;
        kvEntry* raw = nullptr;
        if (kvStore_Get(&raw, kv, key.c_str()) != NATS_OK) continue;
        KeyValueEntry entry(raw);
        const std::optional<PresenceMirror> published = presence_from_json(kvEntry_ValueString(entry.get()));
        if (!published) continue;
        for (const HostPresence& host : published->hosts) {
            if (host.host == key) mirror.hosts.push_back(host);
        }
    }
    (void)replace_file(presence_file(), presence_to_json(mirror));
}

// --- receiving ---

struct Pending {
    natsMsg* message;
    KeyedMessage keyed;
};

void acknowledge(natsMsg* message) {
    (void)natsMsg_Ack(message, nullptr);
}

void deliver_batch(natsMsgList& batch, const std::string& own_host, Counters& counters) {
    const Path kivery = kivery_dir();
    const std::int64_t now = now_unix_seconds();
    std::map<std::string, std::vector<Pending>> by_target;
    // Where each agent of the batch is: looked up once for the batch, not for every message.
    struct Place {
        bool perched;
        bool listening;
    };
    std::map<std::string, Place> places;
    auto place_of = [&](const std::string& id) -> const Place& {
        auto found = places.find(id);
        if (found == places.end()) {
            const Path dir = join(kivery, id);
            const bool perched = path_exists(dir);
            bool listening = false;
            if (perched) {
                // kiv's own listener only stores what it is handed in this same spool: storing
                // here, with the key in the same commit, is what it would do, and a redelivery
                // after a crash is then always known. The hand-over is for other listeners.
                const std::optional<Pid> registered = registry_pid(id, kivery);
                const std::optional<Pid> own = info_listener(read_info(dir));
                listening = registered && !(own && *own == *registered);
            }
            found = places.emplace(id, Place{perched, listening}).first;
        }
        return found->second;
    };
    for (int i = 0; i < batch.Count; ++i) {
        natsMsg* message = batch.Msgs[i];
        const std::optional<SubjectParts> parts = parse_subject(natsMsg_GetSubject(message));
        const char* key = nullptr;
        const bool has_key = natsMsgHeader_Get(message, "Nats-Msg-Id", &key) == NATS_OK && key != nullptr;
        const std::optional<Envelope> envelope = decode_envelope(std::string_view(
            natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message))));
        // Only what is addressed to this host, whatever the consumer was given.
        if (!parts || parts->to_host != own_host || !has_key || !envelope ||
            !place_of(parts->to_id).perched) {
            ++counters.refused;
            acknowledge(message);
            continue;
        }
        const std::optional<std::int64_t> ttl = remaining_ttl(*envelope, now);
        if (!ttl) {
            ++counters.expired;
            acknowledge(message);
            continue;
        }
        std::string sender = envelope->from + "@" + parts->from_host;
        if (!is_valid_sender(sender)) {
            ++counters.refused;
            acknowledge(message);
            continue;
        }
        const Path dir = join(kivery, parts->to_id);
        if (place_of(parts->to_id).listening) {
            // The listener route, as a local send takes it; its spool remembers the key.
            const auto seen =
                and_then(Relay::open(dir), [&](const Relay& relay) { return relay.has_received(key); });
            if (seen && *seen) {
                ++counters.duplicates;
                acknowledge(message);
                continue;
            }
            if (seen && deliver_to_listener(parts->to_id, sender, envelope->body, kivery)) {
                (void)and_then(Relay::open(dir),
                               [&](const Relay& relay) { return relay.record_received(key); });
                ++counters.delivered;
                acknowledge(message);
                continue;
            }
        }
        by_target[parts->to_id].push_back(
            Pending{message, KeyedMessage{key, NewMessage{std::move(sender), envelope->body, *ttl}}});
    }
    for (auto& [id, pending] : by_target) {
        std::vector<KeyedMessage> keyed;
        for (const Pending& entry : pending) keyed.push_back(entry.keyed);
        const auto stored = and_then(Relay::open(join(kivery, id), Checkpoint::Left),
                                     [&](const Relay& relay) { return relay.insert_once_many(keyed); });
        for (const Pending& entry : pending) {
            // Not stored: the stream offers it again.
            if (stored) {
                acknowledge(entry.message);
            } else {
                (void)natsMsg_Nak(entry.message, nullptr);
            }
        }
        if (stored) {
            counters.delivered += static_cast<std::uint64_t>(*stored);
            counters.duplicates += keyed.size() - static_cast<std::uint64_t>(*stored);
        }
    }
}

bool stopping(const std::atomic<bool>& stop) {
    return stop.load() || termination_requested();
}

void send_side(jsCtx* js, AckTally& tally, kvStore* kv, const BridgeRequest& request, Counters& counters,
               const std::atomic<bool>& stop) {
    const Path outbox = outbox_dir();
    (void)kiv::create_directories(outbox);
    std::optional<DirWatch> watch = DirWatch::open(outbox, kOutboxMarker);
    const auto refresh = std::max<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(request.presence_ttl) / 4, 250ms);
    auto next_presence = std::chrono::steady_clock::now() + refresh;
    drop_expired_outbox(counters);
    while (!stopping(stop)) {
        if (std::chrono::steady_clock::now() >= next_presence) {
            publish_presence(kv, request.host);
            mirror_presence(kv, request.host, request.presence_ttl);
            drop_expired_outbox(counters);
            next_presence = std::chrono::steady_clock::now() + refresh;
        }
        const bool forwarded = forward_outbox(js, tally, request.host, counters);
        const auto until_presence = std::chrono::duration_cast<std::chrono::milliseconds>(
            next_presence - std::chrono::steady_clock::now());
        const auto limit = std::clamp(until_presence, 0ms, forwarded ? kIdleLook : kRetryPause);
        if (watch) {
            (void)watch->wait(limit);
        } else {
            std::this_thread::sleep_for(std::min(limit, kTerminationCheck));
        }
    }
}

void receive_side(natsConnection* connection, jsCtx* js, const BridgeRequest& request,
                  Subscription& subscription, Counters& counters, const std::atomic<bool>& stop) {
    // A fetch returns once it has its whole batch or its time is up: waiting, one message is
    // asked for, so that it comes at once; while messages flow, whole batches, briefly.
    bool flowing = false;
    while (!stopping(stop)) {
        MessageList batch;
        jsErrCode code = static_cast<jsErrCode>(0);
        const natsStatus s = natsSubscription_Fetch(&batch.list, subscription.get(), flowing ? kBatch : 1,
                                                    flowing ? kFlowingFetchWaitMs : kFetchWaitMs, &code);
        flowing = s == NATS_OK;
        if (s == NATS_OK) {
            deliver_batch(batch.list, request.host, counters);
            continue;
        }
        if (s == NATS_TIMEOUT) continue;
        std::this_thread::sleep_for(kRetryPause);
        // A server that lost its state (or a consumer removed by hand) needs a new subscription.
        if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED &&
            (s == NATS_INVALID_SUBSCRIPTION || s == NATS_NOT_FOUND)) {
            if (ensure_stream(js, request.replicas)) {
                if (auto renewed = subscribe(js, request.host)) subscription = std::move(*renewed);
            }
        }
    }
}

// The sending side's own context, whose asynchronous publishes report to `tally`.
std::expected<JetStream, Error> publishing_context(natsConnection* connection, AckTally& tally) {
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = kRequestWaitMs;
    options.PublishAsync.MaxPending = kBatch;
    options.PublishAsync.AckHandler = tally_ack;
    options.PublishAsync.AckHandlerClosure = &tally;
    jsCtx* raw = nullptr;
    if (natsStatus s = natsConnection_JetStream(&raw, connection, &options); s != NATS_OK) {
        return fail(failure("cannot use JetStream", s));
    }
    return JetStream(raw);
}

std::expected<BridgeReport, Error> serve(const BridgeRequest& request,
                                         const std::function<void(const std::string&)>& on_ready) {
    auto connection = connect(request);
    if (!connection) return std::unexpected(connection.error());
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = kRequestWaitMs;
    jsCtx* raw_js = nullptr;
    if (natsStatus s = natsConnection_JetStream(&raw_js, connection->get(), &js_options); s != NATS_OK) {
        return fail(failure("cannot use JetStream", s));
    }
    JetStream js(raw_js);
    AckTally tally;
    auto publishing = publishing_context(connection->get(), tally);
    if (!publishing) return std::unexpected(publishing.error());
    if (auto stream = ensure_stream(js.get(), request.replicas); !stream)
        return std::unexpected(stream.error());
    auto subscription = subscribe(js.get(), request.host);
    if (!subscription) return std::unexpected(subscription.error());
    auto kv = presence_bucket(js.get(), request.presence_ttl, request.replicas);
    if (!kv) return std::unexpected(kv.error());
    publish_presence(kv->get(), request.host);
    mirror_presence(kv->get(), request.host, request.presence_ttl);

    on_ready(
        nlohmann::ordered_json{{"host", request.host}, {"server", request.server}, {"pid", current_pid()}}
            .dump());

    Counters counters;
    std::atomic<bool> stop{false};
    {
        std::jthread sender([&] { send_side(publishing->get(), tally, kv->get(), request, counters, stop); });
        receive_side(connection->get(), js.get(), request, *subscription, counters, stop);
        stop = true;
    }
    // Gone at once for the others, not only after the time-to-live.
    (void)kvStore_Delete(kv->get(), request.host.c_str());
    (void)remove_file(presence_file());
    return BridgeReport{.forwarded = counters.forwarded,
                        .delivered = counters.delivered,
                        .duplicates = counters.duplicates,
                        .expired = counters.expired,
                        .refused = counters.refused};
}

}  // namespace

std::expected<BridgeReport, Error> run_bridge(const BridgeRequest& request,
                                              const std::function<void(const std::string&)>& on_ready) {
    if (!is_valid_host_name(request.host)) return fail("not a valid host name: " + request.host);
    const Path dir = bridge_dir();
    if (const std::error_code error = kiv::create_directories(dir)) {
        return fail("cannot create " + path_to_utf8(dir) + ": " + error.message());
    }
    auto lock = FileLock::try_exclusive(join(dir, layout::kBridgeLock));
    if (!lock) {
        if (lock.error().code == std::errc::resource_unavailable_try_again) {
            return fail("a bridge already runs for this home");
        }
        return std::unexpected(lock.error().within("cannot lock the bridge"));
    }
    if (const std::error_code error = replace_file(host_file(), request.host)) {
        return fail("cannot write " + path_to_utf8(host_file()) + ": " + error.message());
    }
    auto report = serve(request, on_ready);
    // The client's threads and buffers go with the last object.
    nats_CloseAndWait(2000);
    return report;
}

}  // namespace kiv::bridge
