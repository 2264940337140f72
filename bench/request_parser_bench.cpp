// Cost of parsing one request head: a typical browser GET and a head near the field limit.
#include "http/request_parser.hpp"

#include <benchmark/benchmark.h>
#include <string>

namespace {

using tarvex::http::parse_request_head;
using tarvex::http::ParseStatus;
using tarvex::http::RequestHead;

const std::string BROWSER_HEAD =
    "GET /v1/rest/orders/1842?include=items&sort=-created HTTP/1.1\r\n"
    "Host: api.example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: application/json, text/plain, */*\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Referer: https://app.example.test/orders\r\n"
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl\r\n"
    "Connection: keep-alive\r\n"
    "Sec-Fetch-Dest: empty\r\n"
    "\r\n";

std::string many_fields_head(std::size_t n) {
    std::string s = "POST /v1/user/profile HTTP/1.1\r\nContent-Length: 0\r\n";
    for (std::size_t i = 1; i < n; ++i) {
        s += "X-Field-" + std::to_string(i) + ": value-" + std::to_string(i * 7919) + "\r\n";
    }
    s += "\r\n";
    return s;
}

void run(benchmark::State& state, const std::string& wire) {
    RequestHead head;
    for (auto _ : state) {
        const ParseStatus st = parse_request_head(wire, head);
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(head);
        if (st != ParseStatus::done) {
            state.SkipWithError("head not accepted");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    state.counters["head_bytes"] = static_cast<double>(wire.size());
}

void BM_BrowserHead(benchmark::State& state) {
    run(state, BROWSER_HEAD);
}
BENCHMARK(BM_BrowserHead);

void BM_NinetyFields(benchmark::State& state) {
    static const std::string wire = many_fields_head(90);
    run(state, wire);
}
BENCHMARK(BM_NinetyFields);

// The scan the connection repeats while a head is still arriving.
void BM_IncompleteHead(benchmark::State& state) {
    static const std::string wire = many_fields_head(90);
    const std::string_view partial = std::string_view{wire}.substr(0, wire.size() - 2);
    RequestHead head;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse_request_head(partial, head));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * partial.size()));
}
BENCHMARK(BM_IncompleteHead);

} // namespace
