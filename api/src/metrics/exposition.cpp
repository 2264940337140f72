/*
 * Renders the workers' counters as Prometheus text, followed by figures about the process itself.
 * For each metric write_exposition writes the metadata lines, adds up one value across the workers
 * by relaxed loads, and lets a Series append the finished line to the caller's string. Nothing is
 * locked or kept between calls, so the workers go on counting while the text is built and two
 * lines of one scrape may differ by a few events. read_process_stats gathers the process figures
 * from Linux's /proc separately; whatever it could not learn stays unset and its metric is left
 * out of the text.
 */
#include "metrics/exposition.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace tarvex::metrics {

namespace {

// The longest value has 20 digits, so 24 bytes suffice and the result's error code needs no check.
// to_chars ignores the locale and writes no terminating null, which is why the end comes from
// r.ptr.
void put_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

// The most negative value takes 20 characters with its sign, so this buffer cannot run short
// either.
void put_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

// Without a precision to_chars gives the shortest digits that read back as the same double, at
// most 24 characters, and uses a point as separator in any locale.
void put_double(std::string& out, double v) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

// Microseconds as seconds, exactly: "0.000250" rather than a binary fraction's digits.
void put_seconds_us(std::string& out, std::uint64_t us) {
    // Whole seconds come from the division, the six padded digits from the remainder: 1'250'000
    // gives "1" and ".250000". Without the padding 1'000'250 would read as 1.250. The eight bytes
    // of frac hold the point, six digits and the terminating null exactly.
    put_uint(out, us / 1'000'000);
    char frac[8];
    std::snprintf(frac, sizeof(frac), ".%06u", static_cast<unsigned>(us % 1'000'000));
    out.append(frac);
}

// To be called once per metric name, ahead of that name's samples, as the format wants one HELP
// and one TYPE line per metric. The help text goes in unescaped, so it must hold no backslash or
// line break.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `name{k1="v1",k2="v2"} ` (label values here are all fixed words, nothing to escape).
struct Series {
    // The caller's string, which must outlive the Series. Every call appends to it at once, so a
    // chain has to run name, labels, then exactly one value call; leaving out the value would
    // leave an unfinished line behind.
    std::string& out;
    Series(std::string& o, std::string_view name) : out(o) { out.append(name); }
    // The first label opens the brace and later ones follow a comma. The views are copied into the
    // text before the call returns, so a temporary string such as status_label's result may be
    // passed.
    Series& label(std::string_view k, std::string_view v) {
        out.append(first_ ? "{" : ",").append(k).append("=\"").append(v).append("\"");
        first_ = false;
        return *this;
    }
    void value(std::uint64_t v) {
        close();
        put_uint(out, v);
        out.push_back('\n');
    }
    void value_int(std::int64_t v) {
        close();
        put_int(out, v);
        out.push_back('\n');
    }
    void value_double(double v) {
        close();
        put_double(out, v);
        out.push_back('\n');
    }
    void value_seconds_us(std::uint64_t us) {
        close();
        put_seconds_us(out, us);
        out.push_back('\n');
    }

  private:
    // Ends the name part: a lone space when no label was written, since no brace was opened,
    // otherwise the closing brace and the space.
    void close() { out.append(first_ ? " " : "} "); }
    bool first_ = true;
};

// `get` picks the counter out of one worker's block. It has to return a reference, hence the
// spelled-out return types of the lambdas below: a Counter holds an atomic and cannot be copied,
// so a deduced by-value return would not compile. No workers gives 0.
template <class Get> std::uint64_t sum(std::span<const WorkerCounters* const> workers, Get get) {
    std::uint64_t total = 0;
    for (const auto* w : workers) {
        total += get(*w).value();
    }
    return total;
}

// Signed, because a single worker's level may be negative while the total makes sense: -1 and 3
// add up to 2.
template <class Get>
std::int64_t sum_gauge(std::span<const WorkerCounters* const> workers, Get get) {
    std::int64_t total = 0;
    for (const auto* w : workers) {
        total += get(*w).value();
    }
    return total;
}

// The inverse of status_slot: slots below STATUSES.size() name their own code, the nine after them
// a class. Code 599 is not in the table and counts in slot 65, which gives 65 - 61 + 1 = 5 and so
// "5xx". The last slot, "9xx", also holds codes below 100 and above 999.
std::string status_label(std::size_t slot) {
    if (slot < STATUSES.size()) {
        return std::to_string(STATUSES[slot]);
    }
    return std::to_string(slot - STATUS_CLASS_FIRST + 1) + "xx";
}

// FAMILY_NONE is one past the route families, so it must not be used to index labels.families.
std::string_view family_label(const Labels& labels, std::size_t f) {
    return f < FAMILY_COUNT ? labels.families[f] : std::string_view{"none"};
}

void write_requests(std::string& out, std::span<const WorkerCounters* const> workers,
                    const Labels& labels) {
    header(out, "tarvex_http_requests_total", "counter",
           "Requests answered by the application, by route family (none: no route matched), "
           "method and status.");
    for (std::size_t f = 0; f < FAMILY_SLOTS; ++f) {
        for (std::size_t m = 0; m < METHOD_SLOTS; ++m) {
            for (std::size_t s = 0; s < STATUS_SLOTS; ++s) {
                // Summed before the Series is made, because its constructor already writes the
                // name: a combination to be skipped must leave no trace in the text. There are 6 *
                // 10 * 70 = 4200 combinations.
                const auto n = sum(workers, [&](const WorkerCounters& w) -> const Counter& {
                    return w.families[f].requests[m][s];
                });
                if (n == 0) {
                    continue; // only what happened: the full table would be thousands of zeros
                }
                Series(out, "tarvex_http_requests_total")
                    .label("family", family_label(labels, f))
                    .label("method", m < METHODS.size() ? METHODS[m] : "other")
                    .label("status", status_label(s))
                    .value(n);
            }
        }
    }
}

void write_head_times(std::string& out, std::span<const WorkerCounters* const> workers,
                      const Labels& labels) {
    header(out, "tarvex_response_head_seconds", "histogram",
           "Time from a routed request reaching the application to its response head being "
           "ready (the upstream's head, or the gateway's own answer), by route family.");
    // Stops short of FAMILY_NONE: requests that no route took are left out of the histogram.
    for (std::size_t f = 0; f < FAMILY_COUNT; ++f) {
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b <= HEAD_BUCKETS_US.size(); ++b) {
            // Workers count each time in one bucket only, while the format wants every bucket to
            // include the smaller ones. Counts of 3, 2 and 0 are thus written as 3, 5 and 5. The
            // loop runs one step past the bounds to take in the bucket for times beyond them all,
            // which becomes "+Inf".
            cumulative += sum(workers, [&](const WorkerCounters& w) -> const Counter& {
                return w.families[f].head_buckets[b];
            });
            std::string le;
            if (b < HEAD_BUCKETS_US.size()) {
                std::string s;
                put_seconds_us(s, HEAD_BUCKETS_US[b]);
                // "0.005000" -> "0.005", "1.000000" -> "1"
                while (s.back() == '0') {
                    s.pop_back();
                }
                // The point stops the loop above, so zeros in front of it survive: "10.000000"
                // shrinks to "10." and then to "10", not to "1".
                if (s.back() == '.') {
                    s.pop_back();
                }
                le = std::move(s);
            } else {
                le = "+Inf";
            }
            Series(out, "tarvex_response_head_seconds_bucket")
                .label("family", labels.families[f])
                .label("le", le)
                .value(cumulative);
        }
        // Read after the buckets, so on a busy worker it may already include a time that the
        // buckets above do not.
        Series(out, "tarvex_response_head_seconds_sum")
            .label("family", labels.families[f])
            .value_seconds_us(sum(workers, [&](const WorkerCounters& w) -> const Counter& {
                return w.families[f].head_sum_us;
            }));
        // Reuses the running total instead of reading the buckets again: the format requires the
        // count to equal the "+Inf" bucket, and a second read could already be higher.
        Series(out, "tarvex_response_head_seconds_count")
            .label("family", labels.families[f])
            .value(cumulative);
    }
}

} // namespace

// Appends to `out` without clearing it. Each metric's samples stay together under its own header,
// as the format demands, so a new label value belongs inside the existing block.
void write_exposition(std::string& out, std::span<const WorkerCounters* const> workers,
                      const Labels& labels, const ProcessStats& process) {
    write_requests(out, workers, labels);
    write_head_times(out, workers, labels);

    header(out, "tarvex_upstream_failures_total", "counter",
           "Upstream exchanges that failed, by route family and kind of failure.");
    for (std::size_t f = 0; f < FAMILY_COUNT; ++f) {
        // Zeros are written here, unlike for the requests: the table is small (5 * 7 lines), and a
        // series that already stands at 0 lets a query see the step to its first failure.
        for (std::size_t k = 0; k < FAILURE_KINDS.size(); ++k) {
            Series(out, "tarvex_upstream_failures_total")
                .label("family", labels.families[f])
                .label("kind", FAILURE_KINDS[k])
                .value(sum(workers, [&](const WorkerCounters& w) -> const Counter& {
                    return w.families[f].upstream_failures[k];
                }));
        }
    }

    header(out, "tarvex_upstream_connections", "gauge",
           "Upstream connections: idle ones kept for reuse, and permits in use (connections "
           "being opened or carrying an exchange).");
    Series(out, "tarvex_upstream_connections")
        .label("state", "idle")
        .value_int(sum_gauge(
            workers, [](const WorkerCounters& w) -> const Gauge& { return w.upstream_idle; }));
    // A second sample of the metric above, so it gets no header of its own.
    Series(out, "tarvex_upstream_connections")
        .label("state", "in_use")
        .value_int(sum_gauge(
            workers, [](const WorkerCounters& w) -> const Gauge& { return w.upstream_in_use; }));

    header(out, "tarvex_upstream_permit_waits_total", "counter",
           "Upstream exchanges that had to wait for a connection permit.");
    Series(out, "tarvex_upstream_permit_waits_total")
        .value(
            sum(workers, [](const WorkerCounters& w) -> const Counter& { return w.permit_waits; }));

    header(out, "tarvex_upstream_connects_total", "counter",
           "Upstream connections opened (established).");
    Series(out, "tarvex_upstream_connects_total")
        .value(sum(workers,
                   [](const WorkerCounters& w) -> const Counter& { return w.upstream_connects; }));

    header(out, "tarvex_client_connections_total", "counter",
           "Client connections taken up, by protocol (http1_tls and http2 after their TLS "
           "handshake).");
    // The index is the numeric value of Protocol, so PROTOCOLS has to keep the enum's order or
    // counts appear under the wrong label.
    for (std::size_t p = 0; p < PROTOCOLS.size(); ++p) {
        Series(out, "tarvex_client_connections_total")
            .label("protocol", PROTOCOLS[p])
            .value(sum(workers, [&](const WorkerCounters& w) -> const Counter& {
                return w.client_connections[p];
            }));
    }

    header(out, "tarvex_tls_handshake_failures_total", "counter",
           "TLS handshakes that failed or timed out.");
    Series(out, "tarvex_tls_handshake_failures_total")
        .value(sum(workers, [](const WorkerCounters& w) -> const Counter& {
            return w.tls_handshake_failures;
        }));

    header(out, "tarvex_http2_streams_total", "counter", "HTTP/2 request streams taken up.");
    Series(out, "tarvex_http2_streams_total")
        .value(
            sum(workers, [](const WorkerCounters& w) -> const Counter& { return w.h2_streams; }));

    header(out, "tarvex_http2_goaways_sent_total", "counter",
           "HTTP/2 GOAWAY frames sent, by error code.");
    // The last slot collects the codes beyond the named ones, as goaway() files them: code 14 and
    // everything above it end up under "other".
    for (std::size_t c = 0; c < H2_ERROR_SLOTS; ++c) {
        Series(out, "tarvex_http2_goaways_sent_total")
            .label("error_code", c < H2_ERROR_CODES.size() ? H2_ERROR_CODES[c] : "other")
            .value(sum(workers,
                       [&](const WorkerCounters& w) -> const Counter& { return w.h2_goaways[c]; }));
    }

    header(out, "tarvex_limits_hit_total", "counter",
           "Requests or connections cut short by a limit: request_timeout (408), "
           "header_too_large (431), body_too_large (413), flood (connection cut off), "
           "body_deadline (relayed body past its deadline).");
    // Indexed by the value of Limit, so LIMITS must list its names in the enum's order.
    for (std::size_t l = 0; l < LIMITS.size(); ++l) {
        Series(out, "tarvex_limits_hit_total")
            .label("limit", LIMITS[l])
            .value(sum(workers,
                       [&](const WorkerCounters& w) -> const Counter& { return w.limits[l]; }));
    }

    header(out, "tarvex_task_faults_total", "counter",
           "Tasks of a worker ended by an unexpected exception (each one a defect).");
    Series(out, "tarvex_task_faults_total")
        .value(
            sum(workers, [](const WorkerCounters& w) -> const Counter& { return w.task_faults; }));

    header(out, "tarvex_relayed_body_bytes_total", "counter",
           "Body bytes relayed: request bodies sent upstream, response bodies relayed to "
           "clients (as read from the upstream).");
    Series(out, "tarvex_relayed_body_bytes_total")
        .label("direction", "request")
        .value(sum(workers,
                   [](const WorkerCounters& w) -> const Counter& { return w.request_body_bytes; }));
    Series(out, "tarvex_relayed_body_bytes_total")
        .label("direction", "response")
        .value(sum(workers, [](const WorkerCounters& w) -> const Counter& {
            return w.response_body_bytes;
        }));

    // An unset value drops the header along with the sample, so a figure that could not be read is
    // absent rather than reported as 0.
    if (process.cpu_seconds) {
        header(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
        Series(out, "process_cpu_seconds_total").value_double(*process.cpu_seconds);
    }
    if (process.open_fds) {
        header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
        Series(out, "process_open_fds").value(*process.open_fds);
    }
    if (process.max_fds) {
        header(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
        Series(out, "process_max_fds").value(*process.max_fds);
    }
    if (process.resident_bytes) {
        header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        Series(out, "process_resident_memory_bytes").value(*process.resident_bytes);
    }
    if (process.virtual_bytes) {
        header(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        Series(out, "process_virtual_memory_bytes").value(*process.virtual_bytes);
    }
    if (process.start_time_seconds) {
        header(out, "process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
        Series(out, "process_start_time_seconds").value_double(*process.start_time_seconds);
    }

    header(out, "tarvex_build_info", "gauge", "Always 1; the version in a label.");
    Series(out, "tarvex_build_info").label("version", labels.version).value(1);
}

// Each source is read on its own, and a failure leaves only the fields that depend on it unset.
// Nothing is reported to the caller beyond those empty fields.
ProcessStats read_process_stats() {
    ProcessStats st;
    // sysconf returns -1 on failure, so both values are tested before they are used to divide or
    // multiply.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);

    // /proc/self/stat: the command name (field 2) may hold spaces and parentheses, so the
    // fields are counted from the last ')'.
    std::ifstream stat_file("/proc/self/stat");
    std::string line;
    if (std::getline(stat_file, line)) {
        const auto close = line.rfind(')');
        if (close != std::string::npos) {
            // Skips the parenthesis and the space after it, so the first word read is field 3. For
            // "42 (a) b) S 1" the search from the end finds the second parenthesis and the fields
            // start at "S".
            std::istringstream fields(line.substr(close + 2));
            std::string f;
            // Fields from 3 (state) on; utime 14, stime 15, starttime 22, vsize 23, rss 24.
            std::uint64_t utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
            // Read as words because the state is a letter, which would put a stream reading
            // numbers into a failed state. strtoull turns it into 0, and a negative field into a
            // huge number, but neither is among the fields picked out below.
            for (int n = 3; n <= 24 && fields >> f; ++n) {
                const auto v = std::strtoull(f.c_str(), nullptr, 10);
                switch (n) {
                case 14:
                    utime = v;
                    break;
                case 15:
                    stime = v;
                    break;
                case 22:
                    start = v;
                    break;
                case 23:
                    vsize = v;
                    break;
                case 24:
                    rss = v;
                    break;
                default:
                    break;
                }
            }
            if (ticks > 0) {
                // Both times are in clock ticks: 250 + 50 ticks at 100 per second are 3.0 seconds.
                st.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
            }
            st.virtual_bytes = vsize;
            if (page > 0) {
                // The resident size is counted in pages, whereas the virtual size above is in
                // bytes already: 300 pages of 4096 bytes are 1'228'800.
                st.resident_bytes = rss * static_cast<std::uint64_t>(page);
            }
            // The start is in ticks since boot; the boot time is in /proc/stat.
            std::ifstream proc_stat("/proc/stat");
            std::string key;
            // Reads the first word of each line until "btime" turns up. Testing ticks first skips
            // the search when the division below would have no usable divisor.
            while (ticks > 0 && proc_stat >> key) {
                if (key == "btime") {
                    std::uint64_t btime = 0;
                    if (proc_stat >> btime) {
                        // The boot time is in whole seconds since the epoch: a btime of 1000 and a
                        // start at tick 4550, at 100 per second, give 1045.5.
                        st.start_time_seconds =
                            static_cast<double>(btime) +
                            static_cast<double>(start) / static_cast<double>(ticks);
                    }
                    break;
                }
                // Drops the rest of the line, so that its numbers are not taken for keys. The
                // count is generous because the interrupt line can be very long.
                proc_stat.ignore(1 << 20, '\n');
            }
        }
    }

    if (DIR* d = ::opendir("/proc/self/fd")) {
        std::uint64_t n = 0;
        while (const dirent* e = ::readdir(d)) {
            // Leaves out "." and ".."; the other entries are descriptor numbers.
            if (e->d_name[0] != '.') {
                ++n;
            }
        }
        ::closedir(d);
        st.open_fds = n > 0 ? n - 1 : 0; // less the directory's own descriptor
    }
    rlimit lim{};
    // The soft limit is the one that makes opening a descriptor fail. Without a limit the field
    // stays unset, since RLIM_INFINITY would show up as a huge, meaningless number.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        st.max_fds = lim.rlim_cur;
    }
    return st;
}

} // namespace tarvex::metrics
