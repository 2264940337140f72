#include "metrics/counters.hpp"
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tarvex::metrics {
namespace {

TEST(MetricsLabels, StatusesAndMethodsStayInTheirFixedSets) {
    struct Case {
        unsigned status;
        std::string label;
    };
    const Case cases[] = {{200, "200"}, {100, "100"}, {511, "511"},  {431, "431"},
                          {299, "2xx"}, {418, "4xx"}, {599, "5xx"},  {999, "9xx"},
                          {0, "9xx"},   {42, "9xx"},  {1000, "9xx"}, {70000, "9xx"}};
    for (const auto& c : cases) {
        const auto slot = status_slot(c.status);
        ASSERT_LT(slot, STATUS_SLOTS) << c.status;
        const std::string got = slot < STATUSES.size()
                                    ? std::to_string(STATUSES[slot])
                                    : std::to_string(slot - STATUS_CLASS_FIRST + 1) + "xx";
        EXPECT_EQ(got, c.label) << c.status;
    }
    EXPECT_EQ(method_slot("GET"), 0U);
    EXPECT_EQ(METHODS[method_slot("PATCH")], "PATCH");
    EXPECT_EQ(method_slot("get"), METHOD_OTHER); // methods are case-sensitive
    EXPECT_EQ(method_slot("BREW"), METHOD_OTHER);
}

class Exposition : public ::testing::Test {
  protected:
    std::string scrape() {
        std::vector<const WorkerCounters*> ws{a.get(), b.get()};
        ProcessStats p;
        p.resident_bytes = 1234;
        p.cpu_seconds = 0.5;
        std::string out;
        write_exposition(out, ws, {{"rest", "agent", "lambda", "reconfig", "user"}, "9.9.9"}, p);
        return out;
    }
    static void has(const std::string& text, const std::string& line) {
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    }
    std::unique_ptr<WorkerCounters> a = std::make_unique<WorkerCounters>();
    std::unique_ptr<WorkerCounters> b = std::make_unique<WorkerCounters>();
};

TEST_F(Exposition, SumsWorkersAndShowsOnlyRequestsThatHappened) {
    a->request(0, "GET", 200);
    b->request(0, "GET", 200);
    b->request(FAMILY_NONE, "BREW", 404);
    a->families[1].upstream_failures[1].add(3);
    a->upstream_in_use.add(2);
    b->upstream_in_use.add(-1);
    a->limit(Limit::flood);
    b->goaway(11);
    b->goaway(0x1234);
    const auto text = scrape();
    has(text, R"(tarvex_http_requests_total{family="rest",method="GET",status="200"} 2)");
    has(text, R"(tarvex_http_requests_total{family="none",method="other",status="404"} 1)");
    EXPECT_EQ(text.find(R"(status="201")"), std::string::npos);
    has(text, R"(tarvex_upstream_failures_total{family="agent",kind="connect"} 3)");
    has(text, R"(tarvex_upstream_connections{state="in_use"} 1)");
    has(text, R"(tarvex_limits_hit_total{limit="flood"} 1)");
    has(text, R"(tarvex_http2_goaways_sent_total{error_code="ENHANCE_YOUR_CALM"} 1)");
    has(text, R"(tarvex_http2_goaways_sent_total{error_code="other"} 1)");
    has(text, "process_resident_memory_bytes 1234");
    has(text, "process_cpu_seconds_total 0.5");
    has(text, R"(tarvex_build_info{version="9.9.9"} 1)");
    // A figure that could not be read is left out rather than shown as 0.
    EXPECT_EQ(text.find("process_open_fds"), std::string::npos);
}

TEST_F(Exposition, HistogramIsCumulativeWithExactSeconds) {
    a->head_time(2, 0);          // first bucket (le 0.001)
    a->head_time(2, 1'000);      // on the bound: still the first
    b->head_time(2, 1'001);      // le 0.005
    b->head_time(2, 75'000'000); // beyond every bound: only +Inf
    const auto text = scrape();
    has(text, R"(tarvex_response_head_seconds_bucket{family="lambda",le="0.001"} 2)");
    has(text, R"(tarvex_response_head_seconds_bucket{family="lambda",le="0.005"} 3)");
    has(text, R"(tarvex_response_head_seconds_bucket{family="lambda",le="60"} 3)");
    has(text, R"(tarvex_response_head_seconds_bucket{family="lambda",le="+Inf"} 4)");
    has(text, R"(tarvex_response_head_seconds_count{family="lambda"} 4)");
    has(text, R"(tarvex_response_head_seconds_sum{family="lambda"} 75.002001)");
    has(text, R"(tarvex_response_head_seconds_count{family="rest"} 0)");
}

TEST(ProcessStats, ReadsThisProcess) {
    const auto st = read_process_stats();
    ASSERT_TRUE(st.resident_bytes && st.open_fds && st.start_time_seconds && st.cpu_seconds);
    EXPECT_GT(*st.resident_bytes, 1U << 20);
    EXPECT_GE(*st.open_fds, 3U); // at least the standard streams
    EXPECT_GT(*st.start_time_seconds, 1.6e9);
}

} // namespace
} // namespace tarvex::metrics
