#pragma once
// The failure of one upstream exchange as the client sees it, and the relay of an upstream
// response: status, every field line, and the body streamed through its content decoder.
#include "app/app.hpp"
#include "metrics/counters.hpp"
#include "upstream/client.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tarvex {

class SendRequestError {
  public:
    // The only way to make one: from the upstream client's send failure.
    explicit SendRequestError(upstream::SendFailure failure) : failure_(std::move(failure)) {}

    [[nodiscard]] const std::string& text() const noexcept { return failure_.text; }
    [[nodiscard]] upstream::FailureKind kind() const noexcept { return failure_.kind; }
    // 504 for a connect time-out, 400 for every other connect failure, 500 for all else.
    [[nodiscard]] unsigned status() const noexcept;
    [[nodiscard]] Response error_response() const;

  private:
    upstream::SendFailure failure_;
};

// A short plain-text answer of the gateway's own.
[[nodiscard]] Response plain_text(unsigned status, std::string_view text);

// Where a relayed response's body counts its failure: as an upstream failure of `family`, and a
// passed deadline also as a limit hit. No metrics: the body counts nothing and checks nothing.
struct BodyWatch {
    metrics::WorkerCounters* metrics = nullptr;
    std::size_t family = 0;
};

struct IntoHttpResponse {
    // Keeps the status and every field line in order of arrival; a body that is decoded here
    // loses its Content-Encoding and Content-Length lines, which describe the encoded bytes.
    [[nodiscard]] static Response into_http_response(upstream::UpstreamResponse upstream,
                                                     const BodyWatch* watch = nullptr);
};

} // namespace tarvex
