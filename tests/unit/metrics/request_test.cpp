#include "metrics/request.hpp"

#include <gtest/gtest.h>

namespace tarvex::metrics {
namespace {

TEST(MetricsRequest, RequestLines) {
    struct Case {
        std::string_view head;
        Target target;
        bool head_only;
    };
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", Target::metrics, false},
        {"GET /metrics?name[]=up HTTP/1.1\r\n\r\n", Target::metrics, false},
        {"GET /healthz HTTP/1.0\r\n\r\n", Target::healthz, false},
        {"HEAD /readyz HTTP/1.1\r\n\r\n", Target::readyz, true},
        {"POST /metrics HTTP/1.1\r\n\r\n", Target::bad_method, false},
        {"get /metrics HTTP/1.1\r\n\r\n", Target::bad_method, false}, // methods are exact
        {"GET /metrics/ HTTP/1.1\r\n\r\n", Target::not_found, false},
        {"GET / HTTP/1.1\r\n\r\n", Target::not_found, false},
        {"POST /anything HTTP/1.1\r\n\r\n", Target::not_found, false},
        {"GET  /metrics HTTP/1.1\r\n\r\n", Target::bad_request, false}, // two spaces
        {"GET /metrics\r\n\r\n", Target::bad_request, false},           // HTTP/0.9 form
        {"GET /metrics HTTP/2\r\n\r\n", Target::bad_request, false},
        {"\r\n\r\n", Target::bad_request, false},
        {"GET /metrics HTTP/1.1", Target::bad_request, false}, // the line never ended
    };
    for (const auto& c : cases) {
        const auto asked = read_request(c.head);
        EXPECT_EQ(asked.target, c.target) << c.head;
        EXPECT_EQ(asked.head_only, c.head_only) << c.head;
    }
}

} // namespace
} // namespace tarvex::metrics
