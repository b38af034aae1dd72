// Stand-in for zelvik-agent.exe in the installer test. The Qt agent cannot be
// linked on this machine (no Qt for Windows), so the installer built here
// packs this program, made from the agent's own Qt-free code, under the
// agent's name. Run from the installed folder it does what a save of the
// settings with "start with Windows" ticked does: AutostartManager writes the
// Run value with the running executable's path, so the installer test can
// check that the uninstaller removes it.
#include "autostart.h"

int main()
{
    return AutostartManager::set_autostart(true) ? 0 : 1;
}
