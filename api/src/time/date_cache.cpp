/*
 * Formats the date once at construction, so value() has real text before start(), then keeps it
 * fresh with a wait that refreshes and arms itself again until stop().
 */
#include "time/date_cache.hpp"

#include "http/date.hpp"

#include <ctime>

namespace tarvex::server {

DateCache::DateCache(asio::io_context& ctx) : timer_(ctx) {
    refresh();
}

void DateCache::start() {
    arm();
}

void DateCache::stop() {
    stopped_ = true;
    timer_.cancel();
}

void DateCache::refresh() noexcept {
    http::format_imf_date(std::time(nullptr), text_.data());
}

void DateCache::arm() {
    timer_.expires_after(REFRESH);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // A wait that had already expired when stop() cancelled it completes without an error;
        // stopped_ ends the chain then.
        if (ec || stopped_) {
            return;
        }
        refresh();
        arm();
    });
}

} // namespace tarvex::server
