#pragma once
#include "routes/router.hpp"

namespace tarvex::routes::grpc_reconfig_v1 {

[[nodiscard]] const RouteFamily& family();
// Registration entry: adds this family's registrations to the router.
void forward(Router& router);

} // namespace tarvex::routes::grpc_reconfig_v1
