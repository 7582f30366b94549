// The thread that serves the manager's SDK endpoint.
//
// The SDK endpoint runs its requests one at a time on its accept thread. A
// plug-in function called there (RixPlugin_Init when a registration or a load
// starts a plug-in, RixPlugin_Deinit when one stops it) that sends to the same
// endpoint through librixsdk would wait for itself until its time-out, and
// every other SDK client with it. The program exports RixAgent_ServesSdkRequest
// so that the SDK library, which has its own copy of this code, can ask before
// it sends and fail at once.
//
// Thread contract: the mark belongs to the calling thread only.
#pragma once

namespace rix {

// Marks the calling thread as serving an SDK request for its lifetime.
class SdkServingScope {
 public:
  SdkServingScope();
  ~SdkServingScope();
  SdkServingScope(const SdkServingScope&) = delete;
  SdkServingScope& operator=(const SdkServingScope&) = delete;

 private:
  bool outer_;
};

}  // namespace rix

// 1 while the calling thread serves a request of the SDK endpoint, else 0.
extern "C" __attribute__((visibility("default"))) int RixAgent_ServesSdkRequest(void);
