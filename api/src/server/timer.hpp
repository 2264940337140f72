#pragma once
// The timer of the worker's own waits (the idle list, the stop limit, the handshake limit): it
// runs on Clock, so tests can drive these waits in simulated time.
#include "clock.hpp"

#include <boost/asio/basic_waitable_timer.hpp>

namespace tarvex::server {

using Timer = boost::asio::basic_waitable_timer<Clock, ClockWaitTraits>;

} // namespace tarvex::server
