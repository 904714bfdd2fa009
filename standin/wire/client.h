// The client end of one connection to the crate server: connect with a
// deadline, send a request, take the next whole message. Every wait is a
// poll() bounded by the caller's deadline; nothing spins.
#pragma once

#include "wire.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace ovix::wire {

// How long either library waits for the crate server to answer a request.
inline constexpr int kReplyTimeoutMs = 3000;

// The receive buffer each connection asks for at first; the system doubles
// it. Words the system holds for a client that does not read are words the
// server believes taken, so a small buffer keeps the lag the server sees
// close to the real one. A low-water mark above half of what the system
// gives is cut to that half, so a wait for more bytes than that first
// raises the buffer to twice their number (never above kMaxReceiveBuffer).
inline constexpr int kReceiveBuffer = 16384;
inline constexpr int kMaxReceiveBuffer = 1 << 22;

using Clock = std::chrono::steady_clock;

enum class Fail {
    kNone,
    kRefused,    // nothing listens at the endpoint
    kTimeout,    // the deadline passed first
    kClosed,     // the server closed or reset the connection
    kMalformed,  // the server broke the message format, or a request would
    kSocket,     // the system refused a socket call
    kServerFull, // the server refused the connection: it serves its maximum
};

class ClientConn {
public:
    ClientConn();
    ~ClientConn();
    ClientConn(const ClientConn &) = delete;
    ClientConn &operator=(const ClientConn &) = delete;

    // address in host order (0x7F000001 is 127.0.0.1).
    Fail Connect(uint32_t address, uint16_t port, Clock::time_point deadline);
    // Sends one request; *id gets the request id it carries.
    Fail Send(uint8_t type, const uint8_t *payload, size_t length, uint32_t *id,
              Clock::time_point deadline);
    // The next whole message. out->payload stays valid until the next call.
    // A deadline already passed still takes what has arrived. When no whole
    // message is buffered, the wait sleeps until about wake_bytes bytes
    // (counted from the first byte not yet handed out, whole messages only)
    // can be read, or the message begun is complete, whichever is more; 0
    // wakes for any byte. The socket's low-water mark is set for each wait;
    // a farewell, an end or an error wakes the wait at once whatever it is.
    Fail Next(Message *out, Clock::time_point deadline, size_t wake_bytes = 0);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

private:
    // Sets the socket's receive low-water mark (1 to wake_cap_) unless it
    // is already that; raises the receive buffer first when it is too small.
    void SetWakeMark(size_t bytes);
    // Reads back the receive buffer the system gave: wake_cap_ is half of it.
    void NoteReceiveBuffer();

    int fd_ = -1;
    int wake_mark_ = 1;   // the socket's SO_RCVLOWAT
    int wake_cap_ = 1;    // the highest mark the receive buffer lets take effect
    std::vector<uint8_t> rx_;
    size_t head_ = 0;     // first unconsumed byte
    size_t tail_ = 0;     // one past the last received byte
    size_t consume_ = 0;  // size of the message handed out last
    uint32_t next_id_ = 1;
    std::vector<uint8_t> tx_;
};

// Sends a request and waits for its reply, discarding data messages that
// come first. A reply of another type or id is kMalformed; a farewell from
// the server is kClosed with its status in *bye_status (else 0), except the
// refusal of a full server: kServerFull, its limit noted for CodeText.
Fail Call(ClientConn &conn, uint8_t type, const uint8_t *payload, size_t length,
          Clock::time_point deadline, Message *reply, int32_t *bye_status);

// Milliseconds left until deadline, rounded up, never negative.
int MillisLeft(Clock::time_point deadline);

}  // namespace ovix::wire
