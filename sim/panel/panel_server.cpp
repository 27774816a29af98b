#include "panel/panel_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "board/live.h"
#include "panel/embedded_files.h"

namespace varnel::sim {

namespace {

constexpr int kThreads = 64;               // at most; event streams hold a thread each while open
// Connections not yet accepted: as many as there are threads, so that pages opened all at once are
// not refused and tried again a second later (the library's own backlog is 5).
constexpr int kBacklog = kThreads;
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr auto kWait = std::chrono::milliseconds(250);
// A stream writes at most this often: a board running faster than the wall clock publishes a slice's
// events every fraction of a millisecond, and they go to the page together (one write, one wake-up
// of the page) instead of one by one. A board at up to twice real time publishes a slice at most this
// often anyway, so its page sees each as soon as before.
constexpr auto kWriteEvery = std::chrono::milliseconds(5);
// An unpaced board runs many virtual seconds a second: its page is written at most every display
// frame or so (the events are the same, in fewer writes and fewer wake-ups of the page and the board).
constexpr auto kWriteEveryUnpaced = std::chrono::milliseconds(20);
constexpr int kKeepAliveEvery = 40;        // waits without events before a comment keeps the stream alive

// The connections' threads: started as connections come, up to `most`, and kept for the next ones
// (a server that is started and stopped, or serves one page, starts a thread or two, not `most`).
class ConnectionThreads : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(std::size_t most) : most_(most) {}
    ~ConnectionThreads() override { shutdown(); }

    void enqueue(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // Every queued job needs a waiting thread of its own: an event stream holds one for good.
        if (jobs_.size() > idle_ && threads_.size() < most_) threads_.emplace_back([this] { work(); });
        else ready_.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return !jobs_.empty() || done_; });
            --idle_;
            if (jobs_.empty()) return;  // shut down, and nothing left to do
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const std::size_t most_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool done_ = false;
};

const char* mime_type(std::string_view path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

const panel::EmbeddedFile* find_file(std::string_view path) {
    if (path == "/") path = "/index.html";
    for (std::size_t i = 0; i < panel::kEmbeddedFileCount; ++i)
        if (path == panel::kEmbeddedFiles[i].path) return &panel::kEmbeddedFiles[i];
    return nullptr;
}

void reply_json(httplib::Response& res, const nlohmann::json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

}  // namespace

PanelAddress parse_panel_address(const std::string& text) {
    PanelAddress a;
    std::string port = text;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
        if (a.host.empty()) throw std::invalid_argument("--panel " + text + ": the host is empty");
    }
    std::size_t used = 0;
    int p = -1;
    try {
        p = std::stoi(port, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (port.empty() || used != port.size() || p < 0 || p > 65535)
        throw std::invalid_argument("--panel " + text + ": the port must be a number from 0 to 65535");
    a.port = p;
    return a;
}

PanelServer::PanelServer(LiveBoard& live, PanelAddress address)
    : live_(live), address_(std::move(address)), server_(std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new ConnectionThreads(kThreads); };
    // The port is this server's alone: a second board asking for it is told it is in use (the
    // library's default would share it, and the kernel would hand each connection to either).
    server_->set_socket_options([this](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listen_fd_ = sock;
    });
    server_->set_payload_max_length(kMaxMessage);
    // One request a connection: the library's threads wait out an idle kept-alive connection (5 s)
    // before a stop can end them, so a run with a page open took that long to end on Ctrl-C.
    server_->set_keep_alive_max_count(1);
    // Replies and the page's files go uncompressed: the library brotli-compresses every one a
    // browser accepts so, at brotli's slowest setting (37 ms for panel.js, about a millisecond for
    // a control reply of 28 bytes), which only costs a panel this small. The request is the
    // library's own object, handed to its handlers as const.
    server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    routes();
}

PanelServer::~PanelServer() { stop(); }

std::string PanelServer::url() const {
    const bool v6 = address_.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address_.host + "]" : address_.host) + ":" + std::to_string(port_) + "/";
}

void PanelServer::start() {
    bool bound = false;
    if (address_.port == 0) {
        port_ = server_->bind_to_any_port(address_.host);
        bound = port_ > 0;
    } else {
        bound = server_->bind_to_port(address_.host, address_.port);
        port_ = address_.port;
    }
    if (!bound)
        throw std::runtime_error("panel: cannot listen on " + address_.host + ":" + std::to_string(address_.port) +
                                 " (the port is in use, or the address is not one of this machine's)");
    ::listen(listen_fd_, kBacklog);  // listening already: this only makes the backlog longer
    listened_ = false;
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listened_ = true;
    });
}

void PanelServer::stop() {
    if (!thread_.joinable()) return;
    // A stop before the listening thread is running would go unheard (a run ended at once, by a
    // signal or a reader gone): wait for it to run first.
    while (!server_->is_running() && !listened_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    thread_.join();
}

void PanelServer::routes() {
    server_->Post("/control", [this](const httplib::Request& req, httplib::Response& res) {
        const nlohmann::json reply = live_.request_text(req.body);
        reply_json(res, reply, reply.contains("error") ? 400 : 200);
    });

    server_->Get("/vcd", [this](const httplib::Request&, httplib::Response& res) {
        const std::string text = live_.vcd();
        if (text.empty()) return reply_json(res, {{"error", "the board has stopped"}}, 503);
        res.set_header("Content-Disposition", "attachment; filename=\"varnel.vcd\"");
        res.set_content(text, "text/plain");
    });

    server_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        if (live_.events().readers() >= kMaxStreams)
            return reply_json(res, {{"error", "too many event streams open"}}, 503);
        auto reader = live_.events().subscribe(kStreamQueue);
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Accel-Buffering", "no");
        auto first = std::make_shared<bool>(true);
        auto idle = std::make_shared<int>(0);
        auto wrote = std::make_shared<std::chrono::steady_clock::time_point>();
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, reader, first, idle, wrote](std::size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_until(*wrote + (live_.unpaced() ? kWriteEveryUnpaced : kWriteEvery));
                std::string out;
                if (*first) {
                    *first = false;
                    out = "retry: 1000\n\n";
                    const std::string state = live_.state_event();
                    if (!state.empty()) out += "data: " + state + "\n\n";
                }
                std::vector<std::string> events;
                // The first state goes out at once, even to a board that stands still (paused, or held
                // by gdb) and publishes nothing until it runs again.
                const std::size_t missed = reader->take(events, out.empty() ? kWait : std::chrono::milliseconds(0));
                // A stream that fell behind lost events; it says so, and the next state event sets it right.
                if (missed) out += "data: {\"missed\": " + std::to_string(missed) + "}\n\n";
                std::size_t size = out.size();
                for (const std::string& e : events) size += e.size() + 8;
                out.reserve(size);
                for (const std::string& e : events) out.append("data: ").append(e).append("\n\n");
                if (out.empty() && reader->closed()) {
                    sink.done();
                    return true;
                }
                if (out.empty() && ++*idle >= kKeepAliveEvery) out = ": alive\n\n";
                if (out.empty()) return true;
                *idle = 0;
                *wrote = std::chrono::steady_clock::now();
                return sink.write(out.data(), out.size());
            },
            [reader](bool) { reader->close(); });
    });

    // Last: the page's own files (the routes above come first).
    server_->Get(R"(/[a-z]*(\.[a-z]+)?)", [](const httplib::Request& req, httplib::Response& res) {
        const panel::EmbeddedFile* f = find_file(req.path);
        if (!f) {
            res.status = 404;
            res.set_content("not found\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_content(reinterpret_cast<const char*>(f->data), f->size, mime_type(f->path));
    });
}

}  // namespace varnel::sim
