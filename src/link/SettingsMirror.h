#pragma once

// What the send queues need of a recorder's settings mirror. The mirror (the
// hub's copy of the recorder's settings) lives above the link; the queues see
// it only through this.
class SettingsMirror {
 public:
  virtual int getBuildNumber() const = 0;  // firmware build; -1 until known

 protected:
  ~SettingsMirror() = default;  // never deleted through this
};
