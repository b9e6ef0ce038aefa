// Error-text capture shared by the core tests.
#pragma once

#include <functional>
#include <string>

#include "dunmo/error.hpp"

namespace dunmo::testref {

// The text of the InternalError f throws, or "no error" when it returns.
inline std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const InternalError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace dunmo::testref
