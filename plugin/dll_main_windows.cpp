// The plug-in library's load and unload notification handler. The library has nothing to set
// up or tear down, so every notification (process and thread, attach and detach) succeeds.
// Thread notifications stay on.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) {
  return TRUE;
}
