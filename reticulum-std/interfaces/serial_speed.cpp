// Line speeds in baud that the termios speed codes do not name (74880,
// 250000, 31250, ...): see serial_speed.hpp for the contract.
//
// Linux sets any speed through the termios2 requests (TCGETS2/TCSETS2) with
// the speed code BOTHER, which tells the driver to take the speed from the
// c_ispeed/c_ospeed fields. The kernel's termios2 comes from
// <asm/termbits.h>, which defines its own struct termios and cannot share a
// translation unit with the C library's <termios.h>: hence this file.
//
// Invariants:
//   1. Only the speed fields and the speed codes of c_cflag change; the
//      other line settings stay as the caller set them.
//   2. A speed is reported set only when the driver reads back exactly that
//      speed in both directions.
#include "reticulum-std/interfaces/serial_speed.hpp"

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace orvim::reticulum::std_ {

namespace {
constexpr std::string_view kNotApplied = "Settings did not apply correctly";
}  // namespace

#if defined(__linux__) && defined(TCGETS2) && defined(TCSETS2) && defined(BOTHER)

Result<void, std::string> set_line_speed_baud(int fd, std::uint32_t baud) {
  // Speed 0 means "hang up" to a terminal driver, not a line speed.
  if (baud == 0) return unexpected(std::string(kNotApplied));
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return unexpected(std::string(std::strerror(errno)));
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (::ioctl(fd, TCSETS2, &t) != 0) return unexpected(std::string(std::strerror(errno)));
  if (line_speed_baud(fd) != std::pair{baud, baud}) return unexpected(std::string(kNotApplied));
  return {};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> line_speed_baud(int fd) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(t.c_ispeed), static_cast<std::uint32_t>(t.c_ospeed)};
}

#else

// No way to name such a speed here: refusing beats a line that silently
// runs at another one.
Result<void, std::string> set_line_speed_baud(int, std::uint32_t) { return unexpected(std::string(kNotApplied)); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> line_speed_baud(int) { return std::nullopt; }

#endif

}  // namespace orvim::reticulum::std_
