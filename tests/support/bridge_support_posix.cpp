#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "os/subprocess.hpp"
#include "support/bridge_support.hpp"
#include "support/listen_support.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace kiv::test {

namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

std::optional<Path> find_on_path(std::string_view name) {
    const std::string path = get_env("PATH").value_or("/usr/bin:/usr/sbin");
    std::string_view rest = path;
    while (!rest.empty()) {
        const std::string_view dir = rest.substr(0, rest.find(':'));
        rest.remove_prefix(std::min(dir.size() + 1, rest.size()));
        const Path candidate = Path(std::string(dir)) / std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

NatsServer::NatsServer(Path program, Path dir, std::optional<std::string> authorization)
    : program_(std::move(program)), dir_(std::move(dir)), port_(free_port()) {
    std::string config = "listen: 127.0.0.1:" + std::to_string(port_) + "\njetstream { store_dir: \"" +
                         (dir_ / "store").string() + "\" }\n";
    if (authorization) config += "authorization { " + *authorization + " }\n";
    write_text(dir_ / "nats.conf", config);
    start();
}

NatsServer::NatsServer(Path program, Path dir, std::uint16_t port, const std::string& config)
    : program_(std::move(program)), dir_(std::move(dir)), port_(port) {
    if (auto made = kiv::create_directories(dir_); !made) {
        throw std::runtime_error("cannot create " + path_to_utf8(dir_) + ": " + made.error().message);
    }
    write_text(dir_ / "nats.conf", config);
    start();
}

std::vector<std::unique_ptr<NatsServer>> NatsServer::cluster(const Path& program, const Path& dir, int size) {
    std::vector<std::uint16_t> clients;
    std::vector<std::uint16_t> routes;
    for (int i = 0; i < size; ++i) {
        clients.push_back(free_port());
        routes.push_back(free_port());
    }
    std::vector<std::unique_ptr<NatsServer>> servers;
    for (int i = 0; i < size; ++i) {
        const Path own = dir / ("n" + std::to_string(i));
        std::string config = "server_name: n" + std::to_string(i) +
                             "\nlisten: 127.0.0.1:" + std::to_string(clients[static_cast<std::size_t>(i)]) +
                             "\njetstream { store_dir: \"" + (own / "store").string() +
                             "\" }\ncluster {\n  name: kiv\n  listen: 127.0.0.1:" +
                             std::to_string(routes[static_cast<std::size_t>(i)]) + "\n  routes: [";
        for (int j = 0; j < size; ++j) {
            if (j != i)
                config +=
                    "\n    nats-route://127.0.0.1:" + std::to_string(routes[static_cast<std::size_t>(j)]);
        }
        config += "\n  ]\n}\n";
        servers.push_back(std::unique_ptr<NatsServer>(
            new NatsServer(program, own, clients[static_cast<std::size_t>(i)], config)));
    }
    return servers;
}

void NatsServer::start() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "nats.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args{program_.string(), "-c", (dir_ / "nats.conf").string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start nats-server");
    pid_ = pid;
    if (!wait_until([&] { return accepts(port_); }, 10s))
        throw std::runtime_error("nats-server did not listen");
}

void NatsServer::kill() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

std::chrono::milliseconds cpu_time(Pid pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long user = 0;
    long long system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoll(field);
        if (i == 15) system = std::stoll(field);
    }
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::optional<Mount> Mount::tmpfs(const Path& dir, std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::nullopt;
    return Mount(dir);
}

Mount::~Mount() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
}

Filler::Filler(Path file) : file_(std::move(file)) {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the filler");
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

Filler::~Filler() {
    ::unlink(file_.c_str());
}

SpoolLock::SpoolLock(const Path& perch) {
    auto db = Db::open(perch / "spool.db", kBusyTimeoutMs);
    if (!db || !db->exec("BEGIN EXCLUSIVE")) throw std::runtime_error("cannot lock the spool");
    db_ = std::move(*db);
}

SpoolLock::~SpoolLock() {
    ignore_failure(db_.exec("ROLLBACK"), "closing the connection lets go of the lock anyway");
}

ProgramRun Home::kiv(const std::vector<std::string>& args) const {
    std::vector<std::string> line{"QVT_HOME=" + qvt().string(), "HOME=" + root.string(), KIV_CLI_PATH};
    line.insert(line.end(), args.begin(), args.end());
    return run_program("/usr/bin/env", line, {});
}

ProgramRun Bridge::try_start() {
    std::vector<std::string> args{"bridge", "--server",       url_, "--host",
                                  host_,    "--presence-ttl", "2",  "--detach"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    ProgramRun run = home_.kiv(args);
    if (run.exit_code == 0) pid_ = nlohmann::json::parse(run.out).at("pid").get<Pid>();
    return run;
}

void Bridge::start() {
    const ProgramRun run = try_start();
    if (run.exit_code != 0) throw std::runtime_error("bridge " + host_ + " did not start: " + run.err);
}

bool Bridge::end(int signal) {
    if (pid_ == 0) return true;
    ::kill(static_cast<pid_t>(pid_), signal);
    // The process reads as ended while its other threads may still hold its files: gone is
    // when its lock on the home is free again.
    const Path lock = home_.qvt() / "bridge" / "bridge.lock";
    const bool gone = wait_until_gone(pid_, 10s) &&
                      wait_until([&] { return FileLock::try_exclusive(lock).has_value(); }, 10s);
    pid_ = 0;
    return gone;
}

}  // namespace kiv::test
