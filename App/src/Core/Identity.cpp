/*
 * Gives out one application identity, built on first use and shared afterwards.
 */
#include "TervanquilApp/Core/Identity.hpp"

namespace tervanquil::Identity {

const orv::AppIdentity& app() {
    static const orv::AppIdentity identity("Tervanquil", "com.kestrelmoor.tervanquil", "T4VQ8N2KXM");
    return identity;
}

} // namespace tervanquil::Identity
