/*
 * The resource library of a plug-in service.
 *
 * A plug-in service names, when it registers, a resource library: a shared
 * object that carries the service's display name, its description and its logo
 * (a GIF image). The manager loads the library only to read these three
 * resources and unloads it at once; its initialisers run like those of any
 * library, so they should do nothing, and above all start no thread.
 *
 * The library exports exactly one C function, RixResource_Lookup (stable C ABI,
 * found by that name), which answers by resource identifier and type:
 *
 *   id 101, type "STRING": the service's display name
 *   id 102, type "STRING": the service's description
 *   id 103, type "GIF":    the logo image, raw GIF bytes
 *
 * Strings are UTF-8 without a byte-order mark. The CMake helper
 * rix_add_plugin_resource() (cmake/RixPluginResource.cmake) builds such a
 * library from a name, a description and a GIF file.
 */
#ifndef RIXSDK_RESOURCE_H
#define RIXSDK_RESOURCE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RIXSDK_RESOURCE_LOOKUP_NAME "RixResource_Lookup"

#define RIXSDK_RES_SVC_NAME 101
#define RIXSDK_RES_SVC_DESCRIPTION 102
#define RIXSDK_RES_SVC_LOGO 103

#define RIXSDK_RES_TYPE_STRING "STRING"
#define RIXSDK_RES_TYPE_GIF "GIF"

#if defined(__GNUC__)
#define RIXSDK_RESOURCE_EXPORT __attribute__((visibility("default")))
#else
#define RIXSDK_RESOURCE_EXPORT
#endif

/*
 * Looks up resource `id` of type `type` (compared exactly, case-sensitive).
 *
 * On success stores in *data the address of the resource's bytes and in *size
 * their number, and returns 1. The bytes stay valid while the library is loaded
 * and must not be changed or freed; a string is also followed by a NUL byte that
 * *size does not count. When the library has no such resource, or an argument is
 * NULL, returns 0 and leaves *data and *size unchanged.
 *
 * Safe to call from any thread; never calls back and never fails otherwise.
 */
typedef int (*RixResource_LookupFn)(int id, const char* type, const void** data, size_t* size);

RIXSDK_RESOURCE_EXPORT int RixResource_Lookup(int id, const char* type, const void** data,
                                              size_t* size);

#ifdef __cplusplus
}
#endif

#endif /* RIXSDK_RESOURCE_H */
