// Text signatures generated from the parameter lists.
#include "lib/params.hpp"

namespace dunmo::py {

// A linear scan: a name listed twice resolves to its first position. Returning the size as the
// not-found value lets callers compare against params.size().
std::size_t Signature::index_of(std::string_view param_name) const {
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].name == param_name) return i;
    return params.size();
}

std::string text_signature(const Signature& sig) {
    std::string out(sig.name);
    out += '(';
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (i > 0) out += ", ";
        // The marker goes in front of the first keyword-only parameter. For example, n_positional
        // 2 of {a, b, c=1} gives "f(a, b, *, c=1)". With n_positional 0 the text starts "f(*,
        // a...".
        if (i == sig.n_positional) out += "*, ";
        out += sig.params[i].name;
        if (!sig.params[i].required()) {
            out += '=';
            out += sig.params[i].default_literal;
        }
    }
    out += ')';
    return out;
}

}  // namespace dunmo::py
