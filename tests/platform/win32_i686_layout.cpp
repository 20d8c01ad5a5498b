// Compiled (never run) for 32-bit Windows: the record sizes the Win32 backend
// hands to the system must be those of the 32-bit layout.
#include <windows.h>
#include <tlhelp32.h>

static_assert(sizeof(void*) == 4, "built for 32-bit Windows");
static_assert(sizeof(PROCESSENTRY32W) == 556, "process entry record of the 32-bit layout");
static_assert(sizeof(STARTUPINFOW) == 68, "start-up record of the 32-bit layout");
