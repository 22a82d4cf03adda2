#include "hotkey/hotkey.h"

#include <mutex>
#include <unordered_map>

namespace hotkey {

namespace {

// XKB key names to the virtual keycodes the controller speaks.
const std::unordered_map<std::string_view, int>& keyTable() {
  static const auto* table = new std::unordered_map<std::string_view, int>{
      {"AC01", 0},  {"AC02", 1},  {"AC03", 2},   {"AC04", 3},   {"AC06", 4},   {"AC05", 5},
      {"AB01", 6},  {"AB02", 7},  {"AB03", 8},   {"AB04", 9},   {"LSGT", 10},  {"AB05", 11},
      {"AD01", 12}, {"AD02", 13}, {"AD03", 14},  {"AD04", 15},  {"AD06", 16},  {"AD05", 17},
      {"AE01", 18}, {"AE02", 19}, {"AE03", 20},  {"AE04", 21},  {"AE06", 22},  {"AE05", 23},
      {"AE12", 24}, {"AE09", 25}, {"AE07", 26},  {"AE11", 27},  {"AE08", 28},  {"AE10", 29},
      {"AD12", 30}, {"AD09", 31}, {"AD07", 32},  {"AD11", 33},  {"AD08", 34},  {"AD10", 35},
      {"RTRN", 36}, {"AC09", 37}, {"AC07", 38},  {"AC11", 39},  {"AC08", 40},  {"AC10", 41},
      {"BKSL", 42}, {"AB08", 43}, {"AB10", 44},  {"AB06", 45},  {"AB07", 46},  {"AB09", 47},
      {"TAB", 48},  {"SPCE", 49}, {"TLDE", 50},  {"BKSP", 51},  {"ESC", 53},   {"RWIN", 54},
      {"LWIN", 55}, {"LFSH", 56}, {"CAPS", 57},  {"LALT", 58},  {"LCTL", 59},  {"RTSH", 60},
      {"RALT", 61}, {"RCTL", 62}, {"KPDL", 65},  {"KPMU", 67},  {"KPAD", 69},  {"NMLK", 71},
      {"KPDV", 75}, {"KPEN", 76}, {"KPSU", 78},  {"KPEQ", 81},  {"KP0", 82},   {"KP1", 83},
      {"KP2", 84},  {"KP3", 85},  {"KP4", 86},   {"KP5", 87},   {"KP6", 88},   {"KP7", 89},
      {"KP8", 91},  {"KP9", 92},  {"FK05", 96},  {"FK06", 97},  {"FK07", 98},  {"FK03", 99},
      {"FK08", 100}, {"FK09", 101}, {"FK11", 103}, {"FK13", 105}, {"FK14", 107}, {"FK10", 109},
      {"MENU", 110}, {"COMP", 110}, {"FK12", 111}, {"FK15", 113}, {"INS", 114},  {"HOME", 115},
      {"PGUP", 116}, {"DELE", 117}, {"FK04", 118}, {"END", 119},  {"FK02", 120}, {"PGDN", 121},
      {"FK01", 122}, {"LEFT", 123}, {"RGHT", 124}, {"DOWN", 125}, {"UP", 126},
      // Other names the same keys go by.
      {"LMTA", 55}, {"RMTA", 54}, {"LVL3", 61},
  };
  return *table;
}

constexpr int kCapsLock = 57;

}  // namespace

int VirtualKeycode(std::string_view name, int x_keycode) {
  if (auto it = keyTable().find(name); it != keyTable().end()) return it->second;
  return kUnmappedBase + (x_keycode & 0xFF);
}

bool IsUnreported(int keycode) { return keycode == kCapsLock; }

base::Channel<Event>& Queue() {
  static auto* queue = new base::Channel<Event>(kQueueCapacity);  // lives until exit
  return *queue;
}

void goKeyEvent(int keycode, int event_type) {
  Queue().TrySend(Event{keycode & 0xFFFF, event_type});
}

base::Result<base::Channel<Event>*> Start() {
  static std::mutex mu;
  static std::unique_ptr<Listener> listener;  // stopped at exit
  std::lock_guard<std::mutex> l(mu);
  if (!listener) {
    auto created = Listener::Create("", goKeyEvent);
    if (!created) {
      return base::Fail(base::Errorf(
          "XInput2 key listener failed — {}: run kelo in an X11 session whose X server has "
          "XInput 2.2, then restart the daemon",
          created.error().message()));
    }
    listener = std::move(*created);
  }
  return &Queue();
}

}  // namespace hotkey
