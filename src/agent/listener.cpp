#include "agent/listener.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "agent/watch.hpp"
#include "base/text.hpp"
#include "home/presence.hpp"
#include "os/peer.hpp"
#include "os/socket.hpp"
#include "os/wait.hpp"
#include "store/relay.hpp"
#include "store/spool.hpp"
#include "wire/protocol.hpp"

namespace kiv::agent {

namespace {

using Clock = std::chrono::steady_clock;

// How often the loop looks for a reason to end (and, on Windows, at the termination flag).
constexpr std::chrono::milliseconds kEndCheck = kTerminationCheck;
// What one connection may read in a turn before the others get theirs.
constexpr std::size_t kReadPerTurn = 1 << 20;
// Bodies waiting for the store beyond this stop the reading until it catches up.
constexpr std::size_t kQueueLimit = std::size_t{256} << 20;
constexpr int kStoreAttempts = 5;
// A connection just accepted (or just past a frame) is spared from making room for another
// this long: time enough for a real sender's first bytes to arrive.
constexpr std::chrono::milliseconds kFresh{200};

// A message, with the key its frame carried (if any), and the connection it came on.
struct Received {
    std::uint64_t connection;
    KeyedMessage message;
};

// A connection done with once its frames are committed: one whose sender has ended its side
// gets the answer; a quiet one (its sender went silent, or the listener is ending) was never
// ended by its sender, so nothing is written on it and it is only ended in order.
struct Finished {
    std::uint64_t serial;
    Socket socket;
    bool quiet = false;
};

std::string pid_text(Pid pid) {
    return "pid " + std::to_string(pid);
}

// Who holds the perch other than this process: the registry row's live process, or a live
// listener recorded in info.json.
std::optional<std::string> other_owner(std::string_view id, const Path& kivery, Pid self) {
    const std::optional<ListenerHolder> holder = listener_holding(id, kivery, self);
    if (!holder) return std::nullopt;
    if (!holder->address) return pid_text(holder->pid);
    return pid_text(holder->pid) + " at " +
           (holder->address->empty() ? "an unreadable address" : *holder->address);
}

// Stores what the network side hands over, on a thread of its own, one transaction for all
// that waits: the network side never waits for a commit, and a burst costs one commit. A frame
// whose key the spool already holds (its sender queued it itself) is not stored again. It also
// answers each finished connection once everything that came on it is committed: an orderly end
// when it is, a reset when it is not.
class Store {
public:
    Store(Path dir, const Os& os) : dir_(std::move(dir)), os_(os), thread_([this] { run(); }) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() { finish(); }

    void push(std::vector<Received>& messages, std::vector<Finished>& finished) {
        if (messages.empty() && finished.empty()) return;
        {
            const std::lock_guard lock(mutex_);
            for (Received& message : messages) {
                bytes_ += message.message.message.body.size() + message.message.message.from.size();
                pending_.push_back(std::move(message));
            }
            for (Finished& connection : finished) answers_.push_back(std::move(connection));
        }
        messages.clear();
        finished.clear();
        wake_.notify_one();
    }

    bool over_limit() {
        const std::lock_guard lock(mutex_);
        return bytes_ > kQueueLimit;
    }

    // Stores and answers what is still queued, then stops the thread.
    void finish() {
        {
            const std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    std::uint64_t stored() const { return stored_; }
    std::uint64_t lost() const { return lost_; }

private:
    void run() {
        for (;;) {
            std::vector<Received> batch;
            std::vector<Finished> answers;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return closing_ || !pending_.empty() || !answers_.empty(); });
                if (pending_.empty() && answers_.empty()) return;
                batch.swap(pending_);
                answers.swap(answers_);
                bytes_ = 0;
            }
            if (!batch.empty() && !store(batch)) {
                for (const Received& message : batch) failed_.insert(message.connection);
            }
            // Every message of these connections came in this batch or an earlier one.
            for (Finished& connection : answers) {
                if (failed_.erase(connection.serial) != 0) continue;
                // Otherwise the socket closes with a reset: the sender queues the message itself.
                if (connection.quiet) {
                    close_in_order(connection.socket);
                } else {
                    os_.acknowledge(connection.socket);
                }
            }
        }
    }

    bool store(const std::vector<Received>& batch) {
        std::vector<KeyedMessage> messages;
        messages.reserve(batch.size());
        for (const Received& received : batch) messages.push_back(received.message);
        // Gives up well before a waiting sender does, so that the sender learns the outcome.
        const auto give_up = Clock::now() + kCommitPatience;
        for (int attempt = 1; Clock::now() < give_up; ++attempt) {
            // A removed perch is not brought back for messages nobody will read.
            if (!kiv::is_directory(dir_)) break;
            try {
                if (const auto stored =
                        and_then(Relay::open(dir_, Checkpoint::OnClose, os_),
                                 [&](const Relay& relay) { return relay.insert_once_many(messages); })) {
                    stored_ += static_cast<std::uint64_t>(*stored);
                    return true;
                }
            } catch (const std::exception&) {
                break;  // a fatal condition (the clock) that another attempt will not cure
            }
            std::this_thread::sleep_for(
                std::min(std::chrono::milliseconds(100 * attempt),
                         std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now())));
        }
        lost_ += batch.size();
        return false;
    }

    Path dir_;
    const Os& os_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Received> pending_;
    std::vector<Finished> answers_;
    std::set<std::uint64_t> failed_;  // connections with a message that could not be stored
    std::size_t bytes_ = 0;
    bool closing_ = false;
    std::atomic<std::uint64_t> stored_{0};
    std::atomic<std::uint64_t> lost_{0};
    std::thread thread_;  // last: starts once the rest exists
};

// Whose connection it is, as far as the system could say when asked.
struct Owner {
    bool asked = false;
    PeerOwner last = PeerOwner::Unknown;  // the latest answer
    bool decided() const { return last == PeerOwner::Own || last == PeerOwner::Other; }
    // The system could not be asked last time: worth asking again as bytes arrive.
    bool unanswered() const { return asked && last == PeerOwner::Unknown; }
};

struct Connection {
    Socket socket;
    FrameReader reader;
    Clock::time_point last_progress;
    // When it was accepted, its last frame ended or its current frame began, and the bytes
    // since: what its pace is measured on.
    Clock::time_point since;
    std::size_t bytes_since = 0;
    SocketAddress peer;
    SocketAddress local;
    std::uint64_t serial = 0;
    Owner owner = {};
    // A frame of it went to the store: a reset now would make its sender send that frame again.
    bool delivered = false;
    // Bytes were waiting and the memory bound had less room than this: not read again until
    // there is more.
    std::optional<std::size_t> starved{};
    bool closed = false;  // done with; removed at the end of the turn
};

class Server {
public:
    Server(const ServeLimits& limits, const Os& os, Store& store, ListenReport& report)
        : limits_(limits), os_(os), store_(store), report_(report), buffer_(FrameReader::kPiece, '\0') {}

    EndReason serve(const Socket& listening, const Path& dir, const std::optional<ProcessWatch>& watch) {
        auto next_check = Clock::now();
        std::optional<Clock::time_point> paused_since;
        std::vector<PollItem> items;
        std::vector<std::size_t> polled;
        for (;;) {
            auto now = Clock::now();
            if (now >= next_check) {
                if (const auto reason = end_requested(dir, watch)) return *reason;
                next_check = now + kEndCheck;
            }
            // While the store catches up nothing is read, and no sender is charged for the wait.
            const bool reading = !store_.over_limit();
            if (!reading && !paused_since) paused_since = now;
            if (reading && paused_since) {
                shift_clocks(now - *paused_since);
                paused_since.reset();
            }
            count_held();
            const bool full = connections_.size() >= limits_.max_connections;
            const bool accepting = reading && (!full || evictable(now));
            items.clear();
            polled.clear();
            if (accepting) items.push_back(PollItem{listening.handle()});
            if (reading) {
                for (std::size_t i = 0; i < connections_.size(); ++i) {
                    const Connection& connection = connections_[i];
                    if (connection.starved && room() <= *connection.starved) continue;
                    items.push_back(PollItem{connection.socket.handle()});
                    polled.push_back(i);
                }
            }
            const auto next = reading ? next_deadline(next_check, full && !accepting) : next_check;
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration::zero()));
            if (items.empty()) {
                std::this_thread::sleep_for(wait);
            } else if (!wait_sockets(items, wait)) {
                // A signal: look at once. A wait that fails for another reason must not spin.
                if (!termination_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                next_check = Clock::now();
                continue;
            }
            now = Clock::now();
            // Existing connections first: accepting adds to the list the items were built from.
            const std::size_t first = accepting ? 1 : 0;
            for (std::size_t k = 0; k < polled.size(); ++k) {
                Connection& connection = connections_[polled[k]];
                if (items[first + k].ready && !connection.closed && !read_connection(connection, now)) {
                    connection.closed = true;
                }
            }
            if (reading) {
                for (Connection& connection : connections_) {
                    if (!connection.closed && expired(connection, now)) {
                        if (connection.reader.mid_frame()) ++report_.dropped;
                        end_quietly(connection);
                        connection.closed = true;
                    }
                }
            }
            std::erase_if(connections_, [](const Connection& connection) { return connection.closed; });
            if (accepting && items[0].ready) accept_waiting(listening, now);
            store_.push(messages_, finished_);
        }
    }

    // Takes what has already arrived on every connection; those whose sender has finished are
    // answered once stored, the rest are reset so that their senders queue for themselves.
    void drain() {
        const auto now = Clock::now();
        count_held();
        for (Connection& connection : connections_) {
            if (connection.closed || !read_connection(connection, now)) continue;
            if (connection.reader.mid_frame()) ++report_.dropped;
            end_quietly(connection);
        }
        connections_.clear();
        store_.push(messages_, finished_);
    }

private:
    static std::optional<EndReason> end_requested(const Path& dir, const std::optional<ProcessWatch>& watch) {
        if (termination_requested()) return EndReason::Termination;
        if (!kiv::is_directory(dir)) return EndReason::PerchRemoved;
        if (path_exists(join(dir, layout::kPoison))) return EndReason::Poison;
        if (watch && watch->ended()) return EndReason::WatchedProcessEnded;
        return std::nullopt;
    }

    void shift_clocks(Clock::duration paused) {
        for (Connection& connection : connections_) {
            connection.since += paused;
            connection.last_progress += paused;
        }
    }

    void count_held() {
        held_ = 0;
        for (const Connection& connection : connections_) held_ += connection.reader.held();
    }

    std::size_t room() const { return limits_.max_unfinished > held_ ? limits_.max_unfinished - held_ : 0; }

    // How long `bytes` take at the minimum rate.
    Clock::duration at_min_rate(std::size_t bytes) const {
        const auto rate = std::max<std::uint64_t>(limits_.min_rate, 1);
        return std::chrono::microseconds(bytes * std::uint64_t{1000000} / rate);
    }

    // Received less than the minimum rate since it began its frame (or was last idle).
    bool behind(const Connection& connection, Clock::time_point now) const {
        return connection.since + at_min_rate(connection.bytes_since) < now;
    }

    Clock::time_point deadline(const Connection& connection) const {
        if (!connection.reader.mid_frame()) return connection.last_progress + limits_.idle;
        const auto too_slow = connection.since + std::max<Clock::duration>(
                                                     limits_.rate_grace, at_min_rate(connection.bytes_since));
        return std::min(connection.last_progress + limits_.stall, too_slow);
    }

    bool expired(const Connection& connection, Clock::time_point now) const {
        return now >= deadline(connection);
    }

    // When it may make room for a newcomer, at the earliest.
    Clock::time_point evictable_at(const Connection& connection) const {
        if (connection.delivered) return Clock::time_point::max();
        const auto fresh_until = connection.since + kFresh;
        if (!connection.reader.mid_frame()) return fresh_until;
        return std::max(fresh_until, connection.since + at_min_rate(connection.bytes_since));
    }

    Clock::time_point next_deadline(Clock::time_point next_check, bool waiting_for_room) const {
        Clock::time_point next = next_check;
        for (const Connection& connection : connections_) {
            next = std::min(next, deadline(connection));
            // A connection that may never be evicted says so with the clock's end: nothing added.
            if (const Clock::time_point at = evictable_at(connection);
                waiting_for_room && at != Clock::time_point::max())
                next = std::min(next, at + std::chrono::milliseconds(1));
        }
        return next;
    }

    // With every place taken, the connection that makes room for a newcomer: one that has had
    // its chance and is idle (the oldest first) or, failing that, the one furthest below the
    // minimum rate inside its frame. One whose frames went to the store is never chosen.
    std::optional<std::size_t> evictable(Clock::time_point now) const {
        std::optional<std::size_t> chosen;
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            const Connection& connection = connections_[i];
            if (connection.closed || evictable_at(connection) > now || !behind(connection, now)) continue;
            if (!chosen || further_behind(connection, connections_[*chosen], now)) chosen = i;
        }
        return chosen;
    }

    // The lower average rate since `since`; between equals, the one waiting longer.
    static bool further_behind(const Connection& a, const Connection& b, Clock::time_point now) {
        const auto a_time = static_cast<double>((now - a.since).count());
        const auto b_time = static_cast<double>((now - b.since).count());
        const double a_rate = static_cast<double>(a.bytes_since) * b_time;
        const double b_rate = static_cast<double>(b.bytes_since) * a_time;
        return a_rate < b_rate || (a_rate == b_rate && a.since < b.since);
    }

    // A connection whose sender has not ended its side, between frames, of which frames went to
    // the store: ended in order once they are committed, with nothing written on it, so that a
    // sender that never reads is not reset for frames that are stored. Any other is reset.
    void end_quietly(Connection& connection) {
        if (!connection.delivered || connection.reader.mid_frame()) return;
        finished_.push_back(Finished{connection.serial, std::move(connection.socket), true});
    }

    // Resets a connection whose sender will queue for itself, and frees what it held at once.
    void drop(Connection& connection) {
        if (connection.reader.mid_frame()) ++report_.dropped;
        held_ -= connection.reader.held();
        connection.reader = FrameReader(limits_.max_payload);
        connection.socket.reset();
        connection.closed = true;
    }

    // Frees memory for `asker` by resetting, furthest first, the connections further from
    // finishing their frame than it is.
    bool make_room(const Connection& asker) {
        const std::size_t needed = asker.reader.growth();
        while (room() < needed) {
            Connection* victim = nullptr;
            for (Connection& connection : connections_) {
                if (&connection == &asker || connection.closed || connection.delivered ||
                    connection.reader.held() == 0 ||
                    connection.reader.remaining() <= asker.reader.remaining()) {
                    continue;
                }
                if (!victim || connection.reader.remaining() > victim->reader.remaining())
                    victim = &connection;
            }
            if (victim == nullptr) return false;
            drop(*victim);
        }
        return true;
    }

    void accept_waiting(const Socket& listening, Clock::time_point now) {
        for (;;) {
            std::optional<std::size_t> victim;
            if (connections_.size() >= limits_.max_connections) {
                victim = evictable(now);
                if (!victim) return;
            }
            std::optional<Accepted> accepted = os_.accept(listening);
            if (!accepted) return;
            if (victim) {
                drop(connections_[*victim]);
                connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(*victim));
            }
            // From here until its frames are committed, closing (or dying) resets the connection.
            // Nothing is written on it before its sender has ended its side.
            reset_on_close(accepted->socket);
            Connection connection{.socket = std::move(accepted->socket),
                                  .reader = FrameReader(limits_.max_payload),
                                  .last_progress = now,
                                  .since = now,
                                  .peer = accepted->peer,
                                  .local = accepted->local,
                                  .serial = ++serials_};
            if (owner_shows_on_connect()) ask_owner(connection);
            if (connection.owner.last == PeerOwner::Other) {
                ++report_.refused;
                continue;  // reset at once, nothing read
            }
            connections_.push_back(std::move(connection));
        }
    }

    // Whose connection it is, asked while its sender is most likely still there: as it is
    // accepted (where the system can say by then), as its bytes arrive while the system could
    // not answer, and as a frame completes. A definite answer is kept for the connection.
    void ask_owner(Connection& connection) {
        if (connection.owner.decided()) return;
        connection.owner.asked = true;
        connection.owner.last = os_.peer_owner(connection.peer, connection.local);
    }

    // Frames are stored from a sender of this user, and from one the system can no longer name
    // because its socket is already gone (a sender that closes at once, or resets); never from
    // another user's, nor while the system cannot be asked.
    bool storable(Connection& connection) {
        ask_owner(connection);
        return connection.owner.last == PeerOwner::Own || connection.owner.last == PeerOwner::Gone;
    }

    // False when the connection is done with here: handed to the store to be answered, or
    // dropped (a reset, since nothing acknowledged it).
    bool read_connection(Connection& connection, Clock::time_point now) {
        if (connection.owner.unanswered()) ask_owner(connection);
        if (connection.owner.last == PeerOwner::Other) {
            ++report_.refused;
            return false;
        }
        std::size_t taken = 0;
        bool signalled = true;  // the wait saw bytes (or the end) waiting
        while (taken < kReadPerTurn) {
            const std::size_t most = connection.reader.acceptable(room(), buffer_.size());
            if (most == 0) {
                if (signalled && make_room(connection)) continue;
                if (signalled) connection.starved = room();
                return true;
            }
            const IoResult result = read_some(connection.socket, buffer_.data(), most);
            signalled = false;
            if (result.status == IoStatus::WouldBlock) return true;
            if (result.status == IoStatus::End && !connection.reader.mid_frame()) {
                finished_.push_back(Finished{connection.serial, std::move(connection.socket)});
                return false;
            }
            if (result.status != IoStatus::Done) {
                if (connection.reader.mid_frame()) ++report_.dropped;  // cut off
                return false;
            }
            taken += result.count;
            connection.starved.reset();
            connection.last_progress = now;
            if (!connection.reader.mid_frame()) {
                connection.since = now;
                connection.bytes_since = 0;
            }
            connection.bytes_since += result.count;
            const std::size_t held_before = connection.reader.held();
            const bool readable =
                connection.reader.feed(std::string_view(buffer_.data(), result.count), payloads_);
            held_ = held_ - held_before + connection.reader.held();
            const bool complete = !payloads_.empty();
            if (complete && !storable(connection)) {
                ++report_.refused;
                payloads_.clear();
                return false;
            }
            if (complete) {
                connection.since = now;
                connection.bytes_since = 0;
            }
            bool all_good = true;
            for (std::string& payload : payloads_) {
                if (auto message = message_from_payload(std::move(payload))) {
                    messages_.push_back(Received{
                        connection.serial,
                        KeyedMessage{std::move(message->key), NewMessage{.from = std::move(message->from),
                                                                         .body = std::move(message->body),
                                                                         .reply_to = message->reply_to}}});
                    connection.delivered = true;
                } else {
                    ++report_.dropped;
                    all_good = false;
                }
            }
            payloads_.clear();
            if (!readable) ++report_.dropped;  // announced more than the limit
            // A connection with a frame that is not stored must not be acknowledged.
            if (!readable || !all_good) return false;
        }
        return true;
    }

    const ServeLimits& limits_;
    const Os& os_;
    Store& store_;
    ListenReport& report_;
    std::vector<Connection> connections_;
    std::size_t held_ = 0;  // by the unfinished frames of all connections
    std::uint64_t serials_ = 0;
    std::string buffer_;
    std::vector<std::string> payloads_;
    std::vector<Received> messages_;
    std::vector<Finished> finished_;
};

}  // namespace

std::string_view end_reason_text(EndReason reason) {
    switch (reason) {
        case EndReason::Termination:
            return "termination request";
        case EndReason::Poison:
            return "poison marker";
        case EndReason::PerchRemoved:
            return "perch directory removed";
        case EndReason::WatchedProcessEnded:
            return "watched process ended";
    }
    return "unknown";
}

std::string rfc3339_utc_now() {
    return rfc3339_utc(now_unix_seconds());
}

std::expected<ListenReport, Error> run_listener(const ListenRequest& request,
                                                const std::function<void(const ListenOutcome&)>& on_ready) {
    const std::string& id = request.id.str();
    const Pid self = current_pid();
    const Path kivery = kivery_dir();
    const Path dir = join(kivery, id);
    const auto already = [&id](const std::string& who) {
        return fail(id + " already has a listener: " + who);
    };

    // Looked at before anything is written, then again once the claim is held: a listener
    // that finished starting in between holds the claim or shows here.
    if (auto owner = other_owner(id, kivery, self)) return already(*owner);
    const std::optional<ProcessWatch> watch =
        request.watch_pid ? ProcessWatch::open(*request.watch_pid) : std::nullopt;
    if (request.watch_pid && !watch) {
        return fail("process " + std::to_string(*request.watch_pid) + " is not running");
    }
    if (auto made = kiv::create_directories(dir); !made) {
        return std::unexpected(made.error().within("cannot create the perch directory"));
    }
    auto claim = FileLock::try_exclusive(join(kivery, layout::listen_claim(id)));
    if (!claim) {
        if (claim.error().code != std::errc::resource_unavailable_try_again) {
            return std::unexpected(claim.error().within("cannot claim the perch"));
        }
        const auto info = read_info(dir);
        const bool known = info && info->pid.index() == 0;
        return already(known ? pid_text(std::get<0>(info->pid))
                             : std::string("another kiv listen is starting"));
    }
    if (auto owner = other_owner(id, kivery, self)) return already(*owner);

    auto listening = listen_on_loopback(request.port);
    if (!listening) {
        return std::unexpected(
            listening.error().within("cannot listen on 127.0.0.1:" + std::to_string(request.port)));
    }
    const std::string address = "127.0.0.1:" + std::to_string(listening->address.port);

    // A stop request left for an earlier process is not meant for this one.
    ignore_failure(remove_file(join(dir, layout::kPoison)), "usually there is none");
    const std::string started = rfc3339_utc_now();
    std::error_code cwd_error;
    const Path cwd = std::filesystem::current_path(cwd_error);
    const InfoJson info{.kiv_id = id,
                        .started = started,
                        .mode = "listen",
                        .pid = self,
                        .session_id = request.session_id,
                        .state = request.state,
                        .parent_pid = request.watch_pid,
                        .parent_id = std::nullopt,
                        .agent_id = std::nullopt,
                        .cwd = cwd_error ? std::nullopt : std::optional<std::string>(path_to_utf8(cwd))};
    const Os& os = request.os;
    if (auto written = os.replace_file(join(dir, layout::kInfo), render_info(info)); !written) {
        return std::unexpected(written.error().within("cannot write info.json"));
    }
    if (auto registered = registry_register(id, address, self, started, kivery); !registered) {
        return std::unexpected(registered.error().within("cannot register in the registry"));
    }
    const Path ready = join(dir, layout::kReady);
    if (auto created = os.create_private_file(ready); !created) {
        ignore_failure(registry_remove_dead(id, self, kivery),
                       "the marker's own failure is the one reported");
        return std::unexpected(created.error().within("cannot create the ready marker"));
    }

    on_ready(ListenOutcome{.id = id, .address = address, .pid = self});
    ListenReport report{.reason = EndReason::Termination};
    {
        Store store(dir, os);
        Server server(request.limits, os, store, report);
        report.reason = server.serve(listening->socket, dir, watch);
        // New senders are refused from here on and fall back to the spool.
        listening->socket.reset();
        server.drain();
        store.finish();
        report.stored = store.stored();
        report.lost = store.lost();
    }
    ignore_failure(registry_remove_dead(id, self, kivery), "an entry left behind is seen dead by its pid");
    ignore_failure(remove_file(ready), "a ready file left behind is seen stale by its dead pid");
    return report;
}

}  // namespace kiv::agent
