#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Runs xmllint (libxml2-utils) on documents the hub writes. No shell: every
// argument reaches xmllint as it is.

struct XmllintRun {
  int status = -1;       // exit status; -1 when xmllint could not be run
  std::string output;    // what it printed on standard output
  std::string messages;  // what it printed on standard error
};

// xmllint with the arguments; "--nonet" is added first.
XmllintRun runXmllint(const std::vector<std::string>& args);

// The FDSN StationXML 1.1 schema among the shared test data.
std::string stationXmlSchemaPath();

// Validates the file against the schema (--noout --schema). Fails, with
// xmllint's words, on a non-zero exit or on any message other than
// "<path> validates" and the warning about an XML 1.1 declaration
// ("Unsupported version '1.1'", which xmllint gives and still validates).
::testing::AssertionResult xmlValidatesFile(const std::string& path, const std::string& schema);
// The same for a document held in memory (written to a temporary file).
::testing::AssertionResult xmlValidatesString(const std::string& text, const std::string& schema);

// Well-formedness (--noout) of a file, or of a text held in memory. Fails
// on a non-zero exit and on any message at all: xmllint exits 0 after a
// namespace error. withRoot wraps the text in one root element first, for
// loose blocks that are no document on their own.
::testing::AssertionResult xmlWellFormedFile(const std::string& path);
::testing::AssertionResult xmlWellFormedString(const std::string& text, bool withRoot = false);

// The text of an XPath expression over the file (--xpath), such as
// "string(//*[local-name()='Created'])", without the line end xmllint adds;
// "" when xmllint fails.
std::string xmllintXpath(const std::string& path, const std::string& xpath);
