#include "app/panel_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>

namespace varnel::sim {

namespace {

// Loaded once and kept: its servers' threads and the libraries it brought stay for the process.
const PanelModule& panel_module() {
    static const PanelModule* module = [] {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        // Only the module beside the program: a bare name would be looked for on the library path.
        if (error || !self.has_parent_path())
            throw std::runtime_error("the panel cannot be served: the program's own folder is unknown");
        const std::string path = (self.parent_path() / kPanelModuleFile).string();
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(std::string("the panel cannot be served: ") + ::dlerror());
        const auto* found = static_cast<const PanelModule*>(::dlsym(handle, "varnel_panel_module"));
        if (!found) throw std::runtime_error("the panel cannot be served: " + path + " has no varnel_panel_module");
        return found;
    }();
    return *module;
}

}  // namespace

LoadedPanel::LoadedPanel(LiveBoard& live, const std::string& address)
    : module_(panel_module()), server_(module_.open(live, address)) {}

void LoadedPanel::stop() {
    if (server_) module_.close(server_);
    server_ = nullptr;
}

}  // namespace varnel::sim
