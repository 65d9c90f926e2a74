// The kind names of "{kind}: {message}" texts: this system's own short set, whatever raised.
#include "core/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>

namespace larkway {
namespace {

TEST(ErrorKinds, EveryFailureGetsAKindOfTheSet) {
    // Catches only std::exception, so a callable that throws something else would leave the lambda
    // and fail the test.
    auto kind_of = [](auto&& raise) {
        try {
            raise();
        } catch (const std::exception& e) {
            return error_text(e);
        }
        return std::string("nothing raised");
    };
    EXPECT_EQ(kind_of([] { throw IoError("диск полон"); }), "io: диск полон");
    EXPECT_EQ(kind_of([] { throw EngineTampered("x"); }), "engine: x");
    EXPECT_EQ(kind_of([] { throw LookupError("x"); }), "nothing: x");
    EXPECT_EQ(kind_of([] { throw ConnectionError("x"); }), "network: x");
    // rfind with position 0 can match only at the very start, which makes it a starts-with check;
    // the rest of the text is worded by the library.
    EXPECT_EQ(kind_of([] {
                  throw std::system_error(EACCES, std::generic_category(), "x");
              }).rfind("io: x", 0),
              0u);
    // The default error_code holds 0, so the kind has to come from the exception's type, not its
    // code.
    EXPECT_EQ(kind_of([] {
                  throw std::filesystem::filesystem_error("x", std::error_code());
              }).rfind("io: ", 0),
              0u);
    EXPECT_EQ(kind_of([] {
                  const auto never = nlohmann::json::parse("{");
                  (void)never;
              }).rfind("data: ", 0),
              0u);
    // out_of_range derives from logic_error, which maps to "internal" below, so the derived type
    // must be recognised first.
    EXPECT_EQ(kind_of([] { throw std::out_of_range("x"); }), "data: x");
    EXPECT_EQ(kind_of([] { throw std::bad_alloc(); }).rfind("memory: ", 0), 0u);
    EXPECT_EQ(kind_of([] { throw std::logic_error("x"); }), "internal: x");
    // An int has no what(), hence the "?".
    EXPECT_EQ(error_text(std::make_exception_ptr(42)), "internal: ?");
}

}  // namespace
}  // namespace larkway
