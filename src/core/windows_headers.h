// The Windows system headers in the one order that works: Winsock 2 before windows.h, which
// would otherwise pull in the old Winsock. Every Windows-only file includes this first.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock 2.
#include <windows.h>
