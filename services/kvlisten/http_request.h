// One HTTP/1.1 request read incrementally from the bytes of a connection, in
// two steps: the head (request line and header fields) and, only when the
// caller asks for it after looking at the head, the body. Both are bounded:
// a head longer than `maxHead` fails with 431, a body longer than `maxBody`
// with 413 as soon as its announced or received size passes the cap,
// whatever its framing (Content-Length, chunked). Malformed heads fail with
// 400: obsolete line folding, a field name that is not a token, a
// Content-Length that is not digits or given twice with different values, a
// Content-Length beside a Transfer-Encoding (the two framings of request
// smuggling). A Transfer-Encoding other than exactly "chunked" fails with
// 501, and a request with neither framing has no body.
//
// Thread contract: one thread per reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvlisten {

class HttpRequestReader {
 public:
  enum class Step {
    kNeedMore,  // feed more bytes
    kHead,      // the head is complete (once): look at it, then ReadBody or stop
    kDone,      // the body is complete
    kFailed,    // see FailureStatus
  };

  HttpRequestReader(size_t maxHead, size_t maxBody);

  // Takes the next bytes of the connection.
  Step Feed(std::string_view bytes);
  // After kHead: goes on with the body (with the bytes already fed past the head).
  Step ReadBody();

  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  const std::string& Version() const { return version_; }
  // The first field of that name (ASCII case-insensitive), trimmed; nullopt
  // when there is none.
  std::optional<std::string> Header(std::string_view name) const;
  bool Chunked() const { return chunked_; }
  std::optional<uint64_t> ContentLength() const { return contentLength_; }
  const std::string& Body() const { return body_; }

  // 400, 413, 431 or 501 after kFailed, with a short reason.
  int FailureStatus() const { return failureStatus_; }
  const std::string& FailureReason() const { return failureReason_; }

 private:
  enum class Phase {
    kHead,
    kHeadDone,
    kLength,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kTrailer,
    kDone
  };
  Step Fail(int status, std::string reason);
  Step ParseHead(std::string_view head);
  Step Advance();
  // Takes one line ending in LF from pending_ (CR before it removed); false
  // when no whole line is there.
  bool TakeLine(std::string* line, size_t cap, bool* tooLong);

  size_t maxHead_;
  size_t maxBody_;
  Phase phase_ = Phase::kHead;
  std::string pending_;  // received, not yet taken
  std::string method_, target_, version_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool chunked_ = false;
  std::optional<uint64_t> contentLength_;
  uint64_t chunkLeft_ = 0;
  size_t trailerBytes_ = 0;
  std::string body_;
  int failureStatus_ = 0;
  std::string failureReason_;
};

}  // namespace kvlisten
