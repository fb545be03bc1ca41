/*
 * Builds MiniSEED input with libmseed and reads MiniSEED files and mspacket XML back into one
 * DecodedRecord shape, so a test can set the library's reading beside the hub's text field by
 * field. packSamples hands msr_pack a record template, and msr_pack passes each finished record to
 * collectRecord. decodeWithLibmseed reads a file one record at a time. readMspackets parses with
 * libxml2, walks the tree with collectNamed, childNamed and childText, and turns each samples text
 * into integers with parseSamples.
 */
#pragma once

#include <libmseed.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/TempDir.h"

// MiniSEED records packed and decoded by libmseed itself, and "mspacket"
// blocks read back with libxml2, so the tests compare the hub's texts with
// what the library says, not with the hub's own reading.

// One record as libmseed decodes it, or as an mspacket text describes it.
struct DecodedRecord {
  // Only readMspackets fills these, with the header texts as written; a record from libmseed
  // leaves them empty and sets start and rate instead.
  std::string network, station, location, channel, units, starttime, samplerate, multiplier;
  hptime_t start = 0;
  double rate = 0.0;
  std::vector<int32_t> samples;
};

// The default Steim-2 encoding takes 32-bit integers, so it goes with sample type 'i', as packInts
// uses.
struct PackFields {
  const char* network = "XX";
  const char* station = "TEST";
  const char* location = "00";
  const char* channel = "HHZ";
  hptime_t start = 0;
  double rate = 10.0;
  int reclen = 512;
  int8_t encoding = DE_STEIM2;
};

// msr_pack calls this once for each finished record; handlerData is the byte vector from
// packSamples, so the records end up back to back in order.
inline void collectRecord(char* record, int length, void* handlerData) {
  auto* out = static_cast<std::vector<uint8_t>*>(handlerData);
  out->insert(out->end(), record, record + length);
}

// Records of the samples (type 'i', 'f' or 'a' with the matching encoding).
inline std::vector<uint8_t> packSamples(const PackFields& fields, void* samples, int64_t count, char sampleType) {
  std::vector<uint8_t> out;
  MSRecord* msr = msr_init(nullptr);
  std::strcpy(msr->network, fields.network);
  std::strcpy(msr->station, fields.station);
  std::strcpy(msr->location, fields.location);
  std::strcpy(msr->channel, fields.channel);
  msr->starttime = fields.start;
  msr->samprate = fields.rate;
  msr->reclen = fields.reclen;
  msr->encoding = fields.encoding;
  msr->byteorder = 1;
  msr->dataquality = 'D';
  msr->datasamples = samples;
  msr->numsamples = count;
  msr->sampletype = sampleType;
  int64_t packed = 0;
  // A flush of 1 packs every sample and puts the last ones in a final record even when it is not
  // full.
  msr_pack(msr, collectRecord, &out, &packed, 1, 0);
  // The record only borrows the caller's buffer, so it is detached before msr_free frees the
  // record.
  msr->datasamples = nullptr;
  msr_free(&msr);
  return out;
}

inline std::vector<uint8_t> packInts(const PackFields& fields, std::vector<int32_t> samples) {
  return packSamples(fields, samples.data(), static_cast<int64_t>(samples.size()), 'i');
}

inline std::vector<uint8_t> fileBytes(const std::string& path) {
  const std::string text = readWholeFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Every record of the file as libmseed's own reader decodes it.
inline std::vector<DecodedRecord> decodeWithLibmseed(const std::string& path) {
  std::vector<DecodedRecord> out;
  MSRecord* msr = nullptr;
  // A record length of -1 lets libmseed detect it, and the two 1s skip non-data and unpack the
  // samples. The loop stops at end of file or at the first read error.
  while (ms_readmsr(&msr, path.c_str(), -1, nullptr, nullptr, 1, 1, 0) == MS_NOERROR) {
    DecodedRecord r;
    r.network = msr->network;
    r.station = msr->station;
    r.location = msr->location;
    r.channel = msr->channel;
    r.start = msr->starttime;
    r.rate = msr->samprate;
    // Only integer samples are copied; float or text records keep an empty samples list.
    if (msr->sampletype == 'i') {
      const auto* s = static_cast<const int32_t*>(msr->datasamples);
      r.samples.assign(s, s + msr->numsamples);
    }
    out.push_back(r);
  }
  // A call with no file name closes the file and frees msr and the reader's state.
  ms_readmsr(&msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
  return out;
}

// Gives the content of the first direct child element with that name, with the text of all its
// descendants joined by xmlNodeGetContent, or "" when there is no such child.
inline std::string childText(xmlNode* parent, const char* name) {
  for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0) {
      xmlChar* text = xmlNodeGetContent(c);
      std::string s = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      xmlFree(text);
      return s;
    }
  }
  return std::string();
}

inline xmlNode* childNamed(xmlNode* parent, const char* name) {
  for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0)
      return c;
  }
  return nullptr;
}

// Walks node, its later siblings and all their descendants in document order, so a match nested
// inside another match is collected too.
inline void collectNamed(xmlNode* node, const char* name, std::vector<xmlNode*>& out) {
  for (xmlNode* c = node; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0) out.push_back(c);
    collectNamed(c->children, name, out);
  }
}

// The comma-separated whole numbers of a samples text.
inline std::vector<int32_t> parseSamples(const std::string& text, bool& ok) {
  std::vector<int32_t> out;
  ok = true;
  std::size_t b = text.find_first_not_of(" \n");
  std::size_t e = text.find_last_not_of(" \n");
  if (b == std::string::npos) return out;
  const std::string body = text.substr(b, e - b + 1);
  std::size_t pos = 0;
  // Looping up to body.size() inclusive gives the text after the last comma its turn. "1, 2"
  // yields 1 and 2, because strtoll skips the leading space. "1,2," ends in an empty item, which
  // sets ok false and appends 0.
  while (pos <= body.size()) {
    std::size_t comma = body.find(',', pos);
    if (comma == std::string::npos) comma = body.size();
    const std::string item = body.substr(pos, comma - pos);
    char* end = nullptr;
    const long long v = std::strtoll(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0') ok = false;
    out.push_back(static_cast<int32_t>(v));
    pos = comma + 1;
  }
  return out;
}

// Every mspacket of a text (a document, or loose blocks wrapped here in a
// root element) read with libxml2; parsed false when libxml2 refuses it.
inline std::vector<DecodedRecord> readMspackets(const std::string& text, bool wrap, bool& parsed) {
  const std::string doc = wrap ? "<root>" + text + "</root>" : text;
  std::vector<DecodedRecord> out;
  xmlDoc* d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "mem.xml", nullptr,
                            XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  parsed = d != nullptr;
  if (d == nullptr) return out;
  std::vector<xmlNode*> packets;
  collectNamed(xmlDocGetRootElement(d), "mspacket", packets);
  for (xmlNode* p : packets) {
    DecodedRecord r;
    xmlNode* h = childNamed(p, "header");
    if (h != nullptr) {
      r.network = childText(h, "network");
      r.station = childText(h, "station");
      r.location = childText(h, "location");
      r.channel = childText(h, "channel");
      r.units = childText(h, "units");
      r.starttime = childText(h, "starttime");
      r.samplerate = childText(h, "samplerate");
      r.multiplier = childText(h, "multiplier");
    }
    bool ok = true;
    r.samples = parseSamples(childText(p, "samples"), ok);
    // parsed also turns false when a samples text holds anything but comma-separated whole
    // numbers, yet the record is still returned.
    if (!ok) parsed = false;
    out.push_back(r);
  }
  xmlFreeDoc(d);
  return out;
}
