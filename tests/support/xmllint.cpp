/*
 * Runs xmllint as a child process without a shell, sends its standard output and error to files in
 * a temporary folder, and reads them back after it exits. The checks turn that run into GoogleTest
 * assertions. Validation lets through the lines xmllint prints for a valid XML 1.1 document, while
 * the well-formedness check accepts no output at all. The string variants write the text to a file
 * first and reuse the file checks.
 */
#include "support/xmllint.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "support/TempDir.h"

// The process environment is passed whole to the child, so xmllint sees the same variables as the
// tests, including the TZ that main sets.
extern char** environ;

namespace {

// The lines of text without the ones xmllint prints for every good XML 1.1
// document: the version warning with its two echo lines, and "... validates".
std::string unexpectedMessages(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::string left;
  int skip = 0;
  while (std::getline(in, line)) {
    // For example, after "doc.xml:1: parser warning : Unsupported version '1.1'" the next two
    // lines are dropped, whatever they say.
    if (skip > 0) {
      --skip;
      continue;
    }
    if (line.find("parser warning : Unsupported version '1.1'") != std::string::npos) {
      skip = 2;  // the echoed declaration and the caret under it
      continue;
    }
    const std::string validates = " validates";
    // Requiring a longer line keeps a line that is only " validates" as unexpected.
    if (line.size() > validates.size() &&
        line.compare(line.size() - validates.size(), validates.size(), validates) == 0) {
      continue;
    }
    if (!line.empty()) left += line + "\n";
  }
  return left;
}

}  // namespace

XmllintRun runXmllint(const std::vector<std::string>& args) {
  XmllintRun run;
  TempDir tmp;
  const std::string outPath = tmp.file("stdout");
  const std::string errPath = tmp.file("stderr");
  std::vector<std::string> words = {"xmllint", "--nonet"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into words, so words must stay alive and unchanged until posix_spawnp returns.
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "xmllint", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // status stays -1 with empty texts when xmllint cannot be started or waited for; a child ended
  // by a signal also reports -1.
  if (spawned != 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = readWholeFile(outPath);
  run.messages = readWholeFile(errPath);
  return run;
}

std::string stationXmlSchemaPath() { return sharedDataDir() + "stationxml/fdsn-station-1.1.xsd"; }

::testing::AssertionResult xmlValidatesFile(const std::string& path, const std::string& schema) {
  const XmllintRun run = runXmllint({"--noout", "--schema", schema, path});
  // With --noout, any standard output is unexpected too.
  const std::string unexpected = unexpectedMessages(run.messages) + run.output;
  if (run.status != 0 || !unexpected.empty()) {
    return ::testing::AssertionFailure() << "xmllint exit " << run.status << " on " << path << ":\n"
                                         << run.messages << run.output;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult xmlValidatesString(const std::string& text, const std::string& schema) {
  TempDir tmp;
  const std::string path = tmp.file("document.xml");
  writeWholeFile(path, text);
  return xmlValidatesFile(path, schema);
}

::testing::AssertionResult xmlWellFormedFile(const std::string& path) {
  const XmllintRun run = runXmllint({"--noout", path});
  if (run.status != 0 || !run.messages.empty() || !run.output.empty()) {
    return ::testing::AssertionFailure() << "xmllint exit " << run.status << " on " << path << ":\n"
                                         << run.messages << run.output;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult xmlWellFormedString(const std::string& text, bool withRoot) {
  TempDir tmp;
  const std::string path = tmp.file("document.xml");
  writeWholeFile(path, withRoot ? "<root>\n" + text + "</root>\n" : text);
  return xmlWellFormedFile(path);
}

std::string xmllintXpath(const std::string& path, const std::string& xpath) {
  const XmllintRun run = runXmllint({"--xpath", xpath, path});
  // A failed run gives "", the same as an expression whose string is empty.
  if (run.status != 0) return std::string();
  std::string text = run.output;
  if (!text.empty() && text.back() == '\n') text.pop_back();  // xmllint ends the result with one
  return text;
}
