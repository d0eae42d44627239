// Loaded with LD_PRELOAD into the genuine browser: renames its own LD_PRELOAD entry in the
// process's environment block, which is what /proc/<pid>/environ shows, so the variable that
// loaded it is no longer there to see.
#include <cstring>

extern char** environ;

__attribute__((constructor)) static void scrub() {
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) std::memcpy(*e, "SCRUBBED00", 10);
}
