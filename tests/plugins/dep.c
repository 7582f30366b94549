/* A library that a test plug-in links and finds beside itself ($ORIGIN). */
__attribute__((visibility("default"))) const char* RixTestDep_Text(void) { return "from-dep"; }
