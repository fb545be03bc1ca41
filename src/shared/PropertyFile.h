#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// A properties file of "key=value" lines held in memory as a map of texts.
// One object is shared by every thread of the hub: every operation takes
// _mutex, values are copied out to the caller, and a (re)load parses the
// file into a fresh map outside the lock and swaps it in under it, so no
// reader sees half a file.
//
// A getter asked for a key that the map lacks answers with the caller's
// default and stores it (get/getString/getPath: a non-empty default;
// getInt: the default in decimal, also over an empty value; getHex: the
// default in lower-case hexadecimal), so that the next save writes out every
// setting asked for since the last load. When a key occurs twice in the file
// the first occurrence wins. A UTF-8 byte order mark at the top is skipped. The object does not watch its file: users keep
// the last fileTime() they saw, ask isChanged() with it and call reload().
//
// The map is a protected base so that derived classes (the hub's own
// properties) keep the shape of an ordered map; they must hold _mutex while
// they touch it.
class PropertyFile : protected std::map<std::string, std::string> {
 public:
  static constexpr std::size_t kValueSize = 200;  // getString/getPath buffers: 199 characters

  PropertyFile();
  virtual ~PropertyFile();
  PropertyFile(const PropertyFile&) = delete;
  PropertyFile& operator=(const PropertyFile&) = delete;

  // Remembers path and replaces the map by the file's pairs. False when the
  // file cannot be opened (by the one open rule of shared/files.h); the map
  // is then empty. Only a link or non-regular file there prints a message:
  // "PropertyFile.load(), %s: %s, left alone".
  // A file, or the folder holding it, owned by none of root, the hub's user
  // and the operator is not read: false, the map stays as it was, and
  // untrustedSource() says why ("the properties file <path> belongs to uid
  // N, not root, the hub's user or the operator", or the same of "the
  // settings folder <folder>"); "" after any other load.
  bool load(const std::string& path);
  bool reload();                            // load() of getFileName()
  std::string untrustedSource() const;
  // Writes the whole map, in key byte order, under two comment lines, ending
  // with "# end.". Creates the folders on the way and replaces the file in
  // one step (temporary file and rename). Prints "Cannot write %s\n" through
  // printMsg and returns false when the file cannot be written.
  bool save(const std::string& path);
  // save() to getFileName(); false, with nothing written, while
  // untrustedSource() is set.
  bool saveSelf();
  std::string getFileName() const;
  time_t fileTime() const;                  // mtime of the file read now (through a followed link); 0 when missing
  bool isChanged(time_t since) const;       // fileTime() != since

  std::string get(const std::string& key, const std::string& def);
  // get(), cut to 199 characters.
  void getString(const std::string& key, char (&dest)[kValueSize], const std::string& def);
  // getString(), then normalisePath(): '\' becomes '/', "//" and "/:" lose the '/'.
  void getPath(const std::string& key, char (&dest)[kValueSize], const std::string& def);
  // Leading blanks, optional sign and digits; the rest is ignored. No digits
  // gives 0; beyond 32 bits gives the nearest limit.
  int getInt(const std::string& key, int def);
  // Base 16 after an optional "0x"/"0X"; clamps at the 32-bit limits, so
  // "ffffffff" (also the stored form of the default -1) gives 2147483647.
  int getHex(const std::string& key, int def);

  // Locked views for callers that inspect the map rather than read settings.
  bool contains(const std::string& key) const;
  std::map<std::string, std::string> snapshot() const;
  // The lines of the last load that named a key given before (its first
  // value kept, this one ignored), in file order.
  struct Repeat {
    std::string key;
    std::string used;
    std::string ignored;
  };
  std::vector<Repeat> repeats() const;

 protected:
  using Map = std::map<std::string, std::string>;

  // Called by load() with the freshly parsed pairs, under _mutex, while the
  // map still holds the previous ones: a derived class may put back a value
  // it cannot take before any reader sees it.
  virtual void settleLoaded(Map& /*fresh*/) {}

  // Guards the map (the base) and _fileName. Never held while another lock
  // is taken, apart from printMsg's output.
  mutable std::mutex _mutex;
  std::string _fileName;  // path of the last load(); empty until then
  std::string _untrusted;  // why the last load() did not read its file; "" when it did
  std::vector<Repeat> _repeats;  // of the last load()

 private:
  // Writes the map to path; the caller holds _mutex.
  bool saveLocked(const std::string& path);
};

// Reformats one "key=value" line as "\"key\"=value": the key is the first run
// of characters without '=', the value the next one (a=b=c gives a and b).
// At most size characters of line are looked at; the result is cut to
// size - 1 characters. A line without a key leaves out unchanged. Returns out.
char* quoteKey(const char* line, char* out, std::size_t size);
