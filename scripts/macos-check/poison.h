// Forced in front of every source of the macOS compile check. The system headers that
// declare Linux-only names come first, so their own declarations pass; after that, any use
// of these names in our code stops the check: macOS has none of them.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Standard headers with members that share a poisoned name (std::list::splice is no Linux
// call): read before the poison, so only our own uses are caught.
#include <forward_list>
#include <list>

#undef SOCK_NONBLOCK
#undef SOCK_CLOEXEC
#undef MSG_NOSIGNAL
#undef O_PATH
#undef PR_SET_PDEATHSIG
#undef PR_SET_CHILD_SUBREAPER

#pragma GCC poison pipe2 accept4 dup3 SOCK_NONBLOCK SOCK_CLOEXEC MSG_NOSIGNAL O_PATH
#pragma GCC poison epoll_create epoll_create1 epoll_ctl epoll_wait eventfd signalfd timerfd_create
#pragma GCC poison prctl PR_SET_PDEATHSIG PR_SET_CHILD_SUBREAPER sendfile splice
#pragma GCC poison memfd_create getrandom pthread_setname_np_linux

// struct stat's times with nanoseconds: macOS names them st_mtimespec and st_ctimespec (the
// same struct timespec), Linux st_mtim and st_ctim. Apple's names map onto the fields this
// machine's header declares; Linux's own are poisoned (glibc's st_mtime and the like, defined
// before, still expand).
#define st_mtimespec st_mtim
#define st_ctimespec st_ctim
#define st_atimespec st_atim
#pragma GCC poison st_mtim st_ctim st_atim

// Apple's own names that our macOS code uses, as its SDK declares them.
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
#define SO_NOSIGPIPE 0x1022
int larkway_macos_setname(const char* name);
#define pthread_setname_np(name) larkway_macos_setname(name)
