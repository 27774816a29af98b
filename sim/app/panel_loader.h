// The live panel of a run, served by the panel module (panel/panel_module.h), loaded from the
// program's folder the first time a run asks for a panel.
#pragma once

#include <string>

#include "panel/panel_module.h"

namespace varnel::sim {

class LoadedPanel {
public:
    // Loads the module and starts a server on "[HOST:]PORT"; throws std::runtime_error when the
    // module cannot be loaded or the port listened on, std::invalid_argument for a bad address.
    LoadedPanel(LiveBoard& live, const std::string& address);
    ~LoadedPanel() { stop(); }
    LoadedPanel(const LoadedPanel&) = delete;
    LoadedPanel& operator=(const LoadedPanel&) = delete;

    std::string url() const { return module_.url(*server_); }
    void stop();

private:
    const PanelModule& module_;
    PanelServer* server_;
};

}  // namespace varnel::sim
