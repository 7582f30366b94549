#include "http_request.h"

#include <algorithm>
#include <cctype>

#include "rix/platform/text.h"

namespace kvlisten {
namespace {

// Longest chunk-size line (size, extensions) and trailer section.
constexpr size_t kChunkLineCap = 1024;
constexpr size_t kTrailerCap = 8192;

bool SameName(std::string_view a, std::string_view b) { return rix::EqualsIgnoreAsciiCase(a, b); }

std::string Trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string(text.substr(begin, end - begin));
}

// RFC 9110 token characters.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool ParseDecimal(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// The chunk size at the start of a chunk-size line (extensions after ";"
// ignored); false when it is no hexadecimal number.
bool ParseChunkSize(std::string_view line, uint64_t* size) {
  const std::string_view digits = line.substr(0, line.find(';'));
  const std::string trimmed = Trim(digits);
  if (trimmed.empty() || trimmed.size() > 15) return false;
  uint64_t v = 0;
  for (char c : trimmed) {
    const int d = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *size = v;
  return true;
}

}  // namespace

HttpRequestReader::HttpRequestReader(size_t maxHead, size_t maxBody)
    : maxHead_(maxHead), maxBody_(maxBody) {}

HttpRequestReader::Step HttpRequestReader::Fail(int status, std::string reason) {
  failureStatus_ = status;
  failureReason_ = std::move(reason);
  phase_ = Phase::kDone;
  pending_.clear();
  return Step::kFailed;
}

std::optional<std::string> HttpRequestReader::Header(std::string_view name) const {
  for (const auto& [field, value] : headers_) {
    if (SameName(field, name)) return value;
  }
  return std::nullopt;
}

HttpRequestReader::Step HttpRequestReader::Feed(std::string_view bytes) {
  if (failureStatus_ != 0) return Step::kFailed;
  if (phase_ == Phase::kDone) return Step::kDone;
  if (phase_ == Phase::kHeadDone) {
    // Bytes of a body nobody asked for yet are kept, within the cap.
    if (pending_.size() + bytes.size() > maxBody_ + kChunkLineCap) return Step::kNeedMore;
    pending_.append(bytes);
    return Step::kNeedMore;
  }
  pending_.append(bytes);
  return Advance();
}

HttpRequestReader::Step HttpRequestReader::ReadBody() {
  if (phase_ != Phase::kHeadDone) return failureStatus_ != 0 ? Step::kFailed : Step::kNeedMore;
  if (chunked_) {
    phase_ = Phase::kChunkSize;
  } else if (contentLength_.value_or(0) > 0) {
    phase_ = Phase::kLength;
  } else {
    phase_ = Phase::kDone;
    return Step::kDone;
  }
  return Advance();
}

bool HttpRequestReader::TakeLine(std::string* line, size_t cap, bool* tooLong) {
  *tooLong = false;
  const size_t end = pending_.find('\n');
  if (end == std::string::npos) {
    *tooLong = pending_.size() > cap;
    return false;
  }
  if (end > cap) {
    *tooLong = true;
    return false;
  }
  line->assign(pending_, 0, end);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  pending_.erase(0, end + 1);
  return true;
}

HttpRequestReader::Step HttpRequestReader::ParseHead(std::string_view head) {
  size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    if (first) {
      first = false;
      const size_t s1 = line.find(' ');
      const size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
      if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos) {
        return Fail(400, "malformed request line");
      }
      method_ = line.substr(0, s1);
      target_ = line.substr(s1 + 1, s2 - s1 - 1);
      version_ = line.substr(s2 + 1);
      if (!IsToken(method_) || target_.empty() || version_.rfind("HTTP/1.", 0) != 0) {
        return Fail(400, "malformed request line");
      }
      continue;
    }
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') return Fail(400, "folded header line");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Fail(400, "malformed header line");
    }
    headers_.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  for (const auto& [name, value] : headers_) {
    if (SameName(name, "Content-Length")) {
      uint64_t length = 0;
      if (!ParseDecimal(value, &length) || (contentLength_ && *contentLength_ != length)) {
        return Fail(400, "bad Content-Length");
      }
      contentLength_ = length;
    } else if (SameName(name, "Transfer-Encoding")) {
      if (chunked_ || !SameName(value, "chunked"))
        return Fail(501, "unsupported Transfer-Encoding");
      chunked_ = true;
    }
  }
  if (chunked_ && contentLength_) return Fail(400, "both Content-Length and Transfer-Encoding");
  if (contentLength_ && *contentLength_ > maxBody_) return Fail(413, "body too large");
  phase_ = Phase::kHeadDone;
  return Step::kHead;
}

HttpRequestReader::Step HttpRequestReader::Advance() {
  for (;;) {
    switch (phase_) {
      case Phase::kHead: {
        // The head ends with an empty line; leading empty lines are skipped.
        while (pending_.starts_with("\r\n") || pending_.starts_with("\n")) {
          pending_.erase(0, pending_[0] == '\r' ? 2 : 1);
        }
        size_t end = pending_.find("\n\r\n");
        size_t skip = 3;
        const size_t bare = pending_.find("\n\n");
        if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
          end = bare;
          skip = 2;
        }
        if (end == std::string::npos) {
          if (pending_.size() > maxHead_) return Fail(431, "request head too large");
          return Step::kNeedMore;
        }
        if (end + skip > maxHead_) return Fail(431, "request head too large");
        const std::string head = pending_.substr(0, end + 1);
        pending_.erase(0, end + skip);
        return ParseHead(head);
      }
      case Phase::kHeadDone:
        return Step::kNeedMore;
      case Phase::kLength: {
        const uint64_t want = *contentLength_ - body_.size();
        const size_t take = static_cast<size_t>(std::min<uint64_t>(want, pending_.size()));
        body_.append(pending_, 0, take);
        pending_.erase(0, take);
        if (body_.size() < *contentLength_) return Step::kNeedMore;
        phase_ = Phase::kDone;
        return Step::kDone;
      }
      case Phase::kChunkSize: {
        std::string line;
        bool tooLong = false;
        if (!TakeLine(&line, kChunkLineCap, &tooLong)) {
          return tooLong ? Fail(400, "chunk size line too long") : Step::kNeedMore;
        }
        uint64_t size = 0;
        if (!ParseChunkSize(line, &size)) return Fail(400, "bad chunk size");
        if (size > maxBody_ - body_.size()) return Fail(413, "body too large");
        chunkLeft_ = size;
        phase_ = size == 0 ? Phase::kTrailer : Phase::kChunkData;
        continue;
      }
      case Phase::kChunkData: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(chunkLeft_, pending_.size()));
        body_.append(pending_, 0, take);
        pending_.erase(0, take);
        chunkLeft_ -= take;
        if (chunkLeft_ > 0) return Step::kNeedMore;
        phase_ = Phase::kChunkEnd;
        continue;
      }
      case Phase::kChunkEnd: {
        std::string line;
        bool tooLong = false;
        if (!TakeLine(&line, 2, &tooLong)) {
          return tooLong ? Fail(400, "chunk not ended by a line end") : Step::kNeedMore;
        }
        if (!line.empty()) return Fail(400, "chunk not ended by a line end");
        phase_ = Phase::kChunkSize;
        continue;
      }
      case Phase::kTrailer: {
        std::string line;
        bool tooLong = false;
        const size_t cap = trailerBytes_ >= kTrailerCap ? 0 : kTrailerCap - trailerBytes_;
        if (!TakeLine(&line, cap, &tooLong)) {
          return tooLong ? Fail(431, "trailer too large") : Step::kNeedMore;
        }
        trailerBytes_ += line.size() + 2;
        if (!line.empty()) continue;  // trailer fields are ignored
        phase_ = Phase::kDone;
        return Step::kDone;
      }
      case Phase::kDone:
        return Step::kDone;
    }
  }
}

}  // namespace kvlisten
