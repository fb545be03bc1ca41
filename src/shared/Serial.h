#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/IO.h"

// The transport over one serial port (serialPort.h). The start-up makes one
// per port table entry and configures it for 115200 baud, "8N1"; a serial
// thread then connects it, runs a session over it and closes it, and may
// connect it again later. The read thread and the session use the port at
// the same time: every port call, the closing included, is made under the
// transport's mutex.
class Serial : public IO {
 public:
  static constexpr std::size_t kPortNameSize = 40;  // 39 characters
  static constexpr std::size_t kModeSize = 4;       // 3 characters
  static constexpr int kMaxPorts = 12;

  Serial();
  ~Serial() override;

  void init() override;                   // back to no port, 115200, "8N1"
  // Opens the port and starts the read thread. False when already
  // connected, not configured for a known port, the port is the system
  // console (comIsSystemConsole; logged on the first try only), or the
  // port will not open (one operator notice naming the device and the
  // reason, once until it opens; none when a device the operator did not
  // name does not exist).
  bool connect() override;
  bool isConnected() override;            // a port name and the connected flag
  // Stops and joins the read thread, then closes the port and forgets the log.
  void close() override;
  // All n bytes, fewer when the port fails midway or takes no byte for 3 s
  // (logged), -1 when not connected.
  int write(const uint8_t* buf, int n) override;
  void flushDevice() override;
  int bytesAvailable() override;
  int readRaw(uint8_t* buf, int n) override;
  int startReadThread() override;

  void setPortName(const char* name);     // null keeps the name; finds the index anew
  // The port (a table entry such as "\\.\COM3"), the baud rate and the
  // three-character mode; the name becomes "COM3,115200,8N1".
  void configure(const char* name, int baud, const char* mode);

  const char* getPortName() const { return _portName; }
  int getPortIndex() const { return _portIndex; }
  int getBaud() const { return _baud; }
  const char* getMode() const { return _mode; }

  static int maxPorts();
  static const char* portName(int i);
  static void probePorts(bool flags[kMaxPorts]);
  static void startup();                  // nothing to start on this system

 private:
  static void* readLoopHelper(void* arg);
  // Stops the read thread and closes the port this object opened.
  void closePort();

  char _portName[kPortNameSize] = {};
  int _portIndex = -1;                    // index in the port table, -1 when not there
  int _baud = 115200;
  char _mode[kModeSize] = {};
  int _openIndex = -1;                    // the port opened by connect; guarded by _mutex
  bool _consoleSkipLogged = false;        // the console skip was logged; connect's thread only
  bool _openFailureLogged = false;        // a failed open was logged; again once it has opened
};
