// The dependency of rix_os_testdep.
extern "C" __attribute__((visibility("default"))) int RixTestBase() { return 7; }
