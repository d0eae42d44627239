#pragma once
// The models' setters: a value that changes is stored and its signal sent; the same value again
// sends nothing, so a view bound to it does not rebuild for nothing.
#define TW_PUBLISH(field, value, signal) \
  do {                                   \
    if ((field) == (value)) return;      \
    (field) = (value);                   \
    emit signal();                       \
  } while (0)
