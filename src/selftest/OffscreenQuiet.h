#pragma once
#include <QtGlobal>

// The offscreen platform has no window manager to pass size hints to, and says so for every
// window shown; the test modes show many. While one of these lives, only that line is dropped.
class OffscreenQuiet {
 public:
  OffscreenQuiet();
  ~OffscreenQuiet();
  OffscreenQuiet(const OffscreenQuiet&) = delete;
  OffscreenQuiet& operator=(const OffscreenQuiet&) = delete;

 private:
  QtMessageHandler previous_;
};
