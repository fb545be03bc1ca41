#pragma once

#include <cstddef>
#include <cstdint>

struct termios;

// The serial (RS-232) port driver: free functions over port numbers 0..11.
// Ports keep their logical names "\\.\COM1".."\\.\COM12" everywhere; on
// this system COMn is the terminal device /dev/ttyS<n-1>, or the device
// that the environment variable QH_COM<n>_DEVICE names (for example
// QH_COM3_DEVICE=/dev/ttyUSB0).
//
// The functions take no lock: one port is driven by one Serial transport,
// which holds its own mutex around every call. Every function checks the
// port number and whether the port is open, so a closed or unknown port is
// never a descriptor of someone else. Messages go to the console through
// printMsg.

constexpr int kComPorts = 12;
constexpr std::size_t kComNameSize = 40;    // 39 characters

// "\\.\COM1" .. "\\.\COM12".
extern const char comPortTable[kComPorts][kComNameSize];

// Opens port with baud (110 .. 1000000, see the .cpp) and mode (data bits
// '5'..'8', parity 'N', 'E' or 'O' in either case, stop bits '1' or '2'):
// raw, no flow control, reads that never wait, DTR and RTS on. 0 on
// success, 1 on failure (printed, except a device that will not open or a
// port that is open already, which keeps its descriptor), with errno giving
// the reason.
int comOpen(int port, int baud, const char* mode);
// What the port has received, at most size bytes, without waiting: the
// count, 0 when nothing is there, -1 on a device error or a closed port.
int comPoll(int port, uint8_t* buf, int size);
// Writes the bytes, waiting a little for the line to take them: the count
// taken (0 when the line took nothing in that time), -1 when the write
// fails before any byte went or the port is closed.
int comSendBuf(int port, const uint8_t* buf, int size);
int comSendByte(int port, uint8_t b);          // 0
void comPuts(int port, const char* text);      // one byte per write, no terminator
void comClose(int port);                       // the handle becomes -1
int comBytesWaiting(int port);                 // bytes in the input queue; 0 when closed
int comFlushRX(int port);                      // 1 when the input was discarded, else 0
int comFlushTX(int port);                      // 1 when the output was discarded, else 0
void comFlushRXTX(int port);
int comIsDCD(int port);                        // 1 when carrier detect is on, else 0
int comIsCTS(int port);                        // clear to send
int comIsDSR(int port);                        // data set ready
int comEnableDTR(int port);                    // 1 when the line was set, else 0
int comDisableDTR(int port);
int comEnableRTS(int port);
int comDisableRTS(int port);
// The first table index equal to name (cut at 39 characters); -1 for a
// null, empty or unknown name.
int comFindPort(const char* name);
// Table entry i, or null outside 0..11.
const char* comPortName(int i);
// Whether port i can be opened at 115200 8N1; the port is closed again. A
// port that is open here already counts as present and is left alone.
bool comProbe(int i);
void comProbeAll(bool flags[kComPorts]);

// The line settings comOpen applies for baud and mode (a free rate such as
// 128000 is applied afterwards); false, silently, when either is refused.
bool comLineSettings(int baud, const char* mode, termios* out);
// The device behind port (the environment's choice or /dev/ttyS<port>) into
// out; false for a port outside 0..11 or a path that does not fit.
bool comDevicePath(int port, char* out, std::size_t size);
// The descriptor of an open port, -1 when it is closed or unknown.
int comHandle(int port);

// True when port's device is the system console, which the hub never
// opens unless asked: the environment names no device for the port, and
// its default device's name (ttyS<port>) is one of the words of the
// console list file (/sys/class/tty/console/active, "tty0 ttyS0"). A
// missing or unreadable list names no console. comOpen refuses such a port
// without a message.
bool comIsSystemConsole(int port);
// Whether the operator chose port's device (QH_COM<n>_DEVICE set and not
// empty): its absence is then a fault worth saying, not a slot with nothing
// there. Whole-process tests map every slot they do not use to one absent
// device, named in QH_TEST_UNUSED_SERIAL_DEVICE, which counts as not chosen.
bool comDeviceNamed(int port);
// The console list file from now on (cut at 255 characters); tests put
// their own in. Null restores /sys/class/tty/console/active.
void comSetConsoleListFile(const char* path);
