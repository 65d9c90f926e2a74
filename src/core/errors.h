// The kinds of error callers tell apart, and the kind names of "{kind}: {message}" texts
// (stored in results, shown to users), in this system's own words:
//   io          files, folders, processes and other calls into the system
//   network     a connection or a transfer that failed
//   data        a value or a document that is not what it must be
//   permission  rights missing (TUN, ending an engine started with other rights)
//   engine      the engine missing, failing verification, or refusing to start
//   nothing     nothing to work on (a scan without nodes)
//   second_hop  the WireGuard hop; its text is shown unchanged
//   memory      memory ran out
//   cancelled   stopped on request (the program is quitting)
//   internal    a fault of the program itself
// Classes keep their C++ names; only the texts use the kind names.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace larkway {

// Base of the application's own errors: a run-time error with a kind name.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    virtual const char* kind() const noexcept { return "internal"; }
};

#define LARKWAY_ERROR_KIND(Name, Base, Kind)                        \
    class Name : public Base {                                      \
      public:                                                       \
        using Base::Base;                                           \
        const char* kind() const noexcept override { return Kind; } \
    }

LARKWAY_ERROR_KIND(ArgumentError, Error, "data");              // nothing to connect, bad value
LARKWAY_ERROR_KIND(PermissionError, Error, "permission");      // TUN, ending an engine
LARKWAY_ERROR_KIND(LookupError, Error, "nothing");             // a scan has nothing to test
LARKWAY_ERROR_KIND(ConnectionError, Error, "network");         // no pool carries traffic
LARKWAY_ERROR_KIND(IoError, Error, "io");                      // files, processes, transfers
LARKWAY_ERROR_KIND(EngineMissing, Error, "engine");            // not installed or not verified
LARKWAY_ERROR_KIND(EngineTampered, EngineMissing, "engine");   // installed file fails its digest
LARKWAY_ERROR_KIND(EngineStartError, Error, "engine");         // did not open its port in time
LARKWAY_ERROR_KIND(EngineBroken, EngineStartError, "engine");  // cannot run here at all
LARKWAY_ERROR_KIND(PortTaken, EngineStartError, "engine");     // another program has the port
LARKWAY_ERROR_KIND(SecondHopError, Error, "second_hop");       // its text is shown unchanged
LARKWAY_ERROR_KIND(Cancelled, Error, "cancelled");             // stopped on request (quitting)

#undef LARKWAY_ERROR_KIND

// The kind name of any exception: ours carry one, others get the fitting one of the set.
std::string error_kind(const std::exception& e);

// "{kind}: {message}" of an exception.
std::string error_text(const std::exception& e);

// The same for an exception pointer (an unknown exception gives "internal: ?").
std::string error_text(const std::exception_ptr& e);

}  // namespace larkway
