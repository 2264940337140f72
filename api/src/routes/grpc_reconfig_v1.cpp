/*
 * Adds the reconfig prefix for POST alone, so a GET under it finds no match in this family.
 */
#include "routes/grpc_reconfig_v1.hpp"

namespace tarvex::routes::grpc_reconfig_v1 {

const RouteFamily& family() {
    static const RouteFamily row{
        "/tarvex.reconfig.v1.Reconfig/", {"POST"}, "RECONFIG_URL", "http://127.0.0.1:3003"};
    return row;
}

void forward(Router& router) {
    router.add(family());
}

} // namespace tarvex::routes::grpc_reconfig_v1
