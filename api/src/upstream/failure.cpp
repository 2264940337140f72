/*
 * Turns error codes and failure kinds into SendFailure values with their wording complete, keeping
 * no state between calls.
 */
#include "upstream/failure.hpp"

#include <cstring>

namespace tarvex::upstream {

std::string os_error_text(const boost::system::error_code& ec) {
    // Codes in these two categories are plain errno numbers on POSIX, so the integer overload can
    // word them.
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}

SendFailure connect_failure(ConnectFailure kind, std::string_view detail) {
    std::string text = "Failed to connect to host: ";
    // There is no default: a new kind without a case here would yield the bare prefix.
    switch (kind) {
    case ConnectFailure::TlsUnavailable:
        text += "SSL is not supported";
        break;
    case ConnectFailure::ResolveFailed:
        text += "Failed resolving hostname: ";
        // With detail "x" the text ends "host: Failed resolving hostname: x".
        text += detail;
        break;
    case ConnectFailure::NoAddresses:
        text += "No DNS records found for the input";
        break;
    case ConnectFailure::ConnectTimeout:
        text += "Timeout while establishing connection";
        break;
    case ConnectFailure::Disconnected:
        text += "Internal error: connector has been disconnected";
        break;
    case ConnectFailure::Io:
        text += detail;
        break;
    }
    return SendFailure{FailureKind::connect, kind, std::move(text)};
}

SendFailure invalid_url(std::string_view reason) {
    std::string text = "Invalid URL: ";
    text += reason;
    // Io only fills the connect field, which has no meaning for this kind.
    return SendFailure{FailureKind::invalid_url, ConnectFailure::Io, std::move(text)};
}

SendFailure timeout_failure() {
    return SendFailure{FailureKind::timeout, ConnectFailure::Io, std::string{TIMEOUT_TEXT}};
}

SendFailure failure(FailureKind kind, std::string text) {
    // The text is passed on unprefixed.
    return SendFailure{kind, ConnectFailure::Io, std::move(text)};
}

} // namespace tarvex::upstream
