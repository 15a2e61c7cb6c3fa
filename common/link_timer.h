// LinkTimer: the asio timer both links use, waiting on LinkClock (link_clock.h) so that a
// test's ManualLinkClock decides when it fires. Same thread rules as any asio timer: use
// it on its io_context's thread.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>

#include "link_clock.h"

namespace ovra {

using LinkTimer = boost::asio::basic_waitable_timer<LinkClock, LinkClockWaitTraits>;

}  // namespace ovra
