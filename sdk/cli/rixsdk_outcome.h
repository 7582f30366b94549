// What the manager recorded about a service's last SDK request
// (rix/common/sdk_request_result.h), as `rixsdk` reads it to tell a failure's
// reason, and to confirm a registration, which has no answer on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rix/common/sdk_request_result.h"

namespace rix::sdk::cli {

// The record for service `id`, if the manager wrote one.
std::optional<SdkRequestResult> LastRequest(const std::string& id);

// Waits up to `timeoutMs` for a record of `id` newer than `before` (the
// record read before the request was sent). Nothing when none came.
std::optional<SdkRequestResult> AwaitNewRequest(const std::string& id,
                                                const std::optional<SdkRequestResult>& before,
                                                uint32_t timeoutMs);

// Whether this process can read what the manager records: its application
// folder is configured in the registry this process reads.
bool ManagerRecordsReadable();

// "load failed at 2026-01-02T03:04:05Z: REASON" or "register ok at ...".
std::string DescribeRequest(const SdkRequestResult& result);

}  // namespace rix::sdk::cli
