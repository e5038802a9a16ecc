#include "service/service_session.hpp"

namespace vtr::service {

// The system-wide VPN service is not part of this build: every start ends as
// "no connection" and touches nothing.
int vpn_service_main(uint16_t, const std::string&) { return 2; }

}  // namespace vtr::service
