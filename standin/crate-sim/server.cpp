/*
 * Serves the crate protocol on the loopback address from one ppoll loop, which accepts clients,
 * answers their requests and paces their data streams. Received bytes pass through ReadFrom, which
 * cuts them into messages for Handle; replies and the blocks made by Tick leave through Queue and
 * WriteTo. An open module is linked from both sides, by the client's module index and the module's
 * owner, and the two must change together. A dropped client only gets fd -1 and stays in clients_
 * until the end of the round, so code that calls anything that may write or drop must test fd and
 * closing afterwards.
 */
#include "server.h"

#include "codes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovix::sim {

namespace {
// Data blocks are sized to the word rate: at most one a kTick, and none
// before it carries kMinBlockWords words, unless its words have waited
// kMaxHold since the last block. So a fast stream goes out in blocks of
// about kMinBlockWords, a slow one a few times a second.
constexpr auto kTick = std::chrono::milliseconds(20);
// At 8000 words a second this many take 16 ms, so the tick sets the pace and blocks carry about
// 160 words. At 800 they take 160 ms. At 400 they would take 320 ms, so kMaxHold sends about 80
// words first.
constexpr uint64_t kMinBlockWords = 128;
constexpr auto kMaxHold = std::chrono::milliseconds(200);
static_assert(kMaxHold + kTick < std::chrono::milliseconds(int(kMinMaxBehind * 1000)),
              "a client that reads at once is never behind by the words held back");
// How long a closing client may take to read what is still queued before it is cut off.
constexpr auto kCloseGrace = std::chrono::seconds(10);
constexpr auto kLinger = std::chrono::seconds(2);  // for the client's end after a farewell
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Leaves room behind an incomplete message of up to kMaxMessage bytes. With no room left, recv
// would be asked for zero bytes and return 0, which ReadFrom takes for a hang-up.
constexpr size_t kRxCapacity = wire::kMaxMessage + 4096;
constexpr uint32_t kServerVersion = 1;

enum class Needs { kNoModule, kModule, kNotARequest };

// Which requests need an open module. Every message type has its row: the
// target builds with -Werror=switch, so a new type without one does not build.
Needs RequestNeeds(wire::Type type)
{
    switch (type) {
    case wire::kHello:
    case wire::kListCrates:
    case wire::kCrateModules:
    case wire::kOpen:
        return Needs::kNoModule;
    case wire::kGetConfig:
    case wire::kSetAdc:
    case wire::kCalibrate:
    case wire::kStart:
    case wire::kStop:
        return Needs::kModule;
    case wire::kReplyBit:
    case wire::kData:
    case wire::kBye:
        return Needs::kNotARequest;
    }
    // Handle casts the raw type byte, so a value without an enumerator can arrive and ends up
    // here. A default label would do the same but silence the switch warning.
    return Needs::kNotARequest;
}

Clock::duration Seconds(double s)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// Every nonzero slot becomes a module, foreign types included; kOpen refuses those later. Clients
// refer to modules by their index in modules_, so the order must not change while the server
// lives. All modules share one epoch.
Server::Server(const Options &opts) : opts_(opts), epoch_(Clock::now())
{
    for (size_t ci = 0; ci < opts_.crates.size(); ++ci)
        for (int s = 0; s < 16; ++s)
            if (opts_.crates[ci].types[size_t(s)] != 0)
                modules_.emplace_back(opts_, int(ci), s + 1, opts_.crates[ci].types[size_t(s)], epoch_);
}

Server::~Server()
{
    for (auto &c : clients_)
        if (c->fd >= 0)
            ::close(c->fd);
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

// Must succeed before Run. The socket is non-blocking because Accept takes connections until
// accept4 fails. After an error the destructor closes whatever was opened.
bool Server::Listen(std::string *error)
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Allows a restart on the same port while connections of an earlier run are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(opts_.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(opts_.port) + ": " + std::strerror(errno);
        return false;
    }
    // With port 0 the system picks the port, so the real number has to be read back from the
    // socket.
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    return true;
}

int Server::Run(volatile std::sig_atomic_t *stop)
{
    // The stop signals stay blocked except inside ppoll, so one arriving
    // between the check and the wait still wakes it.
    sigset_t block, wait_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    // wait_mask is the caller's mask; the two signals are taken out in case the caller had them
    // blocked already, or ppoll could never be woken by them.
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);

    std::vector<pollfd> fds;
    while (!*stop) {
        // fds[0] is the listener and fds[i] belongs to clients_[i - 1]. This holds only while
        // clients_ keeps its order, so Accept runs after the client loop and removal waits for the
        // end of the round.
        fds.clear();
        const Clock::time_point now = Clock::now();
        // Past the limit the listener is still served, so a connection
        // beyond it hears why at once instead of waiting in the backlog.
        fds.push_back(pollfd{listen_fd_, short(now >= accept_paused_until_ ? POLLIN : 0), 0});
        for (auto &c : clients_) {
            short ev = POLLIN;
            // An idle socket is nearly always writable; asking for POLLOUT with nothing to send
            // would make ppoll return at once, over and over.
            if (c->tx_bytes > 0)
                ev |= POLLOUT;
            fds.push_back(pollfd{c->fd, ev, 0});
        }
        Clock::time_point wake = NextDeadline(now);
        Clock::time_point data = Clock::time_point::max();
        for (const auto &c : clients_)
            data = std::min(data, NextData(*c));
        // Data falls due on the tick's grid: many clients' blocks go out in
        // one round of the loop rather than a round each.
        if (data != Clock::time_point::max()) {
            // Rounds up to the next grid point: data due 45 ms after the epoch wakes the loop at
            // 60 ms, and data due at exactly 40 ms stays at 40 ms.
            const auto ticks = (data - epoch_ + kTick - Clock::duration(1)) / kTick;
            wake = std::min(wake, epoch_ + ticks * kTick);
        }
        timespec ts{};
        timespec *tsp = nullptr;
        if (wake != Clock::time_point::max()) {
            // A deadline already past becomes a zero wait, since ppoll rejects a negative time.
            // With no deadline at all tsp stays null and the wait has no limit.
            const auto left = std::max(Clock::duration::zero(), wake - now);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = time_t(ns / 1000000000);
            ts.tv_nsec = long(ns % 1000000000);
            tsp = &ts;
        }
        const int n = ::ppoll(fds.data(), fds.size(), tsp, &wait_mask);
        if (n < 0 && errno != EINTR) {
            std::perror("ppoll");
            return 1;
        }
        if (n > 0) {
            // Hang-ups first, so a client that has just closed no longer
            // counts against the limit when the next one is accepted.
            for (size_t i = 1; i < fds.size(); ++i) {
                Client &c = *clients_[i - 1];
                if (c.fd < 0)
                    continue;
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    ReadFrom(c);
                // ReadFrom may have dropped the client, so fd is tested again.
                if (c.fd >= 0 && (fds[i].revents & POLLOUT))
                    WriteTo(c);
            }
            if (fds[0].revents & POLLIN)
                Accept();
        }
        // Read anew because a stream started in this round has a start time later than now; Tick
        // must not see a time before it.
        const Clock::time_point after = Clock::now();
        Tick(after);
        for (auto &c : clients_) {
            if (c->fd < 0 || !c->closing)
                continue;
            if (c->tx_bytes == 0 && !c->write_shut) {
                // All said: half-close and wait for the client's end, so its
                // last request does not meet a reset that could hide the farewell.
                ::shutdown(c->fd, SHUT_WR);
                c->write_shut = true;
                // Taking the minimum can only shorten the wait: a 10 s grace drops to 2 s once
                // everything is sent, while an earlier deadline stays.
                c->close_by = std::min(c->close_by, after + kLinger);
            }
            if (after >= c->close_by)
                Drop(*c);
        }
        // Has to come before the erase, which collects every client dropped in this round.
        CloseIdle(after);
        clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                      [](const std::unique_ptr<Client> &c) { return c->fd < 0; }),
                       clients_.end());
    }
    return 0;
}

// Earliest deadline that has nothing to do with data, or max() for none. A client holding a module
// has no idle deadline. Each deadline set here needs a matching action in Run, or the loop would
// wake for it without end.
Clock::time_point Server::NextDeadline(Clock::time_point now) const
{
    Clock::time_point wake = Clock::time_point::max();
    if (now < accept_paused_until_)
        wake = accept_paused_until_;
    const Clock::duration idle = Seconds(opts_.idle_timeout_s);
    for (const auto &c : clients_) {
        if (c->closing)
            wake = std::min(wake, c->close_by);
        else if (c->module < 0)
            wake = std::min(wake, c->last_request + idle);
    }
    return wake;
}

void Server::CloseIdle(Clock::time_point now)
{
    // The test below uses >= so that waking exactly at NextDeadline's time closes the client
    // instead of waiting zero time again.
    const Clock::duration idle = Seconds(opts_.idle_timeout_s);
    for (auto &c : clients_)
        if (c->fd >= 0 && !c->closing && c->module < 0 && now - c->last_request >= idle) {
            std::fprintf(stderr, "ovix-crate-sim: client %d sent no request for %g s and holds no module; closing it\n",
                         c->id, opts_.idle_timeout_s);
            Drop(*c);
        }
}

// Clients served: connected and not being closed after a farewell.
size_t Server::Served() const
{
    return size_t(std::count_if(clients_.begin(), clients_.end(),
                                [](const std::unique_ptr<Client> &c) { return c->fd >= 0 && !c->closing; }));
}

// Takes what every served client has sent, without waiting: a client that
// closed after this round's poll is forgotten before the limit is checked.
void Server::TakeHangUps()
{
    std::vector<pollfd> fds;
    std::vector<Client *> of;
    for (auto &c : clients_)
        if (c->fd >= 0 && !c->closing) {
            // fds[i] and of[i] belong together. The pointers hold because clients_ owns each
            // Client separately and nothing is erased here. Reading may also answer requests that
            // were waiting, not just notice hang-ups.
            fds.push_back(pollfd{c->fd, POLLIN, 0});
            of.push_back(c.get());
        }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0)
        return;
    for (size_t i = 0; i < fds.size(); ++i)
        if (of[i]->fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            ReadFrom(*of[i]);
}

// When the client's next data block falls due; max() for none.
Clock::time_point Server::NextData(const Client &c) const
{
    if (c.fd < 0 || c.closing || c.module < 0 || opts_.stall.count(kStallData))
        return Clock::time_point::max();
    const SimModule &mod = modules_[size_t(c.module)];
    if (!mod.running())
        return Clock::time_point::max();
    const Clock::time_point full = mod.DueAt(mod.produced() + kMinBlockWords);
    // A slave's clock follows its master: looked at every tick.
    if (full == Clock::time_point::max())
        return last_tick_ + kTick;
    // The hold ends kMaxHold after the last block, but not before at least one word exists. The
    // result is the earlier of that and a full block, which itself waits for the tick. At 400
    // words a second a full block is due after 320 ms and the hold after 200 ms, so 200 ms wins.
    // Tick decides by the same rule, and the two must stay in step.
    const Clock::time_point held = std::max(c.last_data + kMaxHold, mod.DueAt(mod.produced() + 1));
    return std::min(held, std::max(full, c.last_data + kTick));
}

// Gives the refused connection a Client that is closing from the start, so Served does not count
// it and Run's usual path delivers the farewell and closes it. It has no receive buffer; ReadFrom
// throws away what a closing client sends. The farewell carries the client limit.
void Server::Refuse(int fd)
{
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->id = next_client_id_++;
    std::vector<uint8_t> bye;
    if (!wire::AppendBye(bye, wire::kModServerFull, uint32_t(opts_.max_clients))) {
        ::close(fd);
        return;
    }
    std::fprintf(stderr, "ovix-crate-sim: client %d refused: already serving %zu clients\n", c->id,
                 opts_.max_clients);
    c->tx_bytes = bye.size();
    c->tx.push_back(std::move(bye));
    c->closing = true;
    c->close_by = Clock::now() + kLinger;
    WriteTo(*c);
    clients_.push_back(std::move(c));
}

void Server::Accept()
{
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays in the backlog; polling the listener
                // again at once would only spin.
                if (!out_of_descriptors_)
                    std::fprintf(stderr, "ovix-crate-sim: accept: %s; new connections wait\n", std::strerror(errno));
                // Remembered so the message appears once per shortage and not at each retry; the
                // next successful accept clears it.
                out_of_descriptors_ = true;
                accept_paused_until_ = Clock::now() + kAcceptPause;
            }
            return;
        }
        out_of_descriptors_ = false;
        // The extra poll over all clients is made only at the limit, where a client that has just
        // left decides whether the new one is served.
        if (Served() >= opts_.max_clients)
            TakeHangUps();
        if (Served() >= opts_.max_clients) {
            Refuse(fd);
            continue;
        }
        // Replies and blocks are small; without this the system could hold one back until earlier
        // data is acknowledged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (opts_.small_socket_buffer) {
            int size = 1;  // the system raises this to its minimum
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->id = next_client_id_++;
        c->rx.resize(kRxCapacity);
        // Starts the idle timeout at the connection, so a client that never sends a request is
        // closed as well.
        c->last_request = Clock::now();
        clients_.push_back(std::move(c));
    }
}

// Does one recv per call; if more is waiting, the next poll reports the socket again. The client
// may be closing or dropped on return.
void Server::ReadFrom(Client &c)
{
    if (c.closing) {
        // Only hang-ups matter now; drain and forget anything the client sends.
        uint8_t sink[4096];
        const ssize_t got = ::recv(c.fd, sink, sizeof sink, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            Drop(c);
        return;
    }
    const ssize_t got = ::recv(c.fd, c.rx.data() + c.rx_len, c.rx.size() - c.rx_len, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        Drop(c);
        return;
    }
    if (got < 0)
        return;
    c.rx_len += size_t(got);
    size_t at = 0;
    // One recv can bring several messages, and handling any of them can end the connection; the
    // rest are then ignored.
    while (c.fd >= 0 && !c.closing) {
        wire::Message m;
        const wire::ParseResult r = wire::ParseMessage(wire::Direction::kToServer, c.rx.data() + at, c.rx_len - at, &m);
        if (r == wire::ParseResult::kNeedMore)
            break;
        if (r != wire::ParseResult::kOk) {
            std::fprintf(stderr, "ovix-crate-sim: client %d sent a malformed message (%s); closing it\n", c.id,
                         wire::ParseResultName(r));
            EndWith(c, wire::kModProtocol, nullptr);
            break;
        }
        // Any well-formed message counts as activity, even one that --stall leaves unanswered.
        c.last_request = Clock::now();
        Handle(c, m);
        at += m.size;
    }
    if (c.fd >= 0) {
        // Moves the incomplete tail to the front so the next recv appends to it. With 100 bytes
        // held and 70 handled, 30 remain.
        std::memmove(c.rx.data(), c.rx.data() + at, c.rx_len - at);
        c.rx_len -= at;
    }
}

// Sends queued messages in order until the socket takes no more. tx_front_sent marks how far the
// front message got, and POLLOUT in Run resumes from there. MSG_NOSIGNAL makes a vanished peer an
// error to handle instead of a SIGPIPE that would end the process.
void Server::WriteTo(Client &c)
{
    while (!c.tx.empty()) {
        std::vector<uint8_t> &front = c.tx.front();
        const ssize_t n = ::send(c.fd, front.data() + c.tx_front_sent, front.size() - c.tx_front_sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            Drop(c);
            return;
        }
        c.tx_front_sent += size_t(n);
        c.tx_bytes -= size_t(n);
        // Counts over the whole connection and is never reset, because FellBehind compares it with
        // the positions in block_ends.
        c.bytes_handed += uint64_t(n);
        if (c.tx_front_sent < front.size())
            return;
        c.tx.pop_front();
        c.tx_front_sent = 0;
    }
}

// Takes ownership of one complete message and tries to send it at once. Afterwards the client may
// be closing, or dropped if sending failed.
void Server::Queue(Client &c, std::vector<uint8_t> bytes)
{
    c.bytes_queued += bytes.size();
    c.tx_bytes += bytes.size();
    c.tx.push_back(std::move(bytes));
    if (c.tx_bytes > opts_.send_queue && !c.closing) {
        // Keep the message already on its way so the stream stays whole,
        // forget the rest, and say why the connection ends.
        while (c.tx.size() > (c.tx_front_sent > 0 ? 1u : 0u)) {
            // The full size is right here: only the front message can be partly sent, and that one
            // is kept.
            c.tx_bytes -= c.tx.back().size();
            c.tx.pop_back();
        }
        std::fprintf(stderr, "ovix-crate-sim: client %d fell too far behind; closing it\n", c.id);
        EndWith(c, wire::kModFellBehind, nullptr);
        return;
    }
    WriteTo(c);
}

// Ends a connection with a farewell behind whatever is still queued. It adds to tx directly, since
// Queue's limit would count the farewell too. A status that AppendBye refuses ends the connection
// without one.
void Server::EndWith(Client &c, int32_t status, const char *why)
{
    if (why)
        std::fprintf(stderr, "ovix-crate-sim: client %d: %s\n", c.id, why);
    std::vector<uint8_t> bye;
    if (!wire::AppendBye(bye, status)) {
        std::fprintf(stderr, "ovix-crate-sim: client %d: no farewell carries status %d; closing it\n", c.id,
                     int(status));
        Drop(c);
        return;
    }
    c.tx_bytes += bye.size();
    c.tx.push_back(std::move(bye));
    c.closing = true;
    c.block_ends.clear();
    c.close_by = Clock::now() + kCloseGrace;
    // The stream is over: the module is free for others at once, while the
    // farewell still waits for the client to read up to it.
    if (c.module >= 0) {
        modules_[size_t(c.module)].Stop();
        modules_[size_t(c.module)].owner = -1;
        c.module = -1;
    }
    WriteTo(c);
}

// Closes at once, discarding unsent messages; a second call does nothing. Clearing tx destroys the
// message WriteTo is working on, which is why WriteTo returns straight after calling this.
void Server::Drop(Client &c)
{
    if (c.fd < 0)
        return;
    ::close(c.fd);
    c.fd = -1;
    // A client that disappears releases its module and stops its stream.
    if (c.module >= 0) {
        SimModule &m = modules_[size_t(c.module)];
        m.Stop();
        m.owner = -1;
        c.module = -1;
    }
    c.tx.clear();
    c.tx_bytes = 0;
    c.block_ends.clear();
}

// Repeats the request's type and id. If the reply cannot be encoded, the connection ends, so the
// client is not left waiting for an answer.
void Server::Reply(Client &c, const wire::Message &m, int32_t status, const uint8_t *body, size_t n)
{
    std::vector<uint8_t> out;
    if (!wire::AppendReply(out, m.type, m.id, status, body, n)) {
        std::fprintf(stderr, "ovix-crate-sim: client %d: the reply to request type 0x%02x (status %d, %zu body bytes) "
                             "does not fit the wire; closing it\n", c.id, unsigned(m.type), int(status), n);
        EndWith(c, wire::kModServerFailure, nullptr);
        return;
    }
    Queue(c, std::move(out));
}

int Server::FindCrate(const uint8_t *serial) const
{
    // A serial that fills the field has no zero byte, so the length must be bounded. If two crates
    // share a serial, the first one is found.
    const size_t len = strnlen(reinterpret_cast<const char *>(serial), wire::kSerialSize);
    const std::string want(reinterpret_cast<const char *>(serial), len);
    for (size_t i = 0; i < opts_.crates.size(); ++i)
        if (opts_.crates[i].serial == want)
            return int(i);
    return -1;
}

// The order of the checks matters: a stalled or failing operation is settled before it can change
// any state, so a forced failure of open leaves the module free. After the Needs checks, mod is
// not null in the cases that use it.
void Server::Handle(Client &c, const wire::Message &m)
{
    if (opts_.stall.count(m.type))
        return;
    if (auto f = opts_.fail.find(m.type); f != opts_.fail.end()) {
        Reply(c, m, f->second, nullptr, 0);
        return;
    }
    SimModule *mod = c.module >= 0 ? &modules_[size_t(c.module)] : nullptr;
    const Needs needs = RequestNeeds(wire::Type(m.type));
    if (needs == Needs::kNotARequest) {
        EndWith(c, wire::kModProtocol, "unexpected request type");
        return;
    }
    if (needs == Needs::kModule && !mod) {
        Reply(c, m, wire::kModNotOpen, nullptr, 0);
        return;
    }
    const Clock::time_point now = Clock::now();
    switch (m.type) {
    case wire::kHello: {
        uint8_t b[8];
        wire::Put32(b, kServerVersion);
        wire::Put32(b + 4, uint32_t(opts_.max_clients));
        Reply(c, m, wire::kOk, b, 8);
        return;
    }
    case wire::kListCrates: {
        // 16 entries of 16 bytes. The zero fill ends shorter serials, and a leading space marks an
        // entry without a crate.
        uint8_t list[wire::kCrateListSize] = {};
        for (size_t i = 0; i < 16; ++i) {
            uint8_t *e = list + 16 * i;
            if (i < opts_.crates.size())
                std::memcpy(e, opts_.crates[i].serial.data(), opts_.crates[i].serial.size());
            else
                e[0] = ' ';
        }
        Reply(c, m, wire::kOk, list, sizeof list);
        return;
    }
    case wire::kCrateModules: {
        const int crate = FindCrate(m.payload);
        if (crate < 0) {
            Reply(c, m, wire::kCrateUnknownCrate, nullptr, 0);
            return;
        }
        uint8_t b[32];
        for (int s = 0; s < 16; ++s)
            wire::Put16(b + 2 * s, opts_.crates[size_t(crate)].types[size_t(s)]);
        Reply(c, m, wire::kOk, b, sizeof b);
        return;
    }
    case wire::kOpen: {
        if (mod) {
            Reply(c, m, wire::kModAlreadyOpen, nullptr, 0);
            return;
        }
        // An empty serial asks for the first crate. The slot number follows in the byte after the
        // serial field.
        const bool any = m.payload[0] == 0;
        const int crate = any ? (opts_.crates.empty() ? -1 : 0) : FindCrate(m.payload);
        const int slot = m.payload[wire::kSerialSize];
        // Checks run from crate to slot to module to owner, and the first failure decides the
        // status. Nothing is claimed unless all of them pass.
        int32_t status = wire::kOk;
        int index = -1;
        if (crate < 0) {
            status = wire::kModNoCrate;
        } else if (slot < 1 || slot > 16) {
            status = wire::kModBadSlot;
        } else {
            for (size_t i = 0; i < modules_.size(); ++i)
                if (modules_[i].crate() == crate && modules_[i].slot() == slot)
                    index = int(i);
            if (index < 0)
                status = wire::kModEmptySlot;
            else if (modules_[size_t(index)].type() != wire::kOvix27Type)
                status = wire::kModNotOvix27;
            else if (modules_[size_t(index)].owner >= 0)
                status = wire::kModBusy;
        }
        if (status == wire::kOk) {
            modules_[size_t(index)].owner = c.id;
            c.module = index;
        }
        Reply(c, m, status, nullptr, 0);
        return;
    }
    case wire::kGetConfig: {
        uint8_t b[wire::kModuleInfoSize + wire::kAdcSettingsSize];
        // The type can be a constant because kOpen admits no other.
        wire::ModuleInfo info{wire::kOvix27Type, 16, 3, 0x0102, 1};
        wire::EncodeInfo(info, b);
        wire::EncodeAdc(mod->adc(), b + wire::kModuleInfoSize);
        Reply(c, m, wire::kOk, b, sizeof b);
        return;
    }
    case wire::kSetAdc: {
        const wire::AdcSettings s = wire::DecodeAdc(m.payload);
        // Settings stay fixed while a stream runs; the word rate that paces it comes from the
        // divider.
        int32_t status = mod->running() ? int32_t(wire::kModRunning) : wire::ValidateAdc(s);
        if (status == wire::kOk)
            mod->Configure(s);
        Reply(c, m, status, nullptr, 0);
        return;
    }
    case wire::kCalibrate: {
        if (mod->running()) {
            Reply(c, m, wire::kModRunning, nullptr, 0);
            return;
        }
        int32_t zero = 0, full = 0;
        mod->MeasureReferences(now, &zero, &full);
        uint8_t b[8];
        wire::Put32(b, uint32_t(zero));
        wire::Put32(b + 4, uint32_t(full));
        Reply(c, m, wire::kOk, b, 8);
        return;
    }
    case wire::kStart: {
        if (!mod->configured() || mod->running()) {
            Reply(c, m, mod->running() ? wire::kModRunning : wire::kModNotConfigured, nullptr, 0);
            return;
        }
        mod->Start(now);
        // These counters belong to one stream. bytes_queued and bytes_handed go on counting,
        // because data of an earlier stream may still be waiting in tx.
        c.block_ends.clear();
        c.words_taken = 0;
        c.words_sent = 0;
        // Makes the first block wait a tick or the hold like the others.
        c.last_data = now;
        const uint32_t fl = opts_.frame_length >= 0 ? uint32_t(opts_.frame_length) : wire::FrameLengthFor(mod->adc());
        uint8_t b[4];
        wire::Put32(b, fl);
        Reply(c, m, wire::kOk, b, 4);
        return;
    }
    case wire::kStop:
        // Blocks already queued still go out ahead of this reply, because tx keeps its order.
        mod->Stop();
        Reply(c, m, wire::kOk, nullptr, 0);
        return;
    default:
        EndWith(c, wire::kModProtocol, "unexpected request type");
        return;
    }
}

void Server::Tick(Clock::time_point now)
{
    const bool stall_data = opts_.stall.count(kStallData) > 0;
    last_tick_ = now;
    // Which crates have a master running, once a round rather than a client.
    std::vector<bool> master(opts_.crates.size(), false);
    for (const SimModule &m : modules_)
        if (m.running() && m.sync() == wire::kSyncMaster && m.crate() >= 0 && size_t(m.crate()) < master.size())
            master[size_t(m.crate())] = true;
    for (auto &cp : clients_) {
        Client &c = *cp;
        if (c.fd < 0 || c.closing || c.module < 0)
            continue;
        SimModule &mod = modules_[size_t(c.module)];
        // The second argument tells a slave whether a master runs in its own crate.
        uint64_t owed = mod.Owed(now, size_t(mod.crate()) < master.size() && master[size_t(mod.crate())]);
        if (stall_data || !mod.running())
            continue;
        // --drop-after N: the words of N × 20 ms, then an abrupt end.
        const uint64_t drop_at = opts_.drop_after < 0 ? UINT64_MAX
                                 : uint64_t(std::ceil(double(opts_.drop_after) * mod.word_rate() * 0.02));
        const auto drop = [&] {
            // An abrupt end after the last block: no farewell message.
            mod.Stop();
            // The module keeps its owner until the connection is closed. Blocks still queued are
            // sent first, as with other closing clients.
            c.closing = true;
            c.close_by = now + kCloseGrace;
        };
        // With N = 3 and 8000 words a second, drop_at is 480 words. At N = 0 the test holds before
        // the first word.
        if (c.words_sent >= drop_at) {
            drop();
            continue;
        }
        const bool due = now - c.last_data >= kTick &&
                         (owed >= kMinBlockWords || (owed > 0 && now - c.last_data >= kMaxHold));
        // Splits a large debt into messages of at most kMaxDataWords. Queue can end or drop the
        // client, so both are tested on each pass. drop_at - words_sent stays above zero, since
        // reaching drop_at sets closing.
        while (due && owed > 0 && !c.closing && c.fd >= 0) {
            const uint64_t n = std::min<uint64_t>({owed, wire::kMaxDataWords, drop_at - c.words_sent});
            // Read before Produce, which moves produced() on; the block must carry the position of
            // its first word.
            const uint64_t first = mod.produced();
            scratch_.clear();
            mod.Produce(n, &scratch_);
            owed -= n;
            std::vector<uint8_t> msg;
            msg.reserve(wire::kHeaderSize + wire::kDataHeadSize + 4 * n);
            if (!wire::AppendData(msg, first, scratch_.data(), scratch_.size())) {
                std::fprintf(stderr, "ovix-crate-sim: client %d: a block of %zu words does not fit the wire\n", c.id,
                             scratch_.size());
                EndWith(c, wire::kModServerFailure, nullptr);
                break;
            }
            // Recorded before Queue, which raises bytes_queued and may clear block_ends if it ends
            // the client. The sum is the position of this message's last byte in everything queued
            // so far.
            c.block_ends.push_back(Client::BlockEnd{c.bytes_queued + msg.size(), first + n});
            Queue(c, std::move(msg));
            c.words_sent += n;
            c.last_data = now;
            if (c.words_sent >= drop_at && c.fd >= 0 && !c.closing)
                drop();
        }
        // Words held back are owed all the same: they count as not taken.
        if (c.fd >= 0 && !c.closing && mod.running() && FellBehind(c, mod.produced() + owed, mod.word_rate())) {
            std::fprintf(stderr, "ovix-crate-sim: client %d is more than %g s of words behind; closing it\n", c.id,
                         opts_.max_behind_s);
            EndWith(c, wire::kModFellBehind, nullptr);
        }
    }
}

// Tells whether the client has yet to take more than max_behind_s of words; due counts from the
// start of the stream. At 5 s and 8000 words a second the limit is 40000 words.
bool Server::FellBehind(Client &c, uint64_t due, double word_rate)
{
    const double limit = opts_.max_behind_s * word_rate;
    // words_taken may be out of date but never too high, so a lag within the limit here is final
    // and spares the system call.
    if (double(due - c.words_taken) <= limit)
        return false;
    // Words count as taken once the client's end has acknowledged them:
    // what waits in the queue or in this side's socket buffer does not, so
    // however large the system lets that buffer grow, it hides no lag.
    int unacked = 0;
    if (::ioctl(c.fd, SIOCOUTQ, &unacked) != 0)
        unacked = 0;
    // The minimum keeps the unsigned difference from wrapping below zero.
    const uint64_t acked = c.bytes_handed - std::min<uint64_t>(c.bytes_handed, uint64_t(std::max(unacked, 0)));
    // A block counts only once its last byte is acknowledged. With blocks ending at bytes 600 and
    // 1100, 1200 bytes handed over and 300 unacknowledged, acked is 900 and just the first counts.
    while (!c.block_ends.empty() && c.block_ends.front().byte <= acked) {
        c.words_taken = c.block_ends.front().word;
        c.block_ends.pop_front();
    }
    return double(due - c.words_taken) > limit;
}

}  // namespace ovix::sim
