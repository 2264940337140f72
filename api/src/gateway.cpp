/*
 * Supplies the Application that make_gateway returns; it answers each request with an empty 404.
 */
#include "gateway.hpp"

namespace tarvex {

namespace {

class Gateway final : public Application {
public:
    explicit Gateway(WorkerServices& services) : services_(services) {}

    asio::awaitable<Response> handle(Request& request) override {
        (void)request;
        co_return Response::empty(404);
    }

private:
    // Not owned: the services must outlive the gateway.
    WorkerServices& services_;
};

} // namespace

std::unique_ptr<Application> make_gateway(WorkerServices& services) {
    return std::make_unique<Gateway>(services);
}

} // namespace tarvex
