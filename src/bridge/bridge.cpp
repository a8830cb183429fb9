#include "bridge/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "bridge/nats_owner.hpp"
#include "bridge/outbox_marks.hpp"
#include "bridge/wire.hpp"
#include "home/presence.hpp"
#include "home/remote.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "os/process.hpp"
#include "os/trust.hpp"
#include "os/wait.hpp"
#include "store/registry.hpp"
#include "store/relay.hpp"
#include "store/spool.hpp"
#include "wire/frame.hpp"

namespace kiv::bridge {

namespace {

using namespace std::chrono_literals;

constexpr int kBatch = 256;
constexpr std::int64_t kFetchWaitMs = 250;
constexpr std::int64_t kFlowingFetchWaitMs = 10;
constexpr std::int64_t kRequestWaitMs = 5000;
constexpr std::int64_t kConnectWaitMs = 3000;
constexpr std::int64_t kPresenceWaitMs = 500;
constexpr std::int64_t kReconnectWaitMs = 250;
constexpr std::chrono::milliseconds kRetryPause = 250ms;
constexpr std::chrono::milliseconds kIdleLook = 1000ms;
constexpr std::chrono::milliseconds kOutboxPruneEvery = 5000ms;
// How often this home's agents are looked at for a change to publish.
constexpr std::chrono::milliseconds kPresenceLook = 200ms;
// A store that failed (a full disk, a locked spool) is tried again after a delay that doubles
// from the first to the longest; after this many deliveries the message is set aside.
constexpr std::chrono::milliseconds kFirstRetryDelay = 250ms;
constexpr std::chrono::milliseconds kLongestRetryDelay = 8000ms;
constexpr std::uint64_t kMaxDeliveries = 8;
// A lane's message that came early waits this long for the one before it; then the gap is
// reported and the lane goes on. Longer than the acknowledgement wait and the retries: the one
// before may be with a bridge that died, offered again only once that wait is over.
constexpr std::chrono::seconds kGapWait{30};
// A held message is reported in progress this often, so the server does not offer it again.
constexpr std::chrono::seconds kHeldRenewEvery{2};
// Presence entries of other hosts past these are ignored (and counted).
constexpr std::size_t kMaxPresenceBytes = 64 * 1024;
constexpr std::size_t kMaxPresenceAgents = 1000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Unacknowledged messages come back after this; a duplicate is dropped by the receiving spool.
// Short: a message a killed bridge held, or one the client dropped as it came after a fetch
// had given up, waits this long; a message held for its turn is renewed well within it.
constexpr std::int64_t kAckWaitSeconds = 5;
// The stream drops a republished message within this window; the receiving spool after it.
constexpr std::int64_t kDuplicateWindowSeconds = 600;

struct Counters {
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> duplicates{0};
    std::atomic<std::uint64_t> expired{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> retried{0};
    std::atomic<std::uint64_t> dead_letters{0};
    std::atomic<std::uint64_t> gaps{0};
    std::atomic<std::uint64_t> late{0};
    std::atomic<std::uint64_t> presence_ignored{0};
};

bool stopping(const std::stop_token& stop) {
    return stop.stop_requested() || termination_requested();
}

std::string failure(std::string_view what, natsStatus status, jsErrCode code = static_cast<jsErrCode>(0)) {
    std::string text = std::string(what) + ": " + status_text(status);
    if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
    return text;
}

std::expected<Connection, Error> connect(const BridgeRequest& request) {
    natsOptions* raw = nullptr;
    if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) return fail(failure("nats options", s));
    Options options(raw);
    // SetURL takes one URL: a list given there is one unreachable name.
    std::vector<std::string> urls;
    for (std::string_view rest = request.server; !rest.empty();) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        if (std::string url(trim_white_space(rest.substr(0, comma))); !url.empty())
            urls.push_back(std::move(url));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    std::vector<const char*> servers;
    for (const std::string& url : urls) servers.push_back(url.c_str());
    if (servers.empty()) return fail("no NATS server given");
    natsStatus s = natsOptions_SetServers(options.get(), servers.data(), static_cast<int>(servers.size()));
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

// A consumer an earlier bridge of this host made waited 30 s for an acknowledgement; the
// client refuses to subscribe with another wait, so the consumer is changed first.
void update_ack_wait(jsCtx* js, const std::string& stream, const std::string& durable) {
    jsConsumerInfo* raw = nullptr;
    if (js_GetConsumerInfo(&raw, js, stream.c_str(), durable.c_str(), nullptr, nullptr) != NATS_OK) return;
    const NatsOwner<jsConsumerInfo, jsConsumerInfo_Destroy> info(raw);
    if (info->Config == nullptr || info->Config->AckWait == kAckWaitSeconds * kNanosPerSecond) return;
    info->Config->AckWait = kAckWaitSeconds * kNanosPerSecond;
    jsConsumerInfo* updated = nullptr;
    ignore_failure(js_UpdateConsumer(&updated, js, stream.c_str(), info->Config, nullptr, nullptr),
                   "the old wait only slows redelivery; the next start tries again");
    jsConsumerInfo_Destroy(updated);
}

std::expected<Subscription, Error> subscribe(jsCtx* js, const std::string& host) {
    const std::string filter = host_filter(host);
    const std::string durable = "kiv-" + host;
    const std::string stream(kStreamName);
    update_ack_wait(js, stream, durable);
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

// Waits for the stream's answers in short steps, so that a stop is not held up by a server
// that does not answer.
void await_answers(jsCtx* js, const std::stop_token& stop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = kTerminationCheck.count();
    while (js_PublishAsyncComplete(js, &wait) == NATS_TIMEOUT) {
        if (stopping(stop) || std::chrono::steady_clock::now() >= deadline) {
            // Given up: an answer that comes after this is dropped, and the row goes again.
            MessageList unanswered;
            ignore_failure(js_PublishAsyncGetPendingList(&unanswered.list, js),
                           "with none pending there is nothing to drop");
            return;
        }
    }
}

// Publishes the rows without waiting for each answer, then waits once for all of them.
BatchResult publish_batch(jsCtx* js, AckTally& tally, const std::string& subject, const std::string& own_host,
                          const Path& lane_dir, const std::vector<StoredMessage>& rows,
                          const std::stop_token& stop) {
    BatchResult result;
    const auto marks = outbox_marks(lane_dir, rows);
    if (!marks) {
        result.complete = false;
        return result;
    }
    const std::int64_t now = now_unix_seconds();
    std::vector<std::pair<std::string, std::int64_t>> published;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const StoredMessage& row = rows[i];
        const OutboxMark& mark = (*marks)[i];
        const Envelope envelope{.from = row.message.from,
                                .body = row.message.body,
                                .created_at = row.created_at,
                                .ttl_seconds = row.message.ttl_seconds,
                                .host = own_host,
                                .lane = mark.lane,
                                .seq = mark.seq};
        if (!remaining_ttl(envelope, now)) {
            result.expired.push_back(row.id);
            continue;
        }
        const std::string payload = encode_envelope(envelope);
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MsgId = mark.msg_id.c_str();
        if (js_PublishAsync(js, subject.c_str(), payload.data(), static_cast<int>(payload.size()),
                            &options) != NATS_OK) {
            result.complete = false;
            break;
        }
        published.emplace_back(mark.msg_id, row.id);
    }
    if (!published.empty()) await_answers(js, stop);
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
bool forward_outbox(jsCtx* js, AckTally& tally, const std::string& own_host, Counters& counters,
                    const std::stop_token& stop) {
    for (const Path& dir : list_perch_dirs(outbox_dir())) {
        if (stopping(stop)) return true;
        // Senders make real folders only; one linked from elsewhere is no sender's to forward.
        if (is_link(dir)) continue;
        const std::string name = file_name_utf8(dir);
        const std::optional<RemoteAgent> to = outbox_destination(name);
        if (!to) continue;
        const std::string subject = message_subject(to->host, to->id, own_host);
        for (;;) {
            auto rows = and_then(Spool::open(dir, StoreMode::Read, Checkpoint::Left),
                                 [](const Spool& outbox) { return outbox.pending_rows(kBatch); });
            if (!rows || rows->empty()) break;
            BatchResult batch = publish_batch(js, tally, subject, own_host, dir, *rows, stop);
            std::vector<std::int64_t> done = batch.acked;
            done.insert(done.end(), batch.expired.begin(), batch.expired.end());
            // Removed only after the stream's acknowledgement; a crash before this republishes
            // under the same id and place, which the stream or the receiving spool drops.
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
        ignore_failure(and_then(outbox, &Spool::fold_log), "an unfolded log is folded next time round");
    }
}

void send_side(jsCtx* js, AckTally& tally, const std::string& own_host, Counters& counters,
               const std::stop_token& stop) {
    const Path outbox = outbox_dir();
    ignore_failure(kiv::create_directories(outbox),
                   "an outbox that cannot be made shows as a watch that cannot open");
    std::optional<DirWatch> watch = DirWatch::open(outbox, kOutboxMarker);
    auto next_prune = std::chrono::steady_clock::now();
    while (!stopping(stop)) {
        if (std::chrono::steady_clock::now() >= next_prune) {
            drop_expired_outbox(counters);
            next_prune = std::chrono::steady_clock::now() + kOutboxPruneEvery;
        }
        const bool forwarded = forward_outbox(js, tally, own_host, counters, stop);
        const auto limit = forwarded ? kIdleLook : kRetryPause;
        if (watch) {
            (void)watch->wait(std::min(limit, kTerminationCheck));
        } else {
            std::this_thread::sleep_for(std::min(limit, kTerminationCheck));
        }
    }
}

// --- presence ---

// This home's agents as the others see them: ids, states and whether they are online.
std::string own_presence(const std::string& own_host) {
    const ListOutcome local = list_result(false, false, false);
    HostPresence own{.host = own_host, .agents = local.online};
    own.agents.insert(own.agents.end(), local.offline.begin(), local.offline.end());
    for (PerchInfo& agent : own.agents) agent.pending = 0;
    return presence_to_json(PresenceMirror{.written_at = 0, .ttl_seconds = 0, .hosts = {std::move(own)}});
}

// Another host's entry, or absent (and counted) for one past the bounds or not its own.
std::optional<HostPresence> accept_presence(std::string_view key, std::string_view value) {
    if (!is_valid_host_name(key) || value.size() > kMaxPresenceBytes ||
        !json_nesting_within(value, kNetworkJsonDepth))
        return std::nullopt;
    std::optional<PresenceMirror> published = presence_from_json(value);
    if (!published || published->hosts.size() != 1 || published->hosts.front().host != key)
        return std::nullopt;
    HostPresence& host = published->hosts.front();
    if (host.agents.size() > kMaxPresenceAgents) return std::nullopt;
    for (const PerchInfo& agent : host.agents) {
        if (!is_valid_perch_id(agent.id) || !is_valid_remote_sender(agent.id) || agent.state.size() > 64 ||
            !is_valid_utf8(agent.state))
            return std::nullopt;
    }
    return std::move(host);
}

struct SeenHost {
    HostPresence presence;
    std::chrono::steady_clock::time_point seen;
};

void write_mirror(const std::map<std::string, SeenHost>& others, std::chrono::seconds ttl) {
    PresenceMirror mirror{.written_at = now_unix_seconds(), .ttl_seconds = ttl.count(), .hosts = {}};
    for (const auto& [host, seen] : others) mirror.hosts.push_back(seen.presence);
    ignore_failure(replace_file(presence_file(), presence_to_json(mirror)),
                   "the next round writes the mirror again");
}

struct Watcher {
    kvWatcher* raw = nullptr;
    Watcher() = default;
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    ~Watcher() {
        if (raw != nullptr) kvWatcher_Destroy(raw);
    }
};

// Publishes this home's agents when they change (looked at often: it is a few file reads) and
// as a heartbeat, and mirrors the other hosts' entries as the bucket's watch reports them.
void presence_side(natsConnection* connection, kvStore* kv, const BridgeRequest& request, Counters& counters,
                   const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    const auto heartbeat = std::max<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(request.presence_ttl) / 4, 250ms);
    std::string published;
    auto next_heartbeat = Clock::now();
    auto next_look = Clock::now();
    std::map<std::string, SeenHost> others;
    std::optional<Watcher> watcher;
    bool mirror_changed = true;
    while (!stopping(stop)) {
        const auto now = Clock::now();
        if (now >= next_look) {
            const std::string own = own_presence(request.host);
            // Not while reconnecting: the put would wait for an answer that cannot come.
            if ((own != published || now >= next_heartbeat) &&
                natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) {
                if (kvStore_PutString(nullptr, kv, request.host.c_str(), own.c_str()) == NATS_OK) {
                    published = own;
                    next_heartbeat = now + heartbeat;
                }
            }
            next_look = now + kPresenceLook;
        }
        if (!watcher) {
            watcher.emplace();
            kvWatchOptions options;
            kvWatchOptions_Init(&options);
            options.Timeout = kRequestWaitMs;
            if (kvStore_WatchAll(&watcher->raw, kv, &options) != NATS_OK) {
                watcher.reset();
                std::this_thread::sleep_for(kTerminationCheck);
            }
        }
        if (watcher) {
            kvEntry* raw = nullptr;
            const natsStatus s = kvWatcher_Next(&raw, watcher->raw, kPresenceLook.count());
            if (s == NATS_OK && raw != nullptr) {
                const KeyValueEntry entry(raw);
                const std::string key = kvEntry_Key(entry.get());
                if (key != request.host) {
                    mirror_changed = true;
                    if (kvEntry_Operation(entry.get()) != kvOp_Put) {
                        others.erase(key);
                    } else if (auto host = accept_presence(
                                   key, std::string_view(
                                            static_cast<const char*>(kvEntry_Value(entry.get())),
                                            static_cast<std::size_t>(kvEntry_ValueLen(entry.get()))))) {
                        others[key] = SeenHost{std::move(*host), Clock::now()};
                    } else {
                        others.erase(key);
                        ++counters.presence_ignored;
                    }
                }
            } else if (s != NATS_OK && s != NATS_TIMEOUT) {
                // The watch ended (a server that lost its state): a new one starts from the values.
                watcher.reset();
                std::this_thread::sleep_for(kTerminationCheck);
            }
        }
        // An entry its bridge stopped refreshing ages out as the bucket's own would.
        const auto cutoff = Clock::now() - request.presence_ttl;
        mirror_changed |=
            std::erase_if(others, [&](const auto& entry) { return entry.second.seen < cutoff; }) > 0;
        if (mirror_changed || Clock::now() >= next_heartbeat) {
            write_mirror(others, request.presence_ttl);
            mirror_changed = false;
        }
    }
}

// --- receiving ---

// A message for this host that may be stored: addressed here, with its key, for a perch.
struct Incoming {
    Message message;
    SubjectParts parts;
    std::string key;
    Envelope envelope;
    std::string sender;  // "from@host"
    std::string lane;    // "host:lane", "" for a sender without lanes
    std::uint64_t deliveries = 1;
};

void acknowledge(natsMsg* message) {
    ignore_failure(natsMsg_Ack(message, nullptr),
                   "an acknowledgement lost is a redelivery, which the receiving spool drops as a duplicate");
}

std::uint64_t deliveries_of(natsMsg* message) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, message) != NATS_OK || meta == nullptr) return 1;
    const std::uint64_t count = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
    return count;
}

// A perch is a directory of the kivery: not a file of it (".registry"), not a link.
bool is_perch(const Path& kivery, const std::string& id) {
    const Path dir = join(kivery, id);
    return kiv::is_directory(dir) && !is_link(dir);
}

// The message, if it can ever be stored here; otherwise it is acknowledged and counted at
// once: it would fail the same way every time it came back.
std::optional<Incoming> admit(natsMsg* raw, const std::string& own_host, const Path& kivery,
                              Counters& counters) {
    Message message(raw);
    std::optional<SubjectParts> parts = parse_subject(natsMsg_GetSubject(raw));
    const char* key = nullptr;
    const bool has_key = natsMsgHeader_Get(raw, "Nats-Msg-Id", &key) == NATS_OK && key != nullptr;
    std::optional<Envelope> envelope = decode_envelope(
        std::string_view(natsMsg_GetData(raw), static_cast<std::size_t>(natsMsg_GetDataLength(raw))));
    // Only what is addressed to this host, whatever the consumer was given, and signed by the
    // host whose subject it came on.
    if (!parts || parts->to_host != own_host || !has_key || !envelope ||
        (!envelope->host.empty() && envelope->host != parts->from_host) || !is_perch(kivery, parts->to_id) ||
        !is_valid_sender(envelope->from + "@" + parts->from_host)) {
        ++counters.refused;
        acknowledge(raw);
        return std::nullopt;
    }
    Incoming incoming{.message = std::move(message),
                      .parts = std::move(*parts),
                      .key = key,
                      .envelope = std::move(*envelope),
                      .sender = {},
                      .lane = {},
                      .deliveries = deliveries_of(raw)};
    incoming.sender = incoming.envelope.from + "@" + incoming.parts.from_host;
    if (!incoming.envelope.lane.empty())
        incoming.lane = incoming.parts.from_host + ":" + incoming.envelope.lane;
    return incoming;
}

// Messages of a lane that came before their turn, until the one before them comes.
struct Held {
    Incoming incoming;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point renewed;
};
using LaneKey = std::pair<std::string, std::string>;  // perch id, lane
using HeldLanes = std::map<LaneKey, std::map<std::int64_t, Held>>;

std::chrono::milliseconds retry_delay(std::uint64_t deliveries) {
    const auto shift = std::min<std::uint64_t>(deliveries == 0 ? 0 : deliveries - 1, 10);
    return std::min<std::chrono::milliseconds>(kFirstRetryDelay * (1LL << shift), kLongestRetryDelay);
}

// Kept for people to see, never dropped: the message, its sender and why. False when even
// this could not be written.
bool set_aside(const Incoming& incoming, const std::string& why) {
    const std::string record = nlohmann::json{
        {"to", incoming.parts.to_id},
        {"from", incoming.sender},
        {"key", incoming.key},
        {"why", why},
        {"body",
         incoming.envelope.body}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const NewMessage letter{incoming.sender, record, 0};
    return and_then(Spool::open(dead_letter_dir(), StoreMode::Write),
                    [&](const Spool& spool) { return spool.insert(letter); })
        .has_value();
}

// A message that could not be stored now: offered again after a growing delay, and after the
// bounded tries set aside. One that cannot even be set aside waits the longest delay again.
void retry_later(Incoming& incoming, const Error& why, Counters& counters) {
    natsMsg* raw = incoming.message.get();
    if (incoming.deliveries >= kMaxDeliveries) {
        if (set_aside(incoming, why.message)) {
            ++counters.dead_letters;
            acknowledge(raw);
            return;
        }
        ignore_failure(natsMsg_NakWithDelay(raw, kLongestRetryDelay.count(), nullptr),
                       "without the refusal the message comes again after the acknowledgement wait");
        ++counters.retried;
        return;
    }
    ignore_failure(natsMsg_NakWithDelay(raw, retry_delay(incoming.deliveries).count(), nullptr),
                   "without the refusal the message comes again after the acknowledgement wait");
    ++counters.retried;
}

// Stores one perch's messages, in the order given, in one transaction; each is acknowledged
// only after the commit.
void store_for(const std::string& id, std::vector<Incoming>& ready, const Path& kivery, Counters& counters) {
    if (ready.empty()) return;
    const Path dir = join(kivery, id);
    const std::int64_t now = now_unix_seconds();
    // kiv's own listener only stores what it is handed in this same spool: storing here, with
    // the key in the same commit, is what it would do, and a redelivery after a crash is then
    // always known. The hand-over is for other listeners.
    const bool listening = other_listener_registered(id, kivery);
    std::vector<KeyedMessage> keyed;
    std::vector<bool> handed(ready.size(), false);
    std::uint64_t ended = 0;
    for (std::size_t i = 0; i < ready.size(); ++i) {
        const Incoming& incoming = ready[i];
        const std::optional<std::int64_t> ttl = remaining_ttl(incoming.envelope, now);
        KeyedMessage entry{.key = incoming.key,
                           .message = NewMessage{incoming.sender, incoming.envelope.body, ttl.value_or(0)},
                           .lane = incoming.lane,
                           .seq = incoming.envelope.seq,
                           .store = ttl.has_value()};
        if (!ttl) {
            ++ended;
        } else if (listening) {
            const auto seen = and_then(Relay::open(dir),
                                       [&](const Relay& relay) { return relay.has_received(incoming.key); });
            if (seen && !*seen && deliver_to_listener(id, incoming.sender, incoming.envelope.body, kivery)) {
                entry.store = false;
                handed[i] = true;
            }
        }
        keyed.push_back(std::move(entry));
    }
    const auto handed_count = static_cast<std::uint64_t>(std::ranges::count(handed, true));
    const auto stored = and_then(Relay::open(dir, Checkpoint::Left),
                                 [&](const Relay& relay) { return relay.insert_once_many(keyed); });
    if (!stored) {
        for (std::size_t i = 0; i < ready.size(); ++i) {
            // The listener has stored it: offered again it would be handed over twice.
            if (handed[i]) {
                acknowledge(ready[i].message.get());
            } else {
                retry_later(ready[i], stored.error(), counters);
            }
        }
        counters.delivered += handed_count;
        return;
    }
    for (Incoming& incoming : ready) acknowledge(incoming.message.get());
    counters.expired += ended;
    counters.delivered += static_cast<std::uint64_t>(*stored) + handed_count;
    counters.duplicates += keyed.size() - static_cast<std::uint64_t>(*stored) - handed_count - ended;
}

// Puts each lane's messages in their turn: the next of a lane goes only after the one before;
// one that comes early is held. Gives the perch's messages ready to store, in order.
std::vector<Incoming> in_turn(const std::string& id, std::vector<Incoming> messages, const Path& kivery,
                              HeldLanes& held, Counters& counters) {
    std::vector<Incoming> ready;
    std::map<std::string, std::int64_t> next;
    for (Incoming& incoming : messages) {
        if (incoming.lane.empty()) {
            ready.push_back(std::move(incoming));
            continue;
        }
        auto turn = next.find(incoming.lane);
        if (turn == next.end()) {
            auto stored = and_then(Relay::open(join(kivery, id)),
                                   [&](const Relay& relay) { return relay.lane_next(incoming.lane); });
            if (!stored) {
                retry_later(incoming, stored.error(), counters);
                continue;
            }
            turn = next.emplace(incoming.lane, *stored).first;
        }
        const std::int64_t seq = incoming.envelope.seq;
        if (seq > turn->second) {
            auto& lane = held[{id, incoming.lane}];
            // A redelivery of one held already replaces it: the older copy's turn has passed.
            const auto now = std::chrono::steady_clock::now();
            lane.insert_or_assign(seq, Held{std::move(incoming), now, now});
            continue;
        }
        // Before its turn means a place already kept: a redelivery (its key drops it) or one
        // that came after a gap was given up on, stored late rather than lost.
        if (seq < turn->second) ++counters.late;
        ready.push_back(std::move(incoming));
        if (seq < turn->second) continue;
        ++turn->second;
        auto lane = held.find({id, ready.back().lane});
        while (lane != held.end() && !lane->second.empty() && lane->second.begin()->first == turn->second) {
            ready.push_back(std::move(lane->second.begin()->second.incoming));
            lane->second.erase(lane->second.begin());
            ++turn->second;
        }
        if (lane != held.end() && lane->second.empty()) held.erase(lane);
    }
    return ready;
}

void deliver_batch(natsMsgList& batch, const std::string& own_host, HeldLanes& held, Counters& counters) {
    const Path kivery = kivery_dir();
    std::map<std::string, std::vector<Incoming>> by_target;
    for (int i = 0; i < batch.Count; ++i) {
        natsMsg* raw = std::exchange(batch.Msgs[i], nullptr);
        if (auto incoming = admit(raw, own_host, kivery, counters)) {
            by_target[incoming->parts.to_id].push_back(std::move(*incoming));
        }
    }
    for (auto& [id, messages] : by_target) {
        std::vector<Incoming> ready = in_turn(id, std::move(messages), kivery, held, counters);
        store_for(id, ready, kivery, counters);
    }
}

// A lane whose early messages waited past the bound: the gap is reported and the lane goes on
// from the first of them, never waited on for ever.
void release_gaps(HeldLanes& held, Counters& counters) {
    const Path kivery = kivery_dir();
    const auto now = std::chrono::steady_clock::now();
    const auto cutoff = now - kGapWait;
    for (auto& [key, messages] : held) {
        for (auto& [seq, entry] : messages) {
            if (now - entry.renewed < kHeldRenewEvery) continue;
            ignore_failure(
                natsMsg_InProgress(entry.incoming.message.get(), nullptr),
                "a message not kept is delivered again, which the receiving spool drops as a duplicate");
            entry.renewed = now;
        }
    }
    for (auto lane = held.begin(); lane != held.end();) {
        const bool waited =
            std::ranges::any_of(lane->second, [&](const auto& entry) { return entry.second.since < cutoff; });
        if (!waited) {
            ++lane;
            continue;
        }
        ++counters.gaps;
        std::vector<Incoming> ready;
        std::int64_t expected = lane->second.begin()->first;
        for (auto& [seq, entry] : lane->second) {
            if (seq != expected) break;
            ready.push_back(std::move(entry.incoming));
            ++expected;
        }
        std::erase_if(lane->second, [&](const auto& entry) { return entry.first < expected; });
        const std::string id = lane->first.first;
        store_for(id, ready, kivery, counters);
        lane = lane->second.empty() ? held.erase(lane) : std::next(lane);
    }
}

void receive_side(natsConnection* connection, jsCtx* js, const BridgeRequest& request,
                  Subscription& subscription, Counters& counters, const std::stop_token& stop) {
    HeldLanes held;
    // A fetch returns once it has its whole batch or its time is up: waiting, one message is
    // asked for, so that it comes at once; while messages flow, whole batches, briefly.
    bool flowing = false;
    while (!stopping(stop)) {
        release_gaps(held, counters);
        MessageList batch;
        jsErrCode code = static_cast<jsErrCode>(0);
        const natsStatus s = natsSubscription_Fetch(&batch.list, subscription.get(), flowing ? kBatch : 1,
                                                    flowing ? kFlowingFetchWaitMs : kFetchWaitMs, &code);
        flowing = s == NATS_OK;
        if (s == NATS_OK) {
            deliver_batch(batch.list, request.host, held, counters);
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
    // Offered again at once to the next bridge, not after the acknowledgement wait.
    for (auto& [lane, messages] : held) {
        for (auto& [seq, entry] : messages)
            ignore_failure(natsMsg_Nak(entry.incoming.message.get(), nullptr),
                           "without the refusal it is offered again after the acknowledgement wait");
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
    // Presence goes through a context of its own whose requests give up soon: a stop is not
    // held up by a put the server cannot answer.
    jsOptions presence_options;
    jsOptions_Init(&presence_options);
    presence_options.Wait = kPresenceWaitMs;
    jsCtx* raw_presence_js = nullptr;
    if (natsStatus s = natsConnection_JetStream(&raw_presence_js, connection->get(), &presence_options);
        s != NATS_OK) {
        return fail(failure("cannot use JetStream", s));
    }
    const JetStream presence_js(raw_presence_js);
    kvStore* raw_presence_kv = nullptr;
    if (natsStatus s = js_KeyValue(&raw_presence_kv, presence_js.get(), std::string(kPresenceBucket).c_str());
        s != NATS_OK) {
        return fail(failure("cannot open the presence bucket", s));
    }
    const KeyValue presence_kv(raw_presence_kv);
    // Ready means seen: the others learn of this home before its first change.
    ignore_failure(kvStore_PutString(nullptr, presence_kv.get(), request.host.c_str(),
                                     own_presence(request.host).c_str()),
                   "the presence round writes it again");

    on_ready(
        nlohmann::ordered_json{{"host", request.host}, {"server", request.server}, {"pid", current_pid()}}
            .dump());

    Counters counters;
    std::mutex fault_mutex;
    std::optional<Error> fault;
    std::stop_source stop;
    // Every side ends through here: whatever ends one, error or stop, ends the others.
    auto guarded = [&](auto&& side) {
        try {
            side();
        } catch (const std::exception& error) {
            const std::lock_guard lock(fault_mutex);
            if (!fault) fault = Error::failed(std::string("bridge failed: ") + error.what());
        }
        stop.request_stop();
    };
    {
        std::jthread sender([&] {
            guarded([&] { send_side(publishing->get(), tally, request.host, counters, stop.get_token()); });
        });
        std::jthread presence([&] {
            guarded([&] {
                presence_side(connection->get(), presence_kv.get(), request, counters, stop.get_token());
            });
        });
        guarded([&] {
            receive_side(connection->get(), js.get(), request, *subscription, counters, stop.get_token());
        });
    }
    // Gone at once for the others, not only after the time-to-live; not waited for when the
    // server is out of reach.
    if (natsConnection_Status(connection->get()) == NATS_CONN_STATUS_CONNECTED) {
        ignore_failure(kvStore_Delete(presence_kv.get(), request.host.c_str()),
                       "the entry lapses by its time-to-live");
    }
    ignore_failure(remove_file(presence_file()), "the file may be missing already");
    if (fault) return std::unexpected(*fault);
    return BridgeReport{.forwarded = counters.forwarded,
                        .delivered = counters.delivered,
                        .duplicates = counters.duplicates,
                        .expired = counters.expired,
                        .refused = counters.refused,
                        .retried = counters.retried,
                        .dead_letters = counters.dead_letters,
                        .gaps = counters.gaps,
                        .late = counters.late,
                        .presence_ignored = counters.presence_ignored};
}

}  // namespace

std::expected<BridgeReport, Error> run_bridge(const BridgeRequest& request,
                                              const std::function<void(const std::string&)>& on_ready) {
    if (!is_valid_host_name(request.host)) return fail("not a valid host name: " + request.host);
    const Path dir = bridge_dir();
    if (auto made = kiv::create_directories(dir); !made) {
        return fail("cannot create " + path_to_utf8(dir) + ": " + made.error().message);
    }
    auto lock = FileLock::try_exclusive(join(dir, layout::kBridgeLock));
    if (!lock) {
        if (lock.error().code == std::errc::resource_unavailable_try_again) {
            return fail("a bridge already runs for this home");
        }
        return std::unexpected(lock.error().within("cannot lock the bridge"));
    }
    if (auto written = replace_file(host_file(), request.host); !written) {
        return std::unexpected(written.error().within("cannot write " + path_to_utf8(host_file())));
    }
    auto report = serve(request, on_ready);
    // The client's threads and buffers go with the last object.
    nats_CloseAndWait(2000);
    return report;
}

}  // namespace kiv::bridge
