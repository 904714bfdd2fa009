// The crate server: one poll() loop serving every client, answering requests
// and sending each running module's words as they fall due.
#pragma once

#include "module.h"
#include "options.h"
#include "wire.h"

#include <csignal>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace ovix::sim {

class Server {
public:
    explicit Server(const Options &opts);
    ~Server();
    // Binds 127.0.0.1 only. false with *error on failure.
    bool Listen(std::string *error);
    uint16_t port() const { return port_; }
    // Serves until *stop becomes non-zero (set from a signal handler).
    // Returns the exit code.
    int Run(volatile std::sig_atomic_t *stop);

private:
    struct Client {
        int fd = -1;
        int id = 0;
        std::vector<uint8_t> rx;
        size_t rx_len = 0;
        std::deque<std::vector<uint8_t>> tx;  // whole messages
        size_t tx_front_sent = 0;
        size_t tx_bytes = 0;
        int module = -1;  // index into modules_
        bool closing = false;  // flush what is queued, then close
        bool write_shut = false;  // all flushed: only the client's end is awaited
        Clock::time_point close_by;
        Clock::time_point last_request;  // or the accept
        uint64_t words_sent = 0;           // of the stream, for --drop-after
        Clock::time_point last_data;      // when the last data block went out, or the start
        // How far the client has taken the stream: bytes ever queued and ever
        // handed to the socket, and where each queued data block ends.
        uint64_t bytes_queued = 0;
        uint64_t bytes_handed = 0;
        struct BlockEnd {
            uint64_t byte;  // bytes_queued after the block
            uint64_t word;  // stream index after the block
        };
        std::deque<BlockEnd> block_ends;
        uint64_t words_taken = 0;
    };

    void Accept();
    size_t Served() const;
    void TakeHangUps();
    Clock::time_point NextData(const Client &c) const;
    void Refuse(int fd);
    bool FellBehind(Client &c, uint64_t due, double word_rate);
    Clock::time_point NextDeadline(Clock::time_point now) const;
    void CloseIdle(Clock::time_point now);
    void ReadFrom(Client &c);
    void WriteTo(Client &c);
    void Handle(Client &c, const wire::Message &m);
    void Queue(Client &c, std::vector<uint8_t> bytes);
    void Reply(Client &c, const wire::Message &m, int32_t status, const uint8_t *body, size_t n);
    void EndWith(Client &c, int32_t status, const char *why);
    void Drop(Client &c);
    void Tick(Clock::time_point now);
    int FindCrate(const uint8_t *serial) const;

    const Options &opts_;
    Clock::time_point epoch_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    int next_client_id_ = 1;
    Clock::time_point accept_paused_until_{};  // out of descriptors: try again later
    bool out_of_descriptors_ = false;           // said so once until an accept works again
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<SimModule> modules_;
    std::vector<uint32_t> scratch_;
    Clock::time_point last_tick_{};  // the last look at the streams
};

}  // namespace ovix::sim
