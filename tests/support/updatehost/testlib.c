// The library kxupdate-needslib needs; it never sits where the loader looks for it.
int kxupdate_testlib_answer(void) { return 0; }
