#pragma once
// The worker's current IMF-fixdate text, formatted once per 500 ms instead of per response:
// the one Date of the worker, for its answers and its upstream requests alike.
#include "time/timer.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string_view>

namespace tarvex::server {

namespace asio = boost::asio;

class DateCache {
  public:
    static constexpr auto REFRESH = std::chrono::milliseconds(500);

    explicit DateCache(asio::io_context& ctx);
    void start();
    void stop();
    [[nodiscard]] std::string_view value() const noexcept { return {text_.data(), text_.size()}; }

  private:
    void refresh() noexcept;
    void arm();

    Timer timer_;
    std::array<char, 29> text_{};
    bool stopped_ = false;
};

} // namespace tarvex::server
