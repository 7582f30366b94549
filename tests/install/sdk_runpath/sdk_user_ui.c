/* A service's program linked to librixsdk: prints the manager's status. */
#include <rixsdk/rixsdk.h>
#include <stdio.h>

int main(void) {
  const int result = rixsdk_query_status(200);
  printf("status: %d %s\n", result, rixsdk_result_text(result));
  return 0;
}
