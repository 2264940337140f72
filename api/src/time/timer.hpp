#pragma once
// The gateway's event-loop timer: it runs on Clock, so the waits of the connections, the
// worker and the upstream pool can be driven in simulated time by tests.
#include "time/clock.hpp"

#include <boost/asio/basic_waitable_timer.hpp>

namespace tarvex {

using Timer = boost::asio::basic_waitable_timer<Clock, ClockWaitTraits>;

} // namespace tarvex
