/* Loads a plug-in library as the manager does (dlopen by its full path, every
 * symbol bound at once), initialises it and prints what RixPlugin_GetData
 * hands back. Exit 1 with the loader's message when it cannot be loaded. */
#include <dlfcn.h>
#include <rixsdk/rix_plugin.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: plugin_loader PLUGIN\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "plugin_loader: %s\n", dlerror());
    return 1;
  }
  RixPlugin_InitFn init = (RixPlugin_InitFn)dlsym(library, RIXSDK_PLUGIN_INIT_NAME);
  RixPlugin_DataFn get = (RixPlugin_DataFn)dlsym(library, RIXSDK_PLUGIN_GETDATA_NAME);
  RixPlugin_FreeFn release = (RixPlugin_FreeFn)dlsym(library, RIXSDK_PLUGIN_FREE_NAME);
  if (init == NULL || get == NULL || release == NULL || init(0) != 0) {
    fprintf(stderr, "plugin_loader: %s does not start\n", argv[1]);
    return 1;
  }
  uint32_t length = 0;
  uint8_t* data = NULL;
  if (get(RIXSDK_PLUGIN_DATA_MODE, 0, NULL, &length, &data) != 0) {
    fprintf(stderr, "plugin_loader: RixPlugin_GetData failed\n");
    return 1;
  }
  printf("%.*s\n", (int)length, (const char*)data);
  release(data);
  return 0;
}
