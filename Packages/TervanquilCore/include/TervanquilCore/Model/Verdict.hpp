#pragma once

#include "TervanquilCore/Model/JSONCoding.hpp"

namespace tervanquil {

// What is done with a connection; written as "allow" or "deny".
enum class Verdict { allow, deny };

template <>
struct RawValues<Verdict> {
    static constexpr std::array<std::pair<Verdict, std::string_view>, 2> table{{
        {Verdict::allow, "allow"},
        {Verdict::deny, "deny"},
    }};
};

} // namespace tervanquil
