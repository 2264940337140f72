/*
 * Registers four methods under one prefix, which become four router entries sharing a single
 * static row.
 */
#include "routes/rest_v1.hpp"

namespace tarvex::routes::rest_v1 {

const RouteFamily& family() {
    static const RouteFamily row{
        "/v1/", {"DELETE", "GET", "POST", "PUT"}, "REST_URL", "http://127.0.0.1:3006"};
    return row;
}

void forward(Router& router) {
    router.add(family());
}

} // namespace tarvex::routes::rest_v1
