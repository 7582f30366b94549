/*
 * libnetprobe: the machine's network adapters, their IPv4 addresses with
 * masks, and their default gateways with the gateways' hardware addresses.
 *
 * Texts are wide (wchar_t) with fields separated by TAB; adapter names are
 * narrow (UTF-8) interface names. `size` counts wide characters, in and out.
 *
 *   EnumAdapterName      the adapter names, one field each
 *   GetAllGatewaysInfo   per adapter and gateway: address, hardware address
 *                        ("00:1A:2B:3C:4D:5E", empty when it does not answer)
 *   GetAllAddressesInfo  one block per adapter, blocks separated by a line
 *                        feed; a block holds address and mask per address
 *   GetAddressesInfo     address and mask per address of the named adapter
 *   GetAdapterInfo       the named adapter's hardware address in 8 bytes,
 *                        zero-padded (all zero when it has none)
 *
 * Results: 0 when the text was copied; NETPROBE_E_BUFFER (-21001) when the
 * buffer is null or holds fewer than n + 1 characters for a text of n, with
 * *size set to n + 1; NETPROBE_E_NO_ADAPTER (-21002) when no adapter has the
 * name (*size left alone). Every call reads the system afresh; a gateway whose
 * hardware address is unknown costs up to about a second per look-up. Any
 * thread may call any function; nothing is kept between calls; nothing throws.
 */
#ifndef RIX_NETPROBE_H
#define RIX_NETPROBE_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NETPROBE_API __attribute__((visibility("default")))
#else
#define NETPROBE_API
#endif

#define NETPROBE_OK 0
#define NETPROBE_E_BUFFER (-21001)
#define NETPROBE_E_NO_ADAPTER (-21002)

NETPROBE_API int32_t EnumAdapterName(wchar_t* buffer, uint32_t* size);
NETPROBE_API int32_t GetAllGatewaysInfo(wchar_t* buffer, uint32_t* size);
NETPROBE_API int32_t GetAllAddressesInfo(wchar_t* buffer, uint32_t* size);
NETPROBE_API int32_t GetAddressesInfo(wchar_t* buffer, uint32_t* size, const char* adapterName);
NETPROBE_API int32_t GetAdapterInfo(unsigned char* info, const char* adapterName);

#ifdef __cplusplus
}
#endif

#endif /* RIX_NETPROBE_H */
