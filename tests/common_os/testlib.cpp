// A library with two exported entries.
#define RIX_TEST_EXPORT extern "C" __attribute__((visibility("default")))

RIX_TEST_EXPORT int RixTestEntry() { return 42; }
RIX_TEST_EXPORT int RixTestOther() { return 43; }
