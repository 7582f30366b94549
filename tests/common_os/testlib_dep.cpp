// A library that needs another one (found through its own directory).
extern "C" int RixTestBase();
extern "C" __attribute__((visibility("default"))) int RixTestDepEntry() {
  return RixTestBase() + 1;
}
