#include "panel/panel_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "board/live.h"
#include "panel/embedded_files.h"

namespace varnel::sim {

namespace {

constexpr int kThreads = 64;               // event streams hold a thread each while open
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr auto kWait = std::chrono::milliseconds(250);
constexpr int kKeepAliveEvery = 40;        // waits without events before a comment keeps the stream alive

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
    server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server_->set_payload_max_length(kMaxMessage);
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
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, reader, first, idle](std::size_t, httplib::DataSink& sink) {
                std::string out;
                if (*first) {
                    *first = false;
                    out = "retry: 1000\n\n";
                    const std::string state = live_.state_event();
                    if (!state.empty()) out += "data: " + state + "\n\n";
                }
                std::vector<std::string> events;
                const std::size_t missed = reader->take(events, kWait);
                // A stream that fell behind lost events; it says so, and the next state event sets it right.
                if (missed) out += "data: {\"missed\": " + std::to_string(missed) + "}\n\n";
                for (const std::string& e : events) out += "data: " + e + "\n\n";
                if (out.empty() && reader->closed()) {
                    sink.done();
                    return true;
                }
                if (out.empty() && ++*idle >= kKeepAliveEvery) out = ": alive\n\n";
                if (out.empty()) return true;
                *idle = 0;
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
