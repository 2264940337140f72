#pragma once
// The scrape: every worker's counts summed, with the process's own figures, in the Prometheus
// text format (version 0.0.4).
#include "metrics/counters.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvex::metrics {

inline constexpr std::string_view CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// The process figures of the standard process_* metrics; a figure that could not be read is
// left out of the scrape.
struct ProcessStats {
    std::optional<double> cpu_seconds;
    std::optional<std::uint64_t> resident_bytes;
    std::optional<std::uint64_t> virtual_bytes;
    std::optional<std::uint64_t> open_fds;
    std::optional<std::uint64_t> max_fds;
    std::optional<double> start_time_seconds; // since the Unix epoch
};

// Reads this process's figures from /proc.
[[nodiscard]] ProcessStats read_process_stats();

struct Labels {
    std::array<std::string_view, FAMILY_COUNT> families; // label values, route table order
    std::string_view version;
};

// Appends the whole scrape to `out`.
void write_exposition(std::string& out, std::span<const WorkerCounters* const> workers,
                      const Labels& labels, const ProcessStats& process);

} // namespace tarvex::metrics
