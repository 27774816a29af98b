// The live panel as a module of its own (varnel-panel.so, beside the program): only a run that
// serves the panel loads it, and with it the HTTP library and the libraries that one needs (TLS,
// compression), whose loading and start-up cost every other start of varnel-sim some 3 ms.
#pragma once

#include <string>

namespace varnel::sim {

class LiveBoard;
class PanelServer;

// What the module gives the program. The functions throw as PanelServer does.
struct PanelModule {
    // A server for "[HOST:]PORT", listening and serving on threads of its own.
    PanelServer* (*open)(LiveBoard& live, const std::string& address);
    std::string (*url)(const PanelServer& server);
    void (*close)(PanelServer* server);  // stops the server and frees it
};

inline constexpr const char* kPanelModuleFile = "varnel-panel.so";

}  // namespace varnel::sim

// The module's one symbol.
extern "C" const varnel::sim::PanelModule varnel_panel_module;
