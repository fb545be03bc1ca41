/*
 * Tests FtpClient against two servers. A ScriptedFtpServer runs a lambda on each connection,
 * sending exact replies, matching each command by its prefix and recording every line received. A
 * real server suite provides the credentials, a server root that can be checked on disk, and file
 * names that fail on purpose. The scripted tests pin how replies are read: split, joined,
 * multi-line, malformed or absent, while keeping each reply matched to its command. The
 * real-server tests check logins, byte-identical transfers, folder commands, rejected line breaks
 * in names, and what is left locally after each failure.
 */
#include "ftp/FtpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "shared/files.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "ftp/FtpServerSuite.h"
#include "ftp/FtpTestServers.h"

namespace {

// Registering at static initialisation installs the environment before any test runs; googletest
// owns the object, and the variable only forces the call.
[[maybe_unused]] ::testing::Environment* const quietConsole =
    ::testing::AddGlobalTestEnvironment(new ftptest::QuietConsoleEnvironment);

using ftptest::binaryContent;
using ftptest::ScriptedConnection;
using ftptest::ScriptedFtpServer;

// text.compare(0, n, prefix) compares the first n characters of text, or fewer if text is shorter,
// so a shorter text never matches.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// True when any line the server recorded starts with prefix, e.g. whether a PASS command was sent
// at all.
bool sawLineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return startsWith(l, prefix); });
}

// ---- replies that only a scripted server produces ----

TEST(FtpClientReplies, GreetingsAreReadWholeAndKeepTheConnectionInStep) {
  struct Row {
    const char* why;
    const char* greeting;
    bool connected;
    const char* stateStart;
  };
  // Each row gives a greeting, whether open() should succeed and how the state must begin:
  // "Connected. " on success, "Connection " with the address otherwise.
  const Row rows[] = {
      {"a plain 220", "220 Welcome\r\n", true, "Connected. 127.0.0.1:"},
      {"a refusal", "421 Too many users\r\n", false, "Connection 127.0.0.1:"},
      {"a multi-line greeting", "220-First line\r\n220-second line\r\n    third line\r\n220 Ready\r\n", true,
       "Connected. "},
      {"an inner line with another code does not end it", "220-First\r\n221 not the end\r\n220 End\r\n", true,
       "Connected. "},
      {"a bare LF line end", "220 Welcome\n", true, "Connected. "},
      {"no reply code", "Hello there\r\n", false, "Connection 127.0.0.1:"},
      {"a multi-line reply that never ends", "220-First\r\n220-Second\r\n", false, "Connection"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // The script runs on the server's side of the one connection; a false expect ends it, so a
    // client out of step shows as a failed login.
    ScriptedFtpServer server([&](ScriptedConnection& c) {
      c.send(r.greeting);
      if (!r.connected) return;
      // The next replies must match the next commands.
      if (!c.expect("USER ", "331 Password please.\r\n")) return;
      if (!c.expect("PASS ", "230 Welcome.\r\n")) return;
      c.expect("TYPE I", "200 Binary.\r\n");
      // Reads one more line, the client's QUIT or the end of the connection.
      c.line();
    });
    FtpClient client(server.port());
    EXPECT_EQ(r.connected, client.open("127.0.0.1"));
    EXPECT_EQ(r.connected, client.isConnected());
    EXPECT_TRUE(startsWith(client.state(), r.stateStart)) << client.state();
    if (r.connected) {
      EXPECT_TRUE(client.login("u", "p")) << client.state();
      EXPECT_STREQ("200 Binary.\r\n", client.state());
      client.quit();
    }
    server.finish();
  }
}

// A reply split anywhere is read whole. The split is certain: the reply to
// USER carries the first bytes of the reply to PASS, whose rest the server
// sends only once the PASS command came.
TEST(FtpClientReplies, AReplySplitAcrossCommandsIsReadWhole) {
  struct Row {
    const char* why;
    const char* early;  // sent with the reply to USER
    const char* rest;   // sent after PASS
  };
  // In each row, the first part of the PASS reply arrives together with the USER reply; the client
  // must keep those bytes and join them to the rest, e.g. "2" and "30 Welcome.\r\n" make one 230
  // reply.
  const Row rows[] = {
      {"inside the code", "2", "30 Welcome.\r\n"},
      {"inside the text", "230 Wel", "come.\r\n"},
      {"between CR and LF", "230 Welcome.\r", "\n"},
      {"between the lines of a multi-line reply", "230-Hello.\r\n", "230 Welcome.\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    ScriptedFtpServer server([&](ScriptedConnection& c) {
      c.send("220 ok\r\n");
      if (!c.expect("USER ", std::string("331 Password please.\r\n") + r.early)) return;
      if (!c.expect("PASS ", r.rest)) return;
      c.expect("TYPE I", "200 Binary.\r\n");  // the next reply still matches its command
      c.expect("PWD", "257 \"/\"\r\n");
      c.line();
    });
    FtpClient client(server.port());
    ASSERT_TRUE(client.open("127.0.0.1"));
    EXPECT_TRUE(client.login("u", "p")) << client.state();
    EXPECT_STREQ("200 Binary.\r\n", client.state());
    // A PWD that succeeds with its own 257 reply shows that no leftover byte was taken as a later
    // reply.
    EXPECT_TRUE(client.pwd());
    EXPECT_STREQ("257 \"/\"\r\n", client.state());
    client.quit();
    server.finish();
  }
}

TEST(FtpClientReplies, TheGreetingStateNamesHostPortAndGreeting) {
  ScriptedFtpServer server([](ScriptedConnection& c) {
    c.send("220 Welcome\r\n");
    c.line();
  });
  FtpClient client(server.port());
  ASSERT_TRUE(client.open("127.0.0.1"));
  // The state is "Connected. ", host:port, " is open: ", the greeting verbatim, and one extra
  // newline.
  EXPECT_EQ("Connected. 127.0.0.1:" + std::to_string(server.port()) + " is open: 220 Welcome\r\n\n",
            std::string(client.state()));
  // A second open on a live connection fails and leaves the connection as it was.
  EXPECT_FALSE(client.open("127.0.0.1"));
  EXPECT_STREQ("Already connected.", client.state());
}

TEST(FtpClientReplies, ReplyTextIsKeptVerbatimNeverAsAFormat) {
  ScriptedFtpServer server([](ScriptedConnection& c) {
    c.send("220 ok\r\n");
    // The reply carries printf conversions, so it would break a client that used reply text as a
    // format string.
    c.expect("CWD ", "550 No %s%n%x here\r\n");
    c.line();
  });
  FtpClient client(server.port());
  ASSERT_TRUE(client.open("127.0.0.1"));
  EXPECT_FALSE(client.cwd("x"));
  EXPECT_STREQ("550 No %s%n%x here\r\n", client.state());
}

TEST(FtpClientReplies, ALongMultiLineReplyIsConsumedWholeAndCut) {
  // 13 bytes of first line, 40 lines of 66 bytes and a 10-byte last line: a 2663-byte reply to
  // PASS, all of which must be read before the reply to TYPE I.
  std::string longReply = "230-Welcome\r\n";
  for (int i = 0; i < 40; ++i) longReply += "230-" + std::string(60, 'x') + "\r\n";
  longReply += "230 Done\r\n";
  ScriptedFtpServer server([&](ScriptedConnection& c) {
    c.send("220 ok\r\n");
    c.expect("USER ", "331 Password please.\r\n");
    c.expect("PASS ", longReply);
    c.expect("TYPE I", "200 Binary now.\r\n");
    c.line();
  });
  FtpClient client(server.port());
  ASSERT_TRUE(client.open("127.0.0.1"));
  EXPECT_TRUE(client.login("u", "p"));
  EXPECT_STREQ("200 Binary now.\r\n", client.state());
}

TEST(FtpClientReplies, LoginAnswers) {
  struct Row {
    const char* why;
    const char* userReply;
    const char* passReply;  // nullptr: no PASS expected
    bool ok;
    const char* state;
  };
  // When a password is refused, the state is "Login Failed: " followed by the server's reply; an
  // unknown user gives a message naming that user.
  const Row rows[] = {
      {"password asked and taken", "331 Password please.\r\n", "230 Welcome.\r\n", true, "200 Binary.\r\n"},
      // RFC 959 lets a server log a user in at USER; no password is sent then.
      {"logged in without a password", "230 Come in.\r\n", nullptr, true, "200 Binary.\r\n"},
      {"user refused", "530 No such user.\r\n", nullptr, false, "bob not found!"},
      {"password refused", "331 Password please.\r\n", "530 Wrong.\r\n", false,
       "Login Failed: 530 Wrong.\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    ScriptedFtpServer server([&](ScriptedConnection& c) {
      c.send("220 ok\r\n");
      if (!c.expect("USER bob", r.userReply)) return;
      // A null passReply means the server expects no PASS; any line that follows is left to the
      // final c.line().
      if (r.passReply != nullptr && !c.expect("PASS pw", r.passReply)) return;
      if (r.ok) c.expect("TYPE I", "200 Binary.\r\n");
      c.line();
    });
    FtpClient client(server.port());
    ASSERT_TRUE(client.open("127.0.0.1"));
    EXPECT_EQ(r.ok, client.login("bob", "pw"));
    EXPECT_STREQ(r.state, client.state());
    client.quit();
    server.finish();
    // PASS is sent exactly when the USER reply asks for a password.
    EXPECT_EQ(r.passReply != nullptr, sawLineStarting(server.lines(), "PASS "));
  }
}

TEST(FtpClientReplies, PasvNeedsA227WithSixNumbersInRange) {
  struct Row {
    const char* why;
    const char* reply;
    bool ok;
  };
  // The port is the fifth number times 256 plus the sixth, e.g. 195*256+80 = 50000; port 0 is
  // refused like a byte above 255.
  const Row rows[] = {
      {"well formed", "227 Entering Passive Mode (127,0,0,1,195,80)\r\n", true},
      {"no 227", "200 Entering Passive Mode (127,0,0,1,195,80)\r\n", false},
      {"a refusal", "500 No passive mode.\r\n", false},
      {"port byte above 255", "227 Entering Passive Mode (127,0,0,1,300,1)\r\n", false},
      {"port 0", "227 Entering Passive Mode (127,0,0,1,0,0)\r\n", false},
      {"five numbers", "227 Entering Passive Mode (127,0,0,1,195)\r\n", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    ScriptedFtpServer server([&](ScriptedConnection& c) {
      c.send("220 ok\r\n");
      c.expect("PASV", r.reply);
      // After a rejected PASV reply, the next command must still get its own reply.
      c.expect("PWD", "257 \"/\"\r\n");  // still in step after a bad reply
      c.line();
    });
    FtpClient client(server.port());
    ASSERT_TRUE(client.open("127.0.0.1"));
    EXPECT_EQ(r.ok, client.pasv());
    EXPECT_TRUE(client.pwd()) << client.state();
    client.quit();
    server.finish();
  }
}

TEST(FtpClientReplies, ParsePasvKnownAnswers) {
  struct Row {
    const char* reply;
    int port;
  };
  // parsePasv returns the port or -1. Spaces after commas and a trailing dot are accepted, e.g.
  // (…,1,2) gives 258; a missing parenthesis, a seventh number, a byte outside 0 to 255, letters,
  // an empty reply or null give -1.
  const Row rows[] = {
      {"227 Entering Passive Mode (10,0,0,5,195,80)", 50000},
      {"227 Entering Passive Mode (10,0,0,5,0,21).", 21},
      {"227 Entering Passive Mode (10, 0, 0, 5, 1, 2)", 258},
      {"227 Entering Passive Mode", -1},
      {"227 (10,0,0,5,195,80", -1},
      {"227 Entering Passive Mode (10,0,0,5,256,1)", -1},
      {"227 Entering Passive Mode (10,0,0,5,1,256)", -1},
      {"227 Entering Passive Mode (10,0,0,5,-1,80)", -1},
      {"227 Entering Passive Mode (10,0,0,5,195,80,7)", -1},
      {"227 Entering Passive Mode (a,b,c,d,e,f)", -1},
      {"227 (", -1},
      {"", -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    EXPECT_EQ(r.port, FtpClient::parsePasv(r.reply));
  }
  EXPECT_EQ(-1, FtpClient::parsePasv(nullptr));
}

// Transfers against the scripted server: the start reply may be 125 or 150,
// replies may arrive together, and only a final 226 or 250 counts as sent.
// A second file follows on the same connection, so a client out of step
// shows as a lost second file.
TEST(FtpClientReplies, AFileCountsAsSentOnlyOnAFinal226Or250) {
  // How the server handles the data connection for f.bin: kNone opens no transfer, kRead reads it
  // all, kClosedAtOnce closes it before the start reply.
  enum Data { kNone, kRead, kClosedAtOnce };
  struct Row {
    const char* why;
    const char* startReply;
    Data data;
    const char* finalReply;
    bool sent;
  };
  // An empty finalReply means either that the final reply went out with the start reply, or that
  // no transfer began.
  const Row rows[] = {
      {"150 then 226", "150 Go.\r\n", kRead, "226 Done.\r\n", true},
      {"125 then 250", "125 Already open.\r\n", kRead, "250 Done.\r\n", true},
      {"start and final reply together", "150 Go.\r\n226 Done.\r\n", kRead, "", true},
      {"a multi-line final reply", "150 Go.\r\n", kRead, "226-Stored.\r\n226 Done.\r\n", true},
      {"150 then 451", "150 Go.\r\n", kRead, "451 Local error.\r\n", false},
      {"150 then 552", "150 Go.\r\n", kRead, "552 Storage full.\r\n", false},
      {"150 then 426", "150 Go.\r\n", kRead, "426 Aborted.\r\n", false},
      // Even a 226 does not make a file sent whose bytes did not all go out.
      {"data connection closed at once", "150 Go.\r\n", kClosedAtOnce, "226 Done.\r\n", false},
      {"refused at once", "553 Not allowed.\r\n", kNone, "", false},
  };
  ftptest::DefaultSigpipe sigpipe;  // writing to the closed connection must not end the process
  const std::string content = binaryContent(300000);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir dir;
    dir.write("f.bin", content);
    dir.write("g.bin", "second");
    std::string received;
    std::string second;
    ScriptedFtpServer server([&](ScriptedConnection& c) {
      ftptest::greetAndLogin(c);
      // passiveReply() names the data port this connection listens on.
      if (!c.expect("PASV", c.passiveReply())) return;
      if (!startsWith(c.line(), "STOR f.bin")) return;
      // Closed before the client may send: the client then writes into a
      // connection that the server has already left.
      if (r.data == kClosedAtOnce) c.closeDataAtOnce();
      c.send(r.startReply);
      if (r.data == kRead) received = c.receiveData();
      c.send(r.finalReply);
      if (!c.expect("PASV", c.passiveReply())) return;
      // g.bin follows on the same control connection, so its arrival shows the client read exactly
      // the replies of f.bin.
      if (!c.expect("STOR g.bin", "150 Go.\r\n")) return;
      second = c.receiveData();
      c.send("226 Done.\r\n");
      c.expect("QUIT", "221 Bye.\r\n");
    });
    FtpClient client(server.port());
    // A fixed-width name table, as uploadFiles takes it, with rows of kFtpNameSize characters.
    const char names[2][kFtpNameSize] = {"f.bin", "g.bin"};
    // With the last argument true, each local file is removed once it counts as sent. g.bin is
    // always sent here, so the result follows f.bin alone.
    EXPECT_EQ(r.sent, client.uploadFiles("127.0.0.1", "u", "p", dir.path().c_str(), "", names, 2,
                                         true))
        << client.state();
    server.finish();
    if (r.data == kRead) {
      EXPECT_EQ(content, received);
    }
    EXPECT_EQ("second", second);
    // f.bin stays on disk exactly when it was not counted as sent.
    EXPECT_EQ(!r.sent, dir.exists("f.bin"));
    EXPECT_FALSE(dir.exists("g.bin"));
  }
}

// The exact lines of the folder commands: MKD of every prefix, the blank
// after PWD and QUIT, and nothing else in between.
TEST(FtpClientReplies, FolderCommandsAreSentAsWritten) {
  // Only MKD, PWD, DELE and QUIT get replies; an empty line means the client closed the
  // connection.
  ScriptedFtpServer server([](ScriptedConnection& c) {
    c.send("220 ok\r\n");
    for (;;) {
      const std::string l = c.line();
      if (l.empty()) return;
      if (startsWith(l, "MKD ")) c.send("550 Exists.\r\n");  // replies to MKD are not looked at
      if (startsWith(l, "PWD")) c.send("257 \"/\"\r\n");
      if (startsWith(l, "DELE")) c.send("250 Gone.\r\n");
      if (startsWith(l, "QUIT")) {
        c.send("221 Bye.\r\n");
        return;
      }
    }
  });
  FtpClient client(server.port());
  ASSERT_TRUE(client.open("127.0.0.1"));
  EXPECT_TRUE(client.mkdirs("/a/b/c"));
  EXPECT_TRUE(client.mkdirs("a/b/"));
  // The comment's rule is the one the expected lines confirm: "/" adds no MKD line.
  EXPECT_TRUE(client.mkdirs("/"));  // shorter than 2 characters: nothing
  EXPECT_TRUE(client.pwd());
  EXPECT_TRUE(client.dele("x.dat"));
  EXPECT_TRUE(client.quit());
  server.finish();
  // Each prefix is created in turn with no trailing slash, so "a/b/" gives "MKD a" and "MKD a/b".
  // PWD and QUIT are sent with a trailing space and no argument.
  const std::vector<std::string> expected = {"MKD /a", "MKD /a/b", "MKD /a/b/c", "MKD a",
                                             "MKD a/b", "PWD ", "DELE x.dat", "QUIT "};
  EXPECT_EQ(expected, server.lines());
}

// A server that never answers USER is waited for through the receive
// time-out, a 1 s pause on the clock and one more time-out; then the client
// gives up, sends nothing more and closes the connection.
TEST(FtpClientReplies, ASilentServerIsGivenUpAfterTwoTimeOuts) {
  // The fake clock records each sleep the client asks for, in microseconds, rather than waiting.
  FakeClock clock;
  std::string afterUser = "unread";
  ScriptedFtpServer server([&](ScriptedConnection& c) {
    c.send("220 ok\r\n");
    c.line();              // USER, never answered
    afterUser = c.line();  // "" once the client closed
  });
  FtpClient client(server.port());
  ASSERT_TRUE(client.open("127.0.0.1"));
  EXPECT_FALSE(client.login("u", "p"));
  // Exactly one pause, of 1000000 µs (1 s), between the two receive time-outs.
  EXPECT_EQ(std::vector<int64_t>{1000000}, clock.sleeps());
  EXPECT_FALSE(client.isConnected());
  server.finish();
  // An empty line means the server saw the connection close with nothing after USER.
  EXPECT_EQ("", afterUser);
  EXPECT_EQ(std::vector<std::string>{"USER u"}, server.lines());
}

TEST(FtpClientReplies, NothingIsDoneWithoutAConnection) {
  // A default-constructed client that was never opened.
  FtpClient client;
  struct Row {
    const char* why;
    std::function<bool()> op;
    const char* state;
  };
  // Each call fails and sets its own message; the strings are pinned exactly as the client writes
  // them, including a trailing newline for cwd, lower case for quit and the cmd_dir wording.
  const Row rows[] = {
      {"cwd", [&] { return client.cwd("x"); }, "Not connected.\n"},
      {"pwd", [&] { return client.pwd(); }, "Not connected."},
      {"mkd", [&] { return client.mkd("x"); }, "Not connected."},
      {"dele", [&] { return client.dele("x"); }, "Not connected."},
      {"quit", [&] { return client.quit(); }, "not connected."},
      {"putFile", [&] { return client.putFile("x"); }, "Not connected."},
      {"getFile", [&] { return client.getFile("x"); }, "Not connected."},
      {"cmd_dir", [&] { return client.cmd_dir("/"); }, "Not connect."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_FALSE(r.op());
    EXPECT_STREQ(r.state, client.state());
  }
  // Names under ".invalid" are reserved never to resolve, so the lookup fails before any
  // connection attempt.
  EXPECT_FALSE(client.open("no-such-host.invalid"));
  EXPECT_STREQ("FTP Cannot find IP address of host no-such-host.invalid", client.state());
}

// ---- the real server ----

class FtpRealServer : public ftptest::RealServerSuite {
 protected:
  // Opens and logs in; false on failure.
  bool connect(FtpClient& client) {
    // Login is tried only when open succeeds.
    return client.open("127.0.0.1") && client.login(ftptest::kUser, ftptest::kPassword);
  }
};

TEST_F(FtpRealServer, LoginSucceedsOnlyWithTheRightPassword) {
  struct Row {
    const char* why;
    const char* user;
    const char* password;
    bool ok;
  };
  const Row rows[] = {
      {"right", ftptest::kUser, ftptest::kPassword, true},
      {"wrong password", ftptest::kUser, "nope", false},
      {"unknown user", "nobody", ftptest::kPassword, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    FtpClient client(port());
    ASSERT_TRUE(client.open("127.0.0.1")) << client.state();
    EXPECT_EQ(r.ok, client.login(r.user, r.password)) << client.state();
    if (!r.ok) {
      EXPECT_TRUE(startsWith(client.state(), "Login Failed: 530")) << client.state();
    }
    // The password must appear in no state message, neither after success nor after failure.
    EXPECT_EQ(std::string::npos, std::string(client.state()).find(ftptest::kPassword));
    // quit succeeds on an open connection even after a failed login.
    EXPECT_TRUE(client.quit());
  }
}

TEST_F(FtpRealServer, StoredAndRetrievedFilesAreByteIdentical) {
  TempDir local;
  const std::string content = binaryContent(200000);
  local.write("up.bin", content);
  FtpClient client(port());
  ASSERT_TRUE(connect(client)) << client.state();
  ASSERT_TRUE(client.mkdirs("/rt/in"));
  ASSERT_TRUE(client.cwd("/rt/in"));
  // After quit, the same client object opens its own session inside uploadFiles.
  ASSERT_TRUE(client.quit());
  // uploadFiles keeps the local file without deleteAfter.
  const char names[1][kFtpNameSize] = {"up.bin"};
  ASSERT_TRUE(client.uploadFiles("127.0.0.1", ftptest::kUser, ftptest::kPassword,
                                 local.path().c_str(), "/rt/in", names, 1, false))
      << client.state();
  // The file stored under the server root must equal the 200000 local bytes.
  EXPECT_EQ(content, root().read("rt/in/up.bin"));
  EXPECT_TRUE(local.exists("up.bin"));

  TempDir back;
  // download connects by itself and writes into the back folder.
  ASSERT_TRUE(client.download("127.0.0.1", ftptest::kUser, ftptest::kPassword, back.path().c_str(),
                              "/rt/in", "up.bin"))
      << client.state();
  EXPECT_EQ(content, back.read("up.bin"));
  // No up.bin.part remains once the download succeeds.
  EXPECT_FALSE(back.exists("up.bin.part"));
  EXPECT_TRUE(startsWith(client.state(), "FTP Success. 127.0.0.1 /rt/in/up.bin to ")) << client.state();
}

TEST_F(FtpRealServer, AFailedDownloadLeavesNoFileAndKeepsAnOldOne) {
  // The suite's server closes the transfer of closeearly.bin halfway, so that download fails with
  // 426.
  root().write("dl/closeearly.bin", binaryContent(100000));
  struct Row {
    const char* why;
    const char* name;
  };
  const Row rows[] = {
      {"missing on the server", "absent.bin"},
      {"connection closed half way (426)", "closeearly.bin"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir back;
    back.write(r.name, "the old copy");
    FtpClient client(port());
    EXPECT_FALSE(client.download("127.0.0.1", ftptest::kUser, ftptest::kPassword,
                                 back.path().c_str(), "/dl", r.name));
    // A failed download leaves the older local copy untouched and leaves no ".part" file; the
    // client ends up disconnected.
    EXPECT_EQ("the old copy", back.read(r.name));
    EXPECT_FALSE(back.exists(std::string(r.name) + ".part"));
    EXPECT_FALSE(client.isConnected());
  }
}

TEST_F(FtpRealServer, InjectedFailuresKeepTheLocalFileAndTheChannelInStep) {
  TempDir local;
  // The suite's server fails the files with these names: a 552, a 451 and a data connection closed
  // early.
  const char* failing[] = {"fail552.bin", "fail451.bin", "closeearly.bin"};
  for (const char* name : failing) {
    // Many blocks, so that writing goes on after the server left.
    local.write(name, binaryContent(std::string(name) == "closeearly.bin" ? 300000 : 5000));
  }
  local.write("fine.bin", binaryContent(5000));
  ftptest::DefaultSigpipe sigpipe;  // an early close must not end the process

  // One session: the failures first, then a good file on the same connection.
  const char names[4][kFtpNameSize] = {"fail552.bin", "fail451.bin", "closeearly.bin",
                                       "fine.bin"};
  FtpClient client(port());
  // One session uploads all four files with removal after sending. It reports failure, yet the
  // good file after the three failures still arrives and is removed.
  EXPECT_FALSE(client.uploadFiles("127.0.0.1", ftptest::kUser, ftptest::kPassword,
                                  local.path().c_str(), "/inj", names, 4, true));
  for (const char* name : failing) EXPECT_TRUE(local.exists(name)) << name;
  EXPECT_FALSE(local.exists("fine.bin"));
  EXPECT_EQ(binaryContent(5000), root().read("inj/fine.bin"));

  // Each failure leaves its own reason, and the connection carries on.
  // The local folder is still the one of the session above.
  struct Row {
    const char* name;
    const char* stateStart;
  };
  const Row rows[] = {
      {"fail552.bin", "552"},
      {"fail451.bin", "451"},
      {"closeearly.bin", "Failed to write data socket: closeearly.bin"},
  };
  // The same client logs in again, since uploadFiles ended its session.
  ASSERT_TRUE(connect(client));
  ASSERT_TRUE(client.cwd("/inj"));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each putFile needs a fresh passive data connection first.
    ASSERT_TRUE(client.pasv()) << client.state();
    EXPECT_FALSE(client.putFile(r.name));
    // The state starts with the server's code for a refused file, and with a data-socket message
    // naming the file when the connection closed early.
    EXPECT_TRUE(startsWith(client.state(), r.stateStart)) << client.state();
    // A PWD that succeeds after each failure shows the control connection still matches replies to
    // commands.
    EXPECT_TRUE(client.pwd()) << "out of step: " << client.state();
  }
  client.quit();
}

TEST_F(FtpRealServer, NamesWithLineBreaksNeverReachTheServer) {
  FtpClient client(port());
  ASSERT_TRUE(connect(client));
  root().write("victim.txt", "keep me");
  struct Row {
    const char* why;
    std::function<bool()> op;
  };
  // Each argument smuggles a second DELE command after CR, LF or both; the call must fail without
  // sending it.
  const Row rows[] = {
      {"cwd", [&] { return client.cwd("/\r\nDELE victim.txt"); }},
      {"mkd", [&] { return client.mkd("x\nDELE victim.txt"); }},
      {"dele", [&] { return client.dele("nothing\r\nDELE victim.txt"); }},
      {"putFile", [&] { return client.putFile("a\nDELE victim.txt"); }},
      {"getFile", [&] { return client.getFile("a\rDELE victim.txt"); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_FALSE(r.op());
    EXPECT_TRUE(client.pwd()) << client.state();
  }
  // The file survives, so no smuggled DELE reached the server.
  EXPECT_TRUE(root().exists("victim.txt"));
  client.quit();
  FtpClient other(port());
  ASSERT_TRUE(other.open("127.0.0.1"));
  // A user name or a password containing a line break makes login fail, and victim.txt is still
  // untouched.
  EXPECT_FALSE(other.login("qhuser\r\nDELE victim.txt", "x"));
  EXPECT_FALSE(other.login(ftptest::kUser, "pw\nDELE victim.txt"));
  other.quit();
  EXPECT_TRUE(root().exists("victim.txt"));
}

TEST_F(FtpRealServer, FoldersListingAndDeletion) {
  FtpClient client(port());
  ASSERT_TRUE(connect(client));
  ASSERT_TRUE(client.mkdirs("/m/a/b"));
  // Creating folders that already exist still succeeds.
  ASSERT_TRUE(client.mkdirs("/m/a/b"));  // existing folders do no harm
  ASSERT_TRUE(client.cwd("/m"));
  // A relative path is created under the current folder /m.
  ASSERT_TRUE(client.mkdirs("x/y/"));
  EXPECT_TRUE(isDirectory(root().file("m/a/b").c_str()));
  EXPECT_TRUE(isDirectory(root().file("m/x/y").c_str()));
  EXPECT_FALSE(client.cwd("/m/none"));

  // The listing of /m succeeds and ends with the server's 226 reply as the state.
  EXPECT_TRUE(client.cmd_dir("/m")) << client.state();
  EXPECT_TRUE(startsWith(client.state(), "226")) << client.state();

  root().write("m/gone.txt", "x");
  EXPECT_TRUE(client.dele("gone.txt")) << client.state();
  EXPECT_FALSE(root().exists("m/gone.txt"));
  // Deleting a file that is already gone fails, but the connection stays usable, as the following
  // PWD shows.
  EXPECT_FALSE(client.dele("gone.txt"));
  EXPECT_TRUE(client.pwd());
  EXPECT_TRUE(client.quit());
  EXPECT_FALSE(client.isConnected());
}

TEST(FtpClientLocal, AMissingLocalFileFailsBeforeAnythingIsSent) {
  FtpClient client;  // not even connected: nothing could be sent
  // The missing local file is reported even though the client is not connected, so the file is
  // read before any connection check.
  EXPECT_FALSE(client.put_data("no-such-file.bin"));
  EXPECT_STREQ("cannot read file.\n", client.state());
}

}  // namespace
