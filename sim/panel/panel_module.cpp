/*
 * Exports the panel server's open, url and close functions as one C-linkage table.
 */
#include "panel/panel_module.h"

#include <memory>

#include "panel/panel_server.h"

namespace {

using varnel::sim::PanelServer;

// The unique_ptr frees the server if start() throws; on success the caller owns it.
PanelServer* open(varnel::sim::LiveBoard& live, const std::string& address) {
    auto server = std::make_unique<PanelServer>(live, varnel::sim::parse_panel_address(address));
    server->start();
    return server.release();
}

std::string url(const PanelServer& server) { return server.url(); }

void close(PanelServer* server) { delete server; }

}  // namespace

extern "C" const varnel::sim::PanelModule varnel_panel_module = {open, url, close};
