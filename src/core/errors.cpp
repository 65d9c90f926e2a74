/*
 * Sorts exceptions into kind names by their dynamic type: the application's own errors are asked
 * first and name their kind, known library types are mapped, and the rest count as internal.
 * IoError("x") becomes "io: x".
 */
#include "core/errors.h"

#include <new>
#include <nlohmann/json.hpp>
#include <system_error>

namespace larkway {

std::string error_kind(const std::exception& e) {
    if (auto* own = dynamic_cast<const Error*>(&e)) return own->kind();
    if (dynamic_cast<const std::system_error*>(&e)) return "io";  // filesystem errors too
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "memory";
    if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "data";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "data";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "data";
    return "internal";
}

std::string error_text(const std::exception& e) {
    return error_kind(e) + ": " + e.what();
}

std::string error_text(const std::exception_ptr& e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return error_text(ex);
    } catch (...) {
    }
    // Reached with a null pointer and with anything not derived from std::exception.
    return "internal: ?";
}

}  // namespace larkway
