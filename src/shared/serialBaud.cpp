/*
 * Sets and reads any line speed through the kernel's termios2 ioctls, marking both directions as a
 * free rate (BOTHER) instead of a fixed constant.
 */
#include "shared/serialBaud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

bool setFreeBaud(int fd, int baud) {
  if (fd < 0 || baud <= 0) return false;
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  // Input speed bits sit IBSHIFT above the output ones, so both are cleared.
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(baud);
  tio.c_ospeed = static_cast<speed_t>(baud);
  return ioctl(fd, TCSETS2, &tio) == 0;
}

int readFreeBaud(int fd) {
  if (fd < 0) return -1;
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return -1;
  return static_cast<int>(tio.c_ospeed);
}
