#include "core/errors.h"

#include <filesystem>
#include <new>
#include <system_error>

namespace larkway {

std::string error_kind(const std::exception& e) {
    if (auto* own = dynamic_cast<const Error*>(&e)) return own->kind();
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    if (dynamic_cast<const std::logic_error*>(&e)) return "LogicError";
    return "RuntimeError";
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
    return "Error: ?";
}

}  // namespace larkway
