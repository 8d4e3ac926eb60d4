// Socket power (DTR and RTS), the loader-entry pulse and the pass/fail LEDs (bit-bang pins).

#include "link/programmer_link.h"

namespace kesto {

bool ProgrammerLink::SocketPowerOn(int slot) {
  const ZB_HANDLE h = slotHandle(slot);
  if (h == 0) return false;
  return bridge_.ZB_SetDtr(h) == ZB_OK && bridge_.ZB_SetRts(h) == ZB_OK;
}

bool ProgrammerLink::SocketPowerOff(int slot) {
  const ZB_HANDLE h = slotHandle(slot);
  if (h == 0) return false;
  // Both lines are lowered whatever the other one did: a failed DTR must not leave the
  // socket powered through RTS.
  const bool dtrOff = bridge_.ZB_ClrDtr(h) == ZB_OK;
  const bool rtsOff = bridge_.ZB_ClrRts(h) == ZB_OK;
  return dtrOff && rtsOff;
}

bool ProgrammerLink::EnterLoader(int slot) {
  const ZB_HANDLE h = slotHandle(slot);
  if (h == 0) return false;
  if (bridge_.ZB_SetBitMode(h, kPinsLoaderEntryLow, ZB_BITMODE_CBUS_BITBANG) != ZB_OK) return false;
  WaitMillis(kLoaderEntryPulseMs);
  // A port closed during the pulse (the run stopped meanwhile) is not used again.
  if (slotHandle(slot) != h) return false;
  return bridge_.ZB_SetBitMode(h, kPinsLoaderEntryHigh, ZB_BITMODE_CBUS_BITBANG) == ZB_OK;
}

bool ProgrammerLink::SetLeds(int slot, std::uint8_t value) {
  const ZB_HANDLE h = slotHandle(slot);
  if (h == 0) return false;
  std::uint8_t pins = 0;
  if (bridge_.ZB_GetBitMode(h, &pins) != ZB_OK) return false;
  // Both LED pins are set on every verdict, so that exactly one LED is lit: a box that
  // passed before and fails now shows the fail LED alone.
  pins = static_cast<std::uint8_t>((pins | kPinsOutputs | kPinsLedsDark) & value);
  return bridge_.ZB_SetBitMode(h, pins, ZB_BITMODE_CBUS_BITBANG) == ZB_OK;
}

}  // namespace kesto
