#pragma once
// Register access to the control box's NCT6106D Super-I/O chip: extended
// function mode, logical devices, the GPIO ports that carry the emergency
// lines (port 0 bit 7 the emergency input, active low; port 1 bit 7 the
// emergency output, low = asserted), UART activation and clock source, and
// the matching baud base for the serial driver. Plain functions with C names;
// they return result codes and never throw.
//
// Privilege. The ports need I/O privilege, asked for by tp_openport and
// tp_gpio_init. Until it is granted (and after it was refused) no function
// touches a port: reads answer 0, which makes the emergency input read as
// active (fail-safe), writes do nothing, and a line says so once.
//
// Threads. Every function keeps its index/data sequence whole under one chip
// lock, and a GPIO function selects logical device 7 itself when another
// device may be selected (a UART function on another thread leaves its own). tp_onpin and tp_offpin never wait for it:
// when another thread holds the lock they leave their change with the holder, which applies it before it lets go. The
// real-time cycle may therefore assert the emergency output (tp_offpin) while the emergency-line thread is in the
// middle of its own access, without waiting on that thread.
#include "platform/devices/PortIO.h"

extern "C" {

/// UART device paths and their logical devices, by UART port index 0-5.
extern const char* const devName[6];
extern const unsigned char uart_lid[6];

/// I/O privilege, then extended function mode: 0, or -1 ("Operation not permitted").
int tp_openport();
/// Leaves extended function mode.
void tp_closeport();
unsigned char tp_readcr(unsigned char reg);
void tp_writecr(unsigned char reg, unsigned char value);
/// Selects a logical device (register 0x07).
void sio_select(unsigned char ldn);
/// Chip id (0x20·256 + 0x21) without its revision nibble.
int read_chip_id();

/// GPIO set-up of the emergency lines: 0, or -1 without privilege. Leaves the
/// chip in extended function mode with logical device 7 selected.
int tp_gpio_init();
/// Output type of GPIO port 0 or 1 (logical device 0x0F), then device 7 again.
void setouttype(int port, unsigned char type);
/// Lines of `mask` become outputs / inputs; tp_gpio_set_dir makes exactly the
/// lines of `outputMask` outputs.
void tp_gpio_setdirout(int port, unsigned char mask);
void tp_gpio_setdirin(int port, unsigned char mask);
void tp_gpio_set_dir(int port, unsigned char outputMask);
unsigned char tp_readport(int port);
void tp_writeport(int port, unsigned char value);
void tp_onpin(int port, unsigned char mask);
void tp_offpin(int port, unsigned char mask);
void tp_togglepin(int port, unsigned char mask);

/// Activates UART `port` (0-5) with clock source `clksrc` and tells the
/// serial driver the matching baud base. Always 0; failures are printed.
int tp_uart_init(int port, int clksrc);
int tp_uart_get_clksrc(int port);
void tp_uart_set_clksrc(int port, int clksrc);
/// The serial-driver half of tp_uart_init: 0 done, 1 failed.
int setserial(int port, int clksrc);

}  // extern "C"

namespace TOLMHelper {
/// Baud base the serial driver is told for a clock source (115200 for
/// anything but 1, 2 and 3).
int nct6106dBaudBase(int clksrc);
/// Forgets the granted or refused privilege (tests that swap port back-ends).
void nct6106dResetPrivilege();
}  // namespace TOLMHelper
