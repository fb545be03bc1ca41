#pragma once

// The USB transport: a placeholder that nothing creates on this system.
class Usb {
 public:
  Usb() = default;
  virtual ~Usb() = default;
  Usb(const Usb&) = delete;
  Usb& operator=(const Usb&) = delete;
};
