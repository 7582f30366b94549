// The mark of the SDK endpoint's serving thread (sdk_serving_thread.h).
#include "rix/agent/sdk_serving_thread.h"

namespace rix {
namespace {
thread_local bool t_servesSdkRequest = false;
}  // namespace

SdkServingScope::SdkServingScope() : outer_(!t_servesSdkRequest) { t_servesSdkRequest = true; }

SdkServingScope::~SdkServingScope() {
  if (outer_) t_servesSdkRequest = false;
}

}  // namespace rix

extern "C" int RixAgent_ServesSdkRequest(void) { return rix::t_servesSdkRequest ? 1 : 0; }
