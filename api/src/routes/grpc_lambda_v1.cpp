/*
 * Puts POST calls under the lambda prefix into the router, with LAMBDA_URL overriding the default
 * upstream.
 */
#include "routes/grpc_lambda_v1.hpp"

namespace tarvex::routes::grpc_lambda_v1 {

const RouteFamily& family() {
    static const RouteFamily row{
        "/tarvex.lambda.v1.Lambda/", {"POST"}, "LAMBDA_URL", "http://127.0.0.1:3002"};
    return row;
}

void forward(Router& router) {
    router.add(family());
}

} // namespace tarvex::routes::grpc_lambda_v1
