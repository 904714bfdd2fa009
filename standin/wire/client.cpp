#include "client.h"

#include "codes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovix::wire {

namespace {
// One whole message plus a large read, so a read never waits for room.
constexpr size_t kRxCapacity = kMaxMessage + 65536;
}  // namespace

int MillisLeft(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1000000 ? 1000000 : int(ms);
}

ClientConn::ClientConn() = default;

ClientConn::~ClientConn() { Close(); }

void ClientConn::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    wake_mark_ = wake_cap_ = 1;
    head_ = tail_ = consume_ = 0;
    rx_.clear();
    rx_.shrink_to_fit();
}

Fail ClientConn::Connect(uint32_t address, uint16_t port, Clock::time_point deadline)
{
    Close();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Fail::kSocket;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do
            n = ::poll(&p, 1, MillisLeft(deadline));
        while (n < 0 && errno == EINTR);
        if (n == 0) {
            ::close(fd);
            return Fail::kTimeout;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            ::close(fd);
            return Fail::kSocket;
        }
        errno = err;
        rc = err == 0 ? 0 : -1;
    }
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        return err == ECONNREFUSED ? Fail::kRefused : Fail::kSocket;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    wake_mark_ = 1;
    fd_ = fd;
    NoteReceiveBuffer();
    rx_.resize(kRxCapacity);
    return Fail::kNone;
}

void ClientConn::NoteReceiveBuffer()
{
    // The system cuts a low-water mark above half the buffer it gave,
    // without a word; a mark within that half always takes effect.
    int given = 0;
    socklen_t given_len = sizeof given;
    wake_cap_ = ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &given, &given_len) == 0 && given > 2 ? given / 2 : 1;
}

void ClientConn::SetWakeMark(size_t bytes)
{
    if (bytes > size_t(wake_cap_) && wake_cap_ < kMaxReceiveBuffer) {
        // Twice the bytes, so that the buffer's own bookkeeping of many
        // small messages does not fill it before they are all there.
        const int ask = bytes >= size_t(kMaxReceiveBuffer) / 2 ? kMaxReceiveBuffer : int(2 * bytes);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
        NoteReceiveBuffer();
    }
    const int mark = bytes <= 1 ? 1 : bytes >= size_t(wake_cap_) ? wake_cap_ : int(bytes);
    if (mark == wake_mark_)
        return;
    // Should the system refuse, the old mark stays and is tried again next
    // time; a mark of 1 is the system's own default and never refused.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0)
        wake_mark_ = mark;
}

Fail ClientConn::Send(uint8_t type, const uint8_t *payload, size_t length, uint32_t *id,
                      Clock::time_point deadline)
{
    if (fd_ < 0)
        return Fail::kClosed;
    // A reply is small: a mark left from a receive would sleep through it.
    SetWakeMark(1);
    *id = next_id_++;
    tx_.clear();
    if (!AppendRequest(tx_, type, *id, payload, length))
        return Fail::kMalformed;
    size_t sent = 0;
    while (sent < tx_.size()) {
        ssize_t n = ::send(fd_, tx_.data() + sent, tx_.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            int r = ::poll(&p, 1, MillisLeft(deadline));
            if (r == 0)
                return Fail::kTimeout;
            if (r < 0 && errno != EINTR)
                return Fail::kSocket;
            continue;
        }
        return (errno == EPIPE || errno == ECONNRESET) ? Fail::kClosed : Fail::kSocket;
    }
    return Fail::kNone;
}

Fail ClientConn::Next(Message *out, Clock::time_point deadline, size_t wake_bytes)
{
    if (fd_ < 0)
        return Fail::kClosed;
    head_ += consume_;
    consume_ = 0;
    bool looked_again = false;
    for (;;) {
        const ParseResult r = ParseMessage(Direction::kToClient, rx_.data() + head_, tail_ - head_, out);
        if (r == ParseResult::kOk) {
            consume_ = out->size;
            return Fail::kNone;
        }
        if (r != ParseResult::kNeedMore)
            return Fail::kMalformed;
        if (head_ == tail_) {
            head_ = tail_ = 0;
        } else if (rx_.size() - tail_ < 65536) {
            std::memmove(rx_.data(), rx_.data() + head_, tail_ - head_);
            tail_ -= head_;
            head_ = 0;
        }
        // Bytes wanted from the first one not handed out: what the caller
        // asked for, and at least the whole of the message begun.
        const size_t have = tail_ - head_;
        size_t wanted = wake_bytes > have ? wake_bytes : have + 1;
        if (have >= 8) {
            const size_t begun = kHeaderSize + Get32(rx_.data() + head_ + 4);
            if (begun > wanted)
                wanted = begun;
        }
        // Once the deadline has passed, what has arrived is taken as it is.
        const int left = MillisLeft(deadline);
        SetWakeMark(left > 0 ? wanted - have : 1);
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail::kSocket;
        if (n == 0) {
            // Once more with the deadline passed, for what came short of the mark.
            if (wake_mark_ > 1 && !looked_again) {
                looked_again = true;
                continue;
            }
            return Fail::kTimeout;
        }
        const ssize_t got = ::recv(fd_, rx_.data() + tail_, rx_.size() - tail_, 0);
        if (got > 0) {
            tail_ += size_t(got);
            continue;
        }
        if (got == 0)
            return Fail::kClosed;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            continue;
        return errno == ECONNRESET ? Fail::kClosed : Fail::kSocket;
    }
}

Fail Call(ClientConn &conn, uint8_t type, const uint8_t *payload, size_t length,
          Clock::time_point deadline, Message *reply, int32_t *bye_status)
{
    *bye_status = 0;
    uint32_t id = 0;
    Fail f = conn.Send(type, payload, length, &id, deadline);
    // A server that said farewell and closed may have refused the request
    // too; what it sent before closing still names the reason.
    const bool send_closed = f == Fail::kClosed && conn.IsOpen();
    if (f != Fail::kNone && !send_closed)
        return f;
    for (;;) {
        const Fail next = conn.Next(reply, send_closed ? Clock::now() : deadline);
        if (next != Fail::kNone)
            return send_closed ? Fail::kClosed : next;
        if (reply->type == kData)
            continue;
        if (reply->type == kBye) {
            *bye_status = int32_t(Get32(reply->payload));
            if (*bye_status == kModServerFull) {
                NoteServerMaximum(Get32(reply->payload + 4));
                return Fail::kServerFull;
            }
            return Fail::kClosed;
        }
        if (send_closed)
            return Fail::kClosed;
        if (reply->type != (type | kReplyBit) || reply->id != id)
            return Fail::kMalformed;
        return Fail::kNone;
    }
}

}  // namespace ovix::wire
