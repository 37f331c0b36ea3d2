// Line speeds in baud that the termios speed codes do not name (74880,
// 250000, 31250, ...). Internal header, kept apart from <termios.h> users:
// the platform's way to set such a speed cannot be compiled beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace orvim::reticulum::std_ {

// set_line_speed_baud asks the driver of the open line `fd` for exactly
// `baud` in both directions, leaving every other line setting as it is, and
// reads the speed back. Returns the system's error text when the driver
// refuses the request, and "Settings did not apply correctly" when the line
// does not run at that speed afterwards, for speed 0 (hang-up, not a speed)
// and where the platform has no way to name such a speed (Linux has one).
Result<void, std::string> set_line_speed_baud(int fd, std::uint32_t baud);

// line_speed_baud gives the (input, output) speeds in baud that the line
// runs at; none when they cannot be read or the platform cannot tell.
std::optional<std::pair<std::uint32_t, std::uint32_t>> line_speed_baud(int fd);

}  // namespace orvim::reticulum::std_
