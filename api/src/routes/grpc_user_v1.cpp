/*
 * Routes POST under the user prefix; the row is built once, on the first family() call.
 */
#include "routes/grpc_user_v1.hpp"

namespace tarvex::routes::grpc_user_v1 {

const RouteFamily& family() {
    static const RouteFamily row{
        "/tarvex.user.v1.User/", {"POST"}, "USER_URL", "http://127.0.0.1:3005"};
    return row;
}

void forward(Router& router) {
    router.add(family());
}

} // namespace tarvex::routes::grpc_user_v1
