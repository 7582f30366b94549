#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rix/codec/util_ipc_msg_buffer.h"
#include "rix/platform/text.h"

namespace rix {
namespace {

std::string Le32(int32_t v) {
  std::string s(4, '\0');
  // The cast to unsigned comes before the shift, so negative values give their two's complement
  // bytes: -2 is 0xfffffffe and becomes fe ff ff ff.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  return s;
}

std::string Bytes(const CAccBuffer& b) {
  // An empty buffer is answered without looking at GetData, so the result does not depend on what
  // pointer it holds.
  return b.GetLength() ? std::string(reinterpret_cast<const char*>(b.GetData()), b.GetLength())
                       : std::string();
}

std::string Hex(const std::string& s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a signed char of 0x80 or more would give a negative
  // index into kHex.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(CAccBufferTest, GrowsToTheNextBlockMultipleAboveCapacityPlusN) {
  struct Case {
    const char* name;
    uint32_t blockSize;
    std::vector<uint32_t> appends;
    uint32_t capacity;
  };
  // Growth takes capacity + n to the next multiple strictly above it. With block size 16, the
  // first 5 bytes give 16, the next two appends fit (15 bytes), and the fourth needs 16 + 5 = 21,
  // so 32. An exact 1024 therefore gives 2048.
  const Case cases[] = {
      {"first 1000 bytes", 1024, {1000}, 1024},
      {"first 1024 bytes", 1024, {1024}, 2048},
      {"100 more after 1000", 1024, {1000, 100}, 2048},
      {"fits without growth", 1024, {1000, 24}, 1024},
      {"block size 16", 16, {5, 5, 5, 5}, 32},
      {"block size 0 is taken as 1024", 0, {1}, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAccBuffer buffer(c.blockSize);
    std::string expected;
    for (uint32_t n : c.appends) {
      // The fill letter depends on the bytes appended so far, so the four 5-byte chunks are a, f,
      // k and p, and a misplaced chunk shows up in the comparison.
      const std::string chunk(n, static_cast<char>('a' + expected.size() % 26));
      buffer.Append(chunk.data(), n);
      expected += chunk;
    }
    EXPECT_EQ(buffer.GetCapacity(), c.capacity);
    EXPECT_EQ(Bytes(buffer), expected);
  }
}

TEST(CAccBufferTest, AppendWhoseSizeWouldWrapIsDroppedWithoutChange) {
  CAccBuffer buffer(1024);
  const std::string head(1000, 'h');
  buffer.Append(head.data(), 1000);
  // capacity + n does not fit in 32 bits: the bytes are dropped, nothing is read.
  buffer.Append(head.data(), UINT32_MAX - 10);
  // In 32 bits, 1024 + 4294967285 wraps to 1013, which would pass for a size that already fits.
  // Capacity and content must both be as they were.
  EXPECT_EQ(buffer.GetCapacity(), 1024u);
  EXPECT_EQ(Bytes(buffer), head);
}

TEST(CIPCMsgBufferTest, EncodesLittleEndianIntegersBlocksAndTexts) {
  CIPCMsgBuffer body;
  body.Append("xyz", 3);
  CIPCMsgBuffer empty;

  CIPCMsgBuffer b;
  b.AppendInt(-2);
  b.AppendBlock(empty);
  b.AppendBlock(body);
  // The length before a text counts bytes, including the two of the NUL: "ab" is (2 + 1) * 2 = 6.
  // The next text is one character but two UTF-16 units, so it is 6 as well.
  b.AppendText(L"ab");
  b.AppendText(L"\U0001F600");
  b.AppendText(L"");
  EXPECT_EQ(Hex(Bytes(b)),
            "fe ff ff ff "                    // -2
            "00 00 00 00 "                    // empty block: the integer only
            "03 00 00 00 78 79 7a "           // block "xyz"
            "06 00 00 00 61 00 62 00 00 00 "  // "ab" and its NUL
            "06 00 00 00 3d d8 00 de 00 00 "  // a surrogate pair and the NUL
            "02 00 00 00 00 00");             // the empty text
}

// One hostile or well-formed payload, a sequence of reads ('I' integer,
// 'T' text, 'B' block), what the reads give, and the code that stops them.
struct ReadCase {
  const char* name;
  std::string bytes;
  const char* reads;
  // Results are kept as strings so that one list serves the three kinds of read: integers in
  // decimal, texts in UTF-8, blocks as hex.
  std::vector<std::string> values;
  // Optional because 0 is a real code: it is expected when the bytes run out, while 1 is expected
  // when the buffer had no data from the start. No value means that the reads finish.
  std::optional<int> errorCode;
};

std::vector<ReadCase> ReadCases() {
  // The explicit size 6 keeps the embedded NULs; built from the bare literal, the string would
  // stop after "a".
  const std::string ab = Le32(6) + std::string("a\0b\0\0\0", 6);
  return {
      {"int", Le32(-50001), "I", {"-50001"}, {}},
      {"int from 3 bytes", "\x01\x02\x03", "I", {}, 0},
      {"int after the end", Le32(1), "II", {"1"}, 0},
      {"text with its NUL", ab, "T", {"ab"}, {}},
      {"empty text", Le32(0), "TI", {""}, 0},
      {"text without NUL", Le32(4) + std::string("a\0b\0", 4), "T", {"ab"}, {}},
      {"text ends at the first NUL",
       Le32(8) + std::string("a\0\0\0b\0\0\0", 8) + Le32(9),
       "TI",
       {"a", "9"},
       {}},
      {"odd length drops the half unit", Le32(3) + std::string("a\0b", 3), "T", {"a"}, {}},
      {"text longer than the rest", Le32(7) + std::string("a\0b\0\0\0", 6), "T", {}, 0},
      {"negative text length", Le32(-2) + std::string("a\0", 2), "T", {}, 0},
      {"huge text length", Le32(0x7fffffff) + "abcd", "T", {}, 0},
      {"text length cut off", std::string("\x06\x00", 2), "T", {}, 0},
      {"block", Le32(3) + "xyz" + Le32(5), "BI", {"78 79 7a", "5"}, {}},
      {"negative block is empty", Le32(-5) + Le32(42), "BI", {"", "42"}, {}},
      {"block longer than the rest", Le32(4) + "xyz", "B", {}, 0},
      {"minimum int block length", Le32(INT32_MIN) + Le32(1), "BI", {"", "1"}, {}},
      {"id without its block", ab, "TB", {"ab"}, 0},
      {"eight texts of a registration",
       [] {
         // A digit and three zero bytes are one UTF-16 unit plus its NUL, so each text takes 4 + 4
         // bytes and the payload 64.
         std::string s;
         for (int i = 0; i < 8; ++i) s += Le32(4) + char('0' + i) + std::string(3, '\0');
         return s;
       }(),
       "TTTTTTTT",
       {"0", "1", "2", "3", "4", "5", "6", "7"},
       {}},
      {"read on no data", "", "I", {}, 1},
      {"text on no data", "", "T", {}, 1},
      {"block on no data", "", "B", {}, 1},
  };
}

// Runs the reads; fills values and returns the code of the exception, if any.
std::optional<int> RunReads(CIPCMsgBuffer& b, const char* reads, std::vector<std::string>& values) {
  try {
    // Values are pushed as they are read, so those obtained before an exception stay in the list.
    // That is why a row can expect both values and a code, as "II" over a single integer does.
    for (const char* op = reads; *op; ++op) {
      if (*op == 'I') values.push_back(std::to_string(b.ReadInt()));
      if (*op == 'T') values.push_back(ToUtf8(b.ReadText()));
      if (*op == 'B') {
        CAccBuffer target;
        b.ReadBlock(target);
        values.push_back(Hex(Bytes(target)));
      }
    }
  } catch (const OS::CException& e) {
    // The catch takes the base class, and this check confirms the derived type. It has to be
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(dynamic_cast<const CIPCMsgBufferException*>(&e), nullptr);
    return e.GetCode();
  }
  return std::nullopt;
}

TEST(CIPCMsgBufferTest, ReadsStayInsideThePayload) {
  for (const ReadCase& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    // As handlers do: the received bytes appended to a fresh buffer.
    CIPCMsgBuffer owned;
    owned.Append(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    std::vector<std::string> values;
    EXPECT_EQ(RunReads(owned, c.reads, values), c.errorCode);
    EXPECT_EQ(values, c.values);

    // A view over a heap copy of exactly the payload's size, so that a read
    // past the end is caught by the address sanitizer.
    std::unique_ptr<char[]> exact(new char[c.bytes.size() + (c.bytes.empty() ? 1 : 0)]);
    std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    CIPCMsgBuffer view = CIPCMsgBuffer::View(exact.get(), static_cast<uint32_t>(c.bytes.size()));
    // RunReads appends to the list, so the results of the first pass must go before the second.
    values.clear();
    EXPECT_EQ(RunReads(view, c.reads, values), c.errorCode);
    EXPECT_EQ(values, c.values);
  }
}

TEST(CIPCMsgBufferTest, ExceptionTextsAndDescription) {
  struct Case {
    int code;
    const wchar_t* text;
  };
  for (const Case& c : {Case{0, L"Out of range"}, Case{1, L"Invalid buffer"}, Case{2, L"Not owner"},
                        Case{3, L""}}) {
    CIPCMsgBufferException e(c.code, "/src/agent/src/util_ipc_msg_buffer.cpp", 77);
    EXPECT_EQ(e.GetText(), c.text);
  }

  CIPCMsgBuffer b;
  try {
    b.ReadInt();
    FAIL() << "no exception";
  } catch (const OS::CException& e) {
    const std::wstring d = e.GetDescription();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The digits after the bar are left open because they move whenever the source is
    // edited.
    EXPECT_EQ(d.rfind(L"Invalid buffer, (1), [util_ipc_msg_buffer.cpp|", 0), 0u) << ToUtf8(d);
  }
}

TEST(CIPCMsgBufferTest, AppendToAViewThrowsNotOwner) {
  const char bytes[] = "abcd";
  CIPCMsgBuffer view = CIPCMsgBuffer::View(bytes, 4);
  try {
    view.AppendInt(1);
    FAIL() << "no exception";
  } catch (const OS::CException& e) {
    EXPECT_EQ(e.GetCode(), CIPCMsgBufferException::kNotOwner);
  }
  // The refused append must leave the view readable and unchanged. 'a' (0x61) is the lowest byte,
  // so "abcd" reads as 0x64636261.
  EXPECT_EQ(view.ReadInt(), 0x64636261);
}

TEST(CIPCMsgBufferTest, LargeBodyRoundTripsThroughABlock) {
  std::string body(300000, '\0');
  // Since 7 and 256 share no factor, the pattern runs through all 256 byte values before it
  // repeats, so a shift by less than 256 bytes is noticed.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  CIPCMsgBuffer request;
  request.Append(body.data(), static_cast<uint32_t>(body.size()));

  CIPCMsgBuffer wire;
  wire.AppendText(L"svc.\u00e9\U0001F600");
  wire.AppendBlock(request);

  CIPCMsgBuffer received;
  received.Append(wire.GetData(), wire.GetLength());
  EXPECT_EQ(received.ReadText(), L"svc.\u00e9\U0001F600");
  CIPCMsgBuffer out;
  received.ReadBlock(out);
  EXPECT_EQ(Bytes(out), body);
  // Nothing may be left over: the text takes 4 + 16 bytes (seven units and a NUL) and the block 4
  // + 300000, which is all 300024 bytes.
  EXPECT_EQ(received.GetRemaining(), 0u);
}

}  // namespace
}  // namespace rix
