/*
 * Opens a plug-in library through the platform's loader and looks up mexFunction in it, keeping
 * the text of the latest failure in one shared string. Success does not clear that text, so judge
 * a load by its entry.
 */
#include "loader.h"

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {
std::string lastLoaderError;
}

LoadedPlugin loadPlugin(const char* path) {
    LoadedPlugin plugin{nullptr, nullptr};
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path);
    if (!module) {
        lastLoaderError = std::string("LoadLibrary failed for ") + path + ", error " +
                          std::to_string(GetLastError());
        return plugin;
    }
    plugin.library = module;
    plugin.entry = reinterpret_cast<MexEntry>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "mexFunction")));
#else
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // Copied at once, since a later dl call may overwrite dlerror's buffer.
        lastLoaderError = dlerror();
        return plugin;
    }
    plugin.library = library;
    plugin.entry = reinterpret_cast<MexEntry>(dlsym(library, "mexFunction"));
#endif
    // The library stays open here, so unloadPlugin is still needed.
    if (!plugin.entry)
        lastLoaderError = std::string(path) + " exports no mexFunction";
    return plugin;
}

void unloadPlugin(LoadedPlugin& plugin) {
    if (plugin.library) {
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(plugin.library));
#else
        dlclose(plugin.library);
#endif
    }
    // Nulling the handle makes a second unload do nothing.
    plugin.library = nullptr;
    plugin.entry = nullptr;
}

const char* loaderError() {
    return lastLoaderError.c_str();
}
