/* Asks the manager for its status through the installed librixsdk.so and
 * prints the answer's text; no manager is running, so any answer will do. */
#include <rixsdk/rixsdk.h>
#include <stdio.h>

int main(void) {
  const int result = rixsdk_query_status(200);
  printf("status: %d %s\n", result, rixsdk_result_text(result));
  return 0;
}
