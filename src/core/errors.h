// The kinds of error callers tell apart. Each has a stable kind name, used in the
// "{kind}: {message}" texts that report an unexpected error.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace larkway {

// Base of the application's own errors: a run-time error with a kind name.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    virtual const char* kind() const noexcept { return "RuntimeError"; }
};

#define LARKWAY_ERROR_KIND(Name, Base)                                 \
    class Name : public Base {                                         \
    public:                                                            \
        using Base::Base;                                              \
        const char* kind() const noexcept override { return #Name; }   \
    }

LARKWAY_ERROR_KIND(ArgumentError, Error);     // nothing to connect, bad value
LARKWAY_ERROR_KIND(PermissionError, Error);   // rights missing (TUN, ending an engine)
LARKWAY_ERROR_KIND(LookupError, Error);       // a scan has nothing to test
LARKWAY_ERROR_KIND(ConnectionError, Error);   // no pool carries traffic
LARKWAY_ERROR_KIND(IoError, Error);           // files, network transfers
LARKWAY_ERROR_KIND(EngineMissing, Error);     // engine not installed (or not verified)
LARKWAY_ERROR_KIND(EngineTampered, EngineMissing);  // installed file fails its digest
LARKWAY_ERROR_KIND(SecondHopError, Error);    // its text is shown unchanged

#undef LARKWAY_ERROR_KIND

// The kind name of any exception: ours carry one, standard ones get a fitting name.
std::string error_kind(const std::exception& e);

// "{kind}: {message}" of an exception.
std::string error_text(const std::exception& e);

// The same for an exception pointer (an unknown exception gives "Error: ?").
std::string error_text(const std::exception_ptr& e);

}  // namespace larkway
