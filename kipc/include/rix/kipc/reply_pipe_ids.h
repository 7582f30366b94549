// Ids of queries' reply pipes.
//
// A query's reply pipe is named by its id (ReplyPipeName) in the asking
// account's pipe folder, and the receiver delivers the answer to whatever
// pipe that name then leads to. So ids come from one counter that every
// process of the account shares (a small named object in the account's
// namespace): no two queries of the account carry the same id until 2^32
// queries have been made, and a late answer to a query that gave up can
// never reach a later query. A new counter starts at a random place. A
// process that cannot open the counter counts on its own from a random
// start. A name found in use all the same (a program that names its reply
// pipes otherwise, or a stale file) is passed over for the next id.
//
// Thread contract: any thread, any process of the account.
#pragma once

#include <cstdint>

namespace rix::kipc {

// Name of the account's counter (this account only may open it).
inline constexpr const char* kReplyPipeIdCounterName = "KIPC_REPLY_PIPE_ID";

// How many ids a query tries when it finds their names in use before it
// gives up.
inline constexpr int kReplyPipeAttempts = 16;

// The next id: never 0 (a request's value), each one once.
uint32_t TakeReplyPipeId();

}  // namespace rix::kipc
