#pragma once

// Line speeds that have no fixed terminal speed constant (128000, 256000)
// are set through the kernel's free-speed interface, which cannot share a
// translation unit with <termios.h>.

// Sets both directions of the open terminal fd to baud. False when refused.
bool setFreeBaud(int fd, int baud);
// The output speed of fd in bits per second, -1 when it cannot be read.
int readFreeBaud(int fd);
