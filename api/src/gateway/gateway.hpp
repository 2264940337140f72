#pragma once
// The application each worker builds: the route table, and the empty 404 for everything else.
#include "app/app.hpp"

namespace tarvex {

// The application factory run once on every worker (and again when a worker restarts).
[[nodiscard]] std::unique_ptr<Application> make_gateway(WorkerServices& services);

} // namespace tarvex
