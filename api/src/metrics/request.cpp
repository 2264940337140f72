/*
 * Classifies a request by its request line alone: the answer starts as bad_request and is narrowed
 * by path first and method second, so an unknown path is not_found whatever its method.
 */
#include "metrics/request.hpp"

namespace tarvex::metrics {

Asked read_request(std::string_view head) noexcept {
    Asked a;
    const auto eol = head.find("\r\n");
    if (eol == std::string_view::npos) {
        return a;
    }
    const std::string_view line = head.substr(0, eol);
    const auto sp1 = line.find(' ');
    // A missing first space passes its npos on to sp2, so the one test below covers both.
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
        return a;
    }
    const std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Without a '?', find gives npos and the whole target stays.
    target = target.substr(0, target.find('?')); // a query changes nothing here
    if (target == "/metrics") {
        a.target = Target::metrics;
    } else if (target == "/healthz") {
        a.target = Target::healthz;
    } else if (target == "/readyz") {
        a.target = Target::readyz;
    } else {
        a.target = Target::not_found;
        return a;
    }
    if (method == "HEAD") {
        a.head_only = true;
    } else if (method != "GET") {
        a.target = Target::bad_method;
    }
    return a;
}

} // namespace tarvex::metrics
