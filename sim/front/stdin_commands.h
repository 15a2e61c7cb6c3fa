// The front simulator's reader of control commands on standard input.
//
// Threads: ReadCommands runs on a thread of its own and posts every line to the io_context,
// where on_line runs.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

namespace ltsfront {

// Polls fd 0 and posts whole lines to the loop. Ends at end of input, when fd 0 is closed
// or invalid, or when stop is set; the simulator keeps running either way.
void ReadCommands(boost::asio::io_context& io, std::atomic<bool>& stop,
                  std::function<void(std::string)> on_line);

}  // namespace ltsfront
