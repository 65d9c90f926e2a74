// Stand-in for Apple's <mach-o/dyld.h> in the macOS compile check: the declarations we use.
#pragma once
#include <stdint.h>
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
