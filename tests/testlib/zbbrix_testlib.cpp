// A stand-in for the maker's bridge library, for the tests of the library backend. It
// declares the C interface on its own (not from the program's headers), so the tests check
// that both sides agree on it: names, argument order and widths, the pointer-sized handle
// (above 2^32 in 64-bit builds, so that a handle cut to 32 bits shows) and the node of 104
// bytes (64-bit) or 100 bytes (32-bit), which the library fills at its own stride.
// Every call notes its name and arguments; ZBTEST_* calls let a test read and steer it.
// Built twice: complete, and with ZBTEST_PARTIAL without two of the symbols.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#define ZBTEST_EXPORT extern "C" __declspec(dllexport)
#else
// Keeps the symbol findable by name even when the library is built with hidden visibility.
#define ZBTEST_EXPORT extern "C" __attribute__((visibility("default")))
#endif
#if defined(_WIN32) && !defined(_WIN64)
// In 32-bit Windows the called function removes the arguments from the stack, so both sides must
// agree on this convention or the stack is left wrong after a call.
#define ZBTEST_CALL __stdcall
#else
#define ZBTEST_CALL
#endif

namespace {

using Handle = std::uintptr_t;

// The fields before the handle take 4 * 4 + 16 + 64 = 96 bytes, a multiple of 8, so no padding
// comes before it: 96 + 8 = 104, or 96 + 4 = 100 with a 32-bit handle.
struct Node {
  std::uint32_t flags;
  std::uint32_t type;
  std::uint32_t id;
  std::uint32_t location;
  char serial[16];
  char description[64];
  Handle handle;
};
static_assert(sizeof(Node) == (sizeof(void*) == 8 ? 104 : 100), "node layout");

constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kInvalidHandle = 1;
constexpr std::uint32_t kNotFound = 2;
#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr Handle kHandle = 0x0000123400000077u;  // the high half set: a cut handle shows
#else
constexpr Handle kHandle = 0x77;
#endif
// Listed devices count up from here, and only this first one can be opened.
constexpr std::uint32_t kFirstLocation = 0x4321;

// This state lasts as long as the library stays loaded and has no lock, so a test resets what it
// changed and calls from one thread at a time.
char g_log[256];
std::uint32_t g_devices = 1;
// The number fixed by the last create call, kept apart from g_devices so that a later change of
// the device count does not alter a list already made.
std::uint32_t g_listed = 0;
std::uint32_t g_overReport = 0;
bool g_open = false;
unsigned char g_echo[64];
std::uint32_t g_echoCount = 0;

// Overwrites the previous note, so only the latest call can be read. Text beyond 255 characters is
// cut. Handles are cast to unsigned long long by the callers so that %llX fits in both 32-bit and
// 64-bit builds.
void Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_log, sizeof g_log, format, args);
  va_end(args);
}

}  // namespace

// Points into the shared buffer: compare or copy the text before the next ZB_ call replaces it.
// The ZBTEST_ functions leave the note alone, and they do not use ZBTEST_CALL, so a test declares
// them with the default convention.
ZBTEST_EXPORT const char* ZBTEST_LastCall() { return g_log; }
// Takes effect at the next ZB_CreateDeviceInfoList; 0 gives an empty list.
ZBTEST_EXPORT void ZBTEST_SetDeviceCount(std::uint32_t n) { g_devices = n; }
// Added to the counts that ZB_Write and ZB_Read report, to show how a caller handles a count
// larger than what was moved: with 2 set, a write of 3 bytes reports 5. Set it back to 0 for true
// counts.
ZBTEST_EXPORT void ZBTEST_SetOverReport(std::uint32_t n) { g_overReport = n; }
ZBTEST_EXPORT std::uintptr_t ZBTEST_Handle() { return kHandle; }

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_CreateDeviceInfoList(std::uint32_t* count) {
  Note("ZB_CreateDeviceInfoList");
  g_listed = g_devices;
  *count = g_listed;
  return kOk;
}

// Fills every node of the list made by the last create, as such libraries do.
ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_GetDeviceInfoList(Node* list, std::uint32_t* count) {
  // Noted before the count is overwritten below, so the test sees the value the caller passed in.
  Note("ZB_GetDeviceInfoList %u", *count);
  // The caller's count does not limit the loop; the array must have room for the number the last
  // create reported.
  for (std::uint32_t i = 0; i < g_listed; ++i) {
    // Indexing steps by this library's node size, so a caller with another layout finds the second
    // node's fields in the wrong place.
    std::memset(&list[i], 0, sizeof(Node));
    list[i].type = 5;
    list[i].location = kFirstLocation + i;
    std::strcpy(list[i].description, "KESTO-1A");
    // Only the first device can be open, so the others list a zero handle, as does the first while
    // it is closed.
    list[i].handle = (i == 0 && g_open) ? kHandle : 0;
  }
  *count = g_listed;
  return kOk;
}

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_OpenEx(std::uint32_t location, std::uint32_t flags,
                                                  Handle* handle) {
  Note("ZB_OpenEx %X %u", location, flags);
  // A refusal leaves the caller's handle and the open state untouched. The second listed device,
  // at 0x4322, is refused this way.
  if (location != kFirstLocation || flags != 4) return kNotFound;
  *handle = kHandle;
  g_open = true;
  return kOk;
}

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_Close(Handle h) {
  Note("ZB_Close %llX", static_cast<unsigned long long>(h));
  // In a 64-bit build a handle cut to 32 bits arrives as 0x77 and is refused here. The setting,
  // read and write calls accept any handle and only note it, so there the cut shows in the note.
  if (h != kHandle) return kInvalidHandle;
  g_open = false;
  return kOk;
}

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_SetBaudRate(Handle h, std::uint32_t baud) {
  // For example "ZB_SetBaudRate 123400000077 115200" in a 64-bit build: the handle in hexadecimal
  // without leading zeros, the rate in decimal.
  Note("ZB_SetBaudRate %llX %u", static_cast<unsigned long long>(h), baud);
  return kOk;
}

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_SetDataCharacteristics(Handle h, std::uint8_t bits,
                                                                  std::uint8_t stop, std::uint8_t parity) {
  // The order of the note is that of the parameters, so a caller that swaps stop and parity is
  // seen when their values differ.
  Note("ZB_SetDataCharacteristics %llX %u %u %u", static_cast<unsigned long long>(h), bits, stop, parity);
  return kOk;
}

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_SetFlowControl(Handle h, std::uint16_t flow, std::uint8_t xon,
                                                          std::uint8_t xoff) {
  // All values are in hexadecimal here: characters 0x11 and 0x13 appear as 11 and 13.
  Note("ZB_SetFlowControl %llX %X %X %X", static_cast<unsigned long long>(h), flow, xon, xoff);
  return kOk;
}

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_SetTimeouts(Handle h, std::uint32_t readMs, std::uint32_t writeMs) {
  Note("ZB_SetTimeouts %llX %u %u", static_cast<unsigned long long>(h), readMs, writeMs);
  return kOk;
}

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_SetLatencyTimer(Handle h, std::uint8_t ms) {
  Note("ZB_SetLatencyTimer %llX %u", static_cast<unsigned long long>(h), ms);
  return kOk;
}

#ifndef ZBTEST_PARTIAL
ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_Purge(Handle h, std::uint32_t mask) {
  Note("ZB_Purge %llX %u", static_cast<unsigned long long>(h), mask);
  // The echo is emptied whatever the mask says; the mask is only noted.
  g_echoCount = 0;
  return kOk;
}
#endif

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_Write(Handle h, const void* buffer, std::uint32_t count,
                                                 std::uint32_t* written) {
  Note("ZB_Write %llX %u", static_cast<unsigned long long>(h), count);
  // At most 64 bytes are kept: a write of 100 stores and reports 64, before any over-report.
  const std::uint32_t n = count < sizeof g_echo ? count : sizeof g_echo;
  std::memcpy(g_echo, buffer, n);
  // Each write replaces the echo instead of adding to it, so two writes without a read between
  // them leave only the second.
  g_echoCount = n;
  *written = n + g_overReport;
  return kOk;
}

// Gives the bytes really held, without the over-report, so a queue count and a read count can
// differ on purpose.
ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_GetQueueStatus(Handle h, std::uint32_t* queued) {
  Note("ZB_GetQueueStatus %llX", static_cast<unsigned long long>(h));
  *queued = g_echoCount;
  return kOk;
}

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_Read(Handle h, void* buffer, std::uint32_t count,
                                                std::uint32_t* read) {
  Note("ZB_Read %llX %u", static_cast<unsigned long long>(h), count);
  const std::uint32_t n = count < g_echoCount ? count : g_echoCount;
  std::memcpy(buffer, g_echo, n);
  // What a short read does not take is dropped: after a write of 10 bytes, a read of 4 returns the
  // first 4 and leaves the queue empty.
  g_echoCount = 0;
  *read = n + g_overReport;
  return kOk;
}

// The DTR and RTS calls change no state, and the modem status below does not follow them; a test
// tells them apart by the name in the note.
ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_SetDtr(Handle h) {
  Note("ZB_SetDtr %llX", static_cast<unsigned long long>(h));
  return kOk;
}

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_ClrDtr(Handle h) {
  Note("ZB_ClrDtr %llX", static_cast<unsigned long long>(h));
  return kOk;
}

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_SetRts(Handle h) {
  Note("ZB_SetRts %llX", static_cast<unsigned long long>(h));
  return kOk;
}

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_ClrRts(Handle h) {
  Note("ZB_ClrRts %llX", static_cast<unsigned long long>(h));
  return kOk;
}

// The status is a fixed value, the same for every handle and before or after any other call.
ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_GetModemStatus(Handle h, std::uint32_t* status) {
  Note("ZB_GetModemStatus %llX", static_cast<unsigned long long>(h));
  *status = 0x40;
  return kOk;
}

ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_GetBitMode(Handle h, std::uint8_t* pins) {
  Note("ZB_GetBitMode %llX", static_cast<unsigned long long>(h));
  *pins = 0x0B;
  return kOk;
}

#ifndef ZBTEST_PARTIAL
ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_SetBitMode(Handle h, std::uint8_t mask, std::uint8_t mode) {
  // Mask before mode, both in hexadecimal. The pins that ZB_GetBitMode reports stay the same
  // whatever is set here.
  Note("ZB_SetBitMode %llX %X %X", static_cast<unsigned long long>(h), mask, mode);
  return kOk;
}
#endif

// Takes no handle, so it can be called before any device is open.
ZBTEST_EXPORT std::uint32_t ZBTEST_CALL ZB_GetLibraryVersion(std::uint32_t* version) {
  Note("ZB_GetLibraryVersion");
  *version = 0x30118;
  return kOk;
}
