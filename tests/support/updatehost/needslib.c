// Needs a library the loader cannot find: it never gets as far as main.
int kxupdate_testlib_answer(void);

int main(void) { return kxupdate_testlib_answer(); }
