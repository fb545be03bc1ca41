/*
 * Checks that printMsg and printTimed print only when PrintCapture sets the flag, and that
 * printTimed wraps its text in brackets after the clock's seconds.milliseconds stamp.
 */
#include "shared/printing.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"

TEST(ConsolePrinting, GatedByPrintFlagAndStamped) {
  FakeClock clock(1680871234567890LL);
  {
    PrintCapture capture(1);
    printMsg("a=%d %s\n", 7, "x");
    printTimed("text %d", 3);
    EXPECT_EQ("a=7 x\n1680871234.567 - [text 3]\n", capture.text());
  }
  {
    PrintCapture capture(0);
    printMsg("a=%d\n", 7);
    printTimed("text");
    EXPECT_EQ("", capture.text());
  }
  {
    PrintCapture capture(1);
    const std::string longText(300, 'm');
    printTimed("%s", longText.c_str());
    // A 300-character text comes out cut to 198.
    EXPECT_EQ("1680871234.567 - [" + std::string(198, 'm') + "]\n", capture.text());
  }
}
