#include <gtest/gtest.h>

#include <string>

#include "shared/Serial.h"
#include "shared/serialPort.h"
#include "support/CaptureLog.h"
#include "support/EnvScope.h"
#include "support/PtyPair.h"
#include "support/TempDir.h"

// The machine's serial console is never opened by the default port table;
// a port whose device the operator names is opened whatever it is.

namespace {

// The console list of the test, instead of the kernel's.
class ConsoleList {
 public:
  explicit ConsoleList(const std::string& text) {
    if (text != "<missing>") _tmp.write("active", text);
    comSetConsoleListFile(_tmp.file("active").c_str());
  }
  ~ConsoleList() { comSetConsoleListFile(nullptr); }
  ConsoleList(const ConsoleList&) = delete;
  ConsoleList& operator=(const ConsoleList&) = delete;

 private:
  TempDir _tmp;
};

}  // namespace

TEST(SerialConsole, WhichPortsAreTheConsole) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  struct Row {
    const char* why;
    const char* list;
    int port;             // 0 is COM1, /dev/ttyS0
    const char* device;   // QH_COM<port+1>_DEVICE, null for none
    bool console;
  };
  const Row rows[] = {
      {"the console device named by the kernel", "tty0 ttyS4\n", 4, nullptr, true},
      {"the only console", "ttyS0", 0, nullptr, true},
      {"named explicitly by the operator", "tty0 ttyS4\n", 4, "/dev/ttyS4", false},
      {"named explicitly, another device", "tty0 ttyS4\n", 4, "pty", false},
      {"an ordinary port", "tty0 ttyS4\n", 5, nullptr, false},
      {"a longer name is another device", "ttyS41 ttyS5x", 4, nullptr, false},
      {"a console on a virtual terminal only", "tty0\n", 0, nullptr, false},
      {"no console list", "<missing>", 0, nullptr, false},
      {"an empty console list", "", 0, nullptr, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    ConsoleList list(r.list);
    const std::string variable = "QH_COM" + std::to_string(r.port + 1) + "_DEVICE";
    const std::string device = r.device == nullptr ? "" : std::string(r.device) == "pty" ? pty.slaveName() : r.device;
    EnvScope env(variable.c_str(), r.device == nullptr ? nullptr : device.c_str());
    EXPECT_EQ(r.console, comIsSystemConsole(r.port));
  }
}

// The console port is not opened and its skip is logged once however often
// the serial thread tries; the same port named by the operator opens.
TEST(SerialConsole, TheConsoleIsSkippedAndLoggedOnceUnlessNamed) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ConsoleList list("tty0 ttyS4\n");
  CaptureLog log("serial");
  {
    EnvScope none("QH_COM5_DEVICE", nullptr);
    Serial s;
    s.setLog(&log);
    s.configure("\\\\.\\COM5", 115200, "8N1");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.connect());
    EXPECT_FALSE(s.isConnected());
    EXPECT_EQ(-1, comHandle(4));
  }
  const std::string skip = "Serial.connect(), COM5,115200,8N1 skipped: /dev/ttyS4 is the system console";
  ASSERT_EQ(1u, log.lines.size()) << log.all();
  EXPECT_EQ(skip, log.lines[0]);

  EnvScope named("QH_COM5_DEVICE", pty.slaveName());
  Serial s;
  s.setLog(&log);
  s.configure("\\\\.\\COM5", 115200, "8N1");
  EXPECT_TRUE(s.connect()) << log.all();
  s.close();
}
