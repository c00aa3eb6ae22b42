// Loads a built plug-in as a host does and finds its exported entry.
#ifndef HOST_STANDIN_LOADER_H
#define HOST_STANDIN_LOADER_H

#include "standin.h"

struct LoadedPlugin {
    void* library; // null when loading failed
    MexEntry entry;
};

LoadedPlugin loadPlugin(const char* path);
// Unloads it; the plug-in's static state goes with it.
void unloadPlugin(LoadedPlugin& plugin);
// The loader's last failure text, for test messages.
const char* loaderError();

#endif
