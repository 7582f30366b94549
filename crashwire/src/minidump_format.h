// The records of the standard minidump file format that the crash writer
// produces (little-endian, packed, offsets as the format fixes them).
#pragma once

#include <cstddef>
#include <cstdint>

namespace crashwire::md {

// Stored lowest byte first, the value gives the bytes 4D 44 4D 50, which read "MDMP" at the start
// of the file.
inline constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
inline constexpr uint32_t kVersion = 0xa793;

// Tells a reader how to interpret the bytes a directory entry points at. The two kLinux values
// mark plain text copied from /proc, not a packed record.
enum StreamType : uint32_t {
  kThreadListStream = 3,
  kModuleListStream = 4,
  kMemoryListStream = 5,
  kExceptionStream = 6,
  kSystemInfoStream = 7,
  kMemory64ListStream = 9,
  kMiscInfoStream = 15,
  kLinuxProcStatus = 0x47670003,
  kLinuxMaps = 0x47670009,
};

inline constexpr uint16_t kArchitectureAmd64 = 9;
inline constexpr uint32_t kPlatformLinux = 0x8201;
// Build id of an ELF module as crash tools read it ("BpEL").
inline constexpr uint32_t kCvSignatureElfBuildId = 0x4270454c;

// Each group flag below carries this processor bit too, so they can be combined with OR: all four
// together give 0x0010000F.
inline constexpr uint32_t kContextAmd64 = 0x00100000;
inline constexpr uint32_t kContextControl = kContextAmd64 | 0x1;
inline constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;
inline constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;
inline constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;

#pragma pack(push, 1)

// Points at bytes elsewhere in the dump. The rva counts from the start of the file and has 32
// bits, so whatever it describes must begin below 4 GiB.
struct LocationDescriptor {
  uint32_t dataSize;
  uint32_t rva;
};

struct MemoryDescriptor {
  uint64_t startOfMemoryRange;
  LocationDescriptor memory;
};

// The ranges carry no offsets of their own. A reader adds up the sizes before a range: with
// baseRva 0x1000 and sizes 0x2000 and 0x1000, the second range's bytes begin at 0x3000. The
// descriptors and the bytes must therefore be in the same order.
struct Memory64ListHeader {
  uint64_t numberOfMemoryRanges;
  uint64_t baseRva;  // where the ranges' bytes begin, one after another
};

struct MemoryDescriptor64 {
  uint64_t startOfMemoryRange;
  uint64_t dataSize;
};

struct Header {
  uint32_t signature;
  uint32_t version;
  uint32_t numberOfStreams;
  uint32_t streamDirectoryRva;
  uint32_t checkSum;
  uint32_t timeDateStamp;
  uint64_t flags;
};

struct Directory {
  uint32_t streamType;
  LocationDescriptor location;
};

struct SystemInfo {
  uint16_t processorArchitecture;
  uint16_t processorLevel;
  uint16_t processorRevision;
  uint8_t numberOfProcessors;
  uint8_t productType;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  uint32_t csdVersionRva;
  uint16_t suiteMask;
  uint16_t reserved2;
  uint32_t vendorId[3];
  uint32_t versionInformation;
  uint32_t featureInformation;
  uint32_t amdExtendedCpuFeatures;
};

inline constexpr uint32_t kMiscProcessId = 0x1;

struct MiscInfo {
  uint32_t sizeOfInfo;
  uint32_t flags1;
  uint32_t processId;
  uint32_t processCreateTime;
  uint32_t processUserTime;
  uint32_t processKernelTime;
};

struct Thread {
  uint32_t threadId;
  uint32_t suspendCount;
  uint32_t priorityClass;
  uint32_t priority;
  uint64_t teb;
  MemoryDescriptor stack;
  LocationDescriptor threadContext;
};

struct FixedFileInfo {
  uint32_t fields[13];
};

// Packing matters here: reserved0 falls at offset 92, and natural alignment would move it to 96
// and grow the record from 108 to 112 bytes.
struct Module {
  uint64_t baseOfImage;
  uint32_t sizeOfImage;
  uint32_t checkSum;
  uint32_t timeDateStamp;
  uint32_t moduleNameRva;
  FixedFileInfo versionInfo;
  // For an ELF module this covers the 4-byte signature and the build id after it, so a 20-byte id
  // gives a dataSize of 24.
  LocationDescriptor cvRecord;
  LocationDescriptor miscRecord;
  uint64_t reserved0;
  uint64_t reserved1;
};

struct Exception {
  uint32_t exceptionCode;
  uint32_t exceptionFlags;
  uint64_t exceptionRecord;
  uint64_t exceptionAddress;
  uint32_t numberParameters;
  uint32_t unusedAlignment;
  uint64_t exceptionInformation[15];
};

struct ExceptionStream {
  uint32_t threadId;
  uint32_t alignment;
  Exception exceptionRecord;
  LocationDescriptor threadContext;
};

// The x86-64 thread context, 1232 bytes.
struct ContextAmd64 {
  uint64_t pHome[6];
  // Says which register groups below hold real values; a group whose flag is clear should not be
  // read as saved state.
  uint32_t contextFlags;
  uint32_t mxCsr;
  uint16_t segCs, segDs, segEs, segFs, segGs, segSs;
  uint32_t eFlags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  // Holds the 512-byte FXSAVE image as the kernel hands it over, copied without conversion.
  uint8_t fltSave[512];
  uint8_t vectorRegister[26 * 16];
  uint64_t vectorControl;
  uint64_t debugControl;
  uint64_t lastBranchToRip, lastBranchFromRip, lastExceptionToRip, lastExceptionFromRip;
};

#pragma pack(pop)

static_assert(sizeof(Header) == 32);
static_assert(sizeof(Memory64ListHeader) == 16 && sizeof(MemoryDescriptor64) == 16);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(MiscInfo) == 24);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, rip) == 0xf8);
static_assert(offsetof(ContextAmd64, fltSave) == 0x100);

}  // namespace crashwire::md
