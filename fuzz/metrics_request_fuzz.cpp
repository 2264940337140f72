// The metrics listener's reading of a request head, on arbitrary bytes. Checks: it agrees with
// a reference that splits the request line apart, and HEAD is marked only for a path it serves.
#include "metrics/request.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

using tarvex::metrics::Target;

// Verdicts are ranked: a malformed line first, then an unknown path, then a wrong method. So "POST
// /x HTTP/1.1" is not_found, not bad_method, and the tested reader has to rank them alike.
Target reference(std::string_view head, bool& head_only) {
    head_only = false;
    const auto eol = head.find("\r\n");
    if (eol == std::string_view::npos) {
        return Target::bad_request;
    }
    std::string_view line = head.substr(0, eol);
    std::string_view parts[3];
    // Cuts at the first two spaces only; whatever follows stays in the last part. With a doubled
    // space, "GET  /metrics HTTP/1.1" gives an empty path and a last part starting "/metric",
    // hence a bad request.
    for (int i = 0; i < 2; ++i) {
        const auto sp = line.find(' ');
        if (sp == std::string_view::npos) {
            return Target::bad_request;
        }
        parts[i] = line.substr(0, sp);
        line.remove_prefix(sp + 1);
    }
    parts[2] = line;
    if (parts[2].substr(0, 7) != "HTTP/1.") {
        return Target::bad_request;
    }
    std::string_view path = parts[1];
    if (const auto q = path.find('?'); q != std::string_view::npos) {
        path = path.substr(0, q);
    }
    if (path != "/metrics" && path != "/healthz" && path != "/readyz") {
        return Target::not_found;
    }
    if (parts[0] != "GET" && parts[0] != "HEAD") {
        return Target::bad_method;
    }
    // Reached only once path and method have passed. The earlier returns leave the flag false, so
    // HEAD on an unknown path stays unmarked.
    head_only = parts[0] == "HEAD";
    return path == "/metrics"   ? Target::metrics
           : path == "/healthz" ? Target::healthz
                                : Target::readyz;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view head{reinterpret_cast<const char*>(data), size};
    const auto asked = tarvex::metrics::read_request(head);
    bool head_only = false;
    // This call also sets head_only, so it has to run before the next check compares the flag.
    check(asked.target == reference(head, head_only));
    check(asked.head_only == head_only);
    check(!asked.head_only || asked.target == Target::metrics || asked.target == Target::healthz ||
          asked.target == Target::readyz);
    return 0;
}
