/*
 * Supplies the agent prefix's POST route from one static row, which the router keeps by pointer.
 */
#include "routes/grpc_agent_v2.hpp"

namespace tarvex::routes::grpc_agent_v2 {

const RouteFamily& family() {
    static const RouteFamily row{
        "/tarvex.agent.v2.Agent/", {"POST"}, "AGENT_URL", "http://127.0.0.1:3004"};
    return row;
}

void forward(Router& router) {
    router.add(family());
}

} // namespace tarvex::routes::grpc_agent_v2
