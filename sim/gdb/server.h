// varnel-sim's GDB server: the board behind a probe, for gdb-multiarch, VS Code (Cortex-Debug) or a
// script. One client at a time over TCP (loopback unless another host is given). Attaching halts
// the board; detaching lets it run on; a client that goes away without detaching leaves it halted
// for the next one. While gdb holds the board nothing on it moves, virtual time included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "board/board.h"
#include "core/debug.h"
#include "gdb/packet.h"

namespace varnel::sim::gdb {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 3333;     // 0: any free port (the one taken is printed)
    bool wait = false;   // hold the board at reset until a debugger attaches
    // The caller has other work while gdb holds the board (a live run serves its panel): run_for
    // then returns at once, no time passed, instead of waiting for the debugger.
    bool yield_while_held = false;
    // Asked when a wait for the debugger is interrupted by a signal: true makes run_for return (no
    // time passed) so that the caller can end the run.
    std::function<bool()> stop_waiting;
};

// "[HOST:]PORT"; throws std::invalid_argument naming the problem.
ServerOptions parse_address(const std::string& text);

class Server {
public:
    // Listens at once; throws std::runtime_error when the address cannot be had ("port in use").
    Server(Board& board, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }

    // Runs the board for up to `slice` of virtual time as the debugger lets it: while gdb holds the
    // board this serves gdb and returns without time having passed when gdb has said what to do.
    // False when gdb asked to end the program (kill). `done` must not read the core (a flag).
    bool run_for(Time slice, const std::function<bool()>& done);
    // While something else keeps the board from running (a live run paused from its page): takes a
    // debugger that attaches and answers it, time standing still; a resume waits for run_for.
    // False when gdb asked to end the program (kill).
    bool serve_paused();
    // gdb holds the board (attached and halted, or waiting for the first attach).
    bool held() const noexcept { return halted_; }

private:
    bool run_slice(Time slice, const std::function<bool()>& done);
    bool serve_while_paused();
    bool accept_client(bool block);
    void drop_client();
    bool serve_halted(bool block);  // until gdb resumes (or, not blocking, has said all it has); false: kill
    void poll_running();        // Ctrl-C and disconnects while the board runs
    bool read_some(bool block);  // false: the client is gone
    // Replies go out together: when the server would wait for the client, and when it gives the
    // board back to a caller that does not come straight back with the next packet at hand.
    void send_packet(const std::string& payload);
    void flush();
    void hand_back();
    void send_stop(const DebugStop& stop);
    std::string stop_reply(const DebugStop& stop) const;
    // One command; returns the reply, or nullopt when the reply comes later (resume) or never.
    enum class After { Reply, Resume, Step, Detach, Kill };
    After handle(const std::string& packet, std::string& reply);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string point(std::string_view args, bool insert);
    std::string xfer(std::string_view args);
    std::string flash(std::string_view packet);
    std::string monitor(const std::string& command);

    Board& board_;
    Debugger debugger_;
    ServerOptions options_;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    int port_ = 0;
    PacketReader reader_;
    std::string out_;  // what is still to be sent to the client
    bool no_ack_ = false;
    bool ack_off_next_ = false;
    bool halted_ = false;   // held by the debugger
    bool stepping_ = false;
    std::uint32_t range_lo_ = 0, range_hi_ = 0;  // range stepping (vCont;r)
    bool attached_once_ = false;
    DebugStop last_stop_;
    int last_signal_ = 5;
};

}  // namespace varnel::sim::gdb
