#pragma once
// Serial ports of the control box: opening a device raw and non-blocking at a
// standard rate or, for any other rate, through the serial driver's custom
// divisor; configuring an open port for 8 data bits; and testing the console
// for a waiting key. Plain functions with C names; they return result codes
// and never throw. The serial driver's settings go through
// platform/devices/SerialDriver.h.
#include <termios.h>

extern "C" {

/// Opens `path` raw and non-blocking at `rate` baud: the descriptor, or -1
/// (also for a rate of 0 or less).
int serial_open(const char* path, int rate);
/// serial_open, with every result of 0 or less as -1.
int tp_open_serial_port(const char* path, int rate);
/// 8 data bits, no parity, one stop bit, no flow control, at termios speed
/// code `speed`; the same descriptor back (failures are printed).
int tp_configure_serial_port(int fd, speed_t speed);
/// 1 when a key waits on standard input (it stays there to be read), else 0.
int TOLMkbhit();

}  // extern "C"
