#pragma once
// The bench view: a second top-level window beside the main one while the backend is a
// simulated bench. It shows each listed box as a person at a real station would see it
// (socket, power, loader, the two LEDs, the blocks of the current run) and lets that person
// touch it: plug or unplug the box, change the chip of an idle socket, hold its PROGRAM
// button. Everything goes through the boxes' own locked operations, so a run cannot tell a
// click from an event of the bench file.
//
// The view reads each box's State under the box's lock on a timer and paints afterwards,
// never holding a lock while it paints. Window thread only. Closing it only hides it; it
// never keeps the program alive (it does not count as a window the program waits for).

#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QGridLayout;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QScrollArea;
class QTimer;

namespace kesto {

class Bridge;
class TMainForm;
struct AppSettings;
struct RecordsConfig;
class SimBridge;
class SimBox;

inline constexpr const char* kBenchViewTitleBase = "KESTO-1 simulated bench - ";
// Time between two readings of the bench: well over the 10 readings a second a person needs
// to follow a run.
inline constexpr int kBenchViewRefreshMs = 50;
// A click on PROGRAM holds the button at least this long (program's tick count): the
// button watch samples every 100 ms and never misses it.
inline constexpr std::uint32_t kProgramClickHoldMs = 150;
// How long the view says why a PROGRAM press started nothing.
inline constexpr std::uint32_t kPressNoteMs = 6000;

// Where the view goes: a frame of `wanted` size (or smaller) on `screen`, beside the main
// window's frame `main` when it fits there whole; otherwise over `mayCover` (the part of the
// main window it may hide: the message log), never over the rest of the main window, made
// as small as that needs (the view scrolls). The frame to give the view. The last resort of
// PlaceStation, for a screen too small for the two side by side.
QRect PlaceBenchView(QSize wanted, const QRect& main, const QRect& mayCover, const QRect& screen);

// Where the main window and the view go together on `screen` (available area).
struct StationPlaceRequest {
  QRect main;              // the main window's frame where it is now
  bool mainPlaceSaved = false;  // a saved position: kept where the view fits beside it, moved as little as needed
  QSize full;              // the view's frame with every column, every box shown
  QSize compact;           // with the fewer columns of its compact form
  int scrollBarWidth = 0;  // what a vertical scroll bar adds to the view's width
  QRect mayCover;          // the last resort only: the part of the main window it may hide (the message log)
  QRect screen;
};
struct StationPlace {
  QPoint mainAt;         // the main window's frame's new top left (its size stays)
  QRect view;            // the view's frame
  bool compact = false;  // the view in its compact form
  bool overMain = false; // no room beside the window: the view lies over `mayCover`
};
// In this order, the first that fits on the screen with neither window over the other: the
// full view beside the window where it is (right, left, below, above); the full view with
// the window moved (a first start centres the two together); the same with the compact
// view; the compact view beside the window, as high as the screen, scrolling its boxes.
// Where none fits, the compact view over the message log (PlaceBenchView).
StationPlace PlaceStation(const StationPlaceRequest& request);

// One LED of a box: lit in its colour, or dark.
class BenchLed : public QWidget {
  Q_OBJECT
 public:
  BenchLed(QColor colour, QWidget* parent = nullptr);
  void setLit(bool lit);
  bool lit() const { return lit_; }
  QSize sizeHint() const override { return {18, 18}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_;
  bool lit_ = false;
};

class BenchView : public QWidget {
  Q_OBJECT
 public:
  // `benchFile`: the bench description, whose file name goes into the title.
  BenchView(SimBridge& bench, const QString& benchFile, QWidget* parent = nullptr);
  ~BenchView() override;

  // Shows the view beside `mainWindow` (PlaceBenchView), over none of its controls but the
  // `mayCover` area, without taking the focus from it.
  void showBeside(const QWidget& mainWindow, const QRect& mayCover = QRect());
  // Places the view as showBeside does for a screen of `screen` (available area), and
  // returns its frame.
  QRect placeBeside(const QWidget& mainWindow, const QRect& mayCover, const QRect& screen);
  // Places the view and the main window together (PlaceStation): the main window is moved
  // (never resized) where that keeps the two apart; `mainPlaceSaved`: its position is the
  // operator's (the settings file's), else a first start that centres the two.
  StationPlace placeStation(QWidget& mainWindow, bool mainPlaceSaved, const QRect& mayCover, const QRect& screen);
  // The compact form: the box, plug, socket, the blocks, the LEDs and PROGRAM; location,
  // power, loader and serial number left out.
  void setCompact(bool compact);
  bool compact() const { return compact_; }
  // The frame the view wants to show every box without scrolling, in either form, with
  // the decoration of `mainWindow`'s frame.
  QSize wantedFrame(const QWidget& mainWindow, bool compact);
  // The scroll area that holds the boxes (tests: which columns it shows).
  const QScrollArea* boxesArea() const { return scroll_; }

  // What the view learns from the window: the blocks a phase moves (0: no image), and why a
  // PROGRAM press would start nothing now (empty: it would start a run).
  void setBlockTotalSource(std::function<int()> source) { blockTotal_ = std::move(source); }
  void setPressCheck(std::function<QString()> check) { pressCheck_ = std::move(check); }
  // The serial number field of the chips: where it lies and how its bytes read (empty text:
  // blank). Each refresh reads the field from every simulated chip's flash; nothing: "-".
  struct SerialField {
    int address = 0;
    int size = 0;
    std::function<QString(const QByteArray& field)> text;
  };
  void setSerialFieldSource(std::function<std::optional<SerialField>()> source) { serialField_ = std::move(source); }
  // Each box's socket count as the station's records hold it, by the box bridge's serial
  // number ("socket 12/10000"; empty: not counted), read by refreshSocketCounts (at the
  // source's setting and at the end of each run, never on the timer): shown as the tooltip of
  // the box's name and its socket.
  void setSocketCountSource(std::function<QString(const QString& bridgeSerialNumber)> source);
  void refreshSocketCounts();
  // The socket count shown for box `index` (empty: none).
  QString socketText(int index) const;
  // The line under the boxes: why the last PROGRAM press started nothing, for a while.
  QString pressNote() const;

  // Reads every box and shows what it read (the timer calls it).
  void refresh();
  int refreshCount() const { return refreshes_; }

  // The controls and lamps of box `index` (tests and the screenshot).
  int rowCount() const { return static_cast<int>(rows_.size()); }
  QPushButton* programButton(int index) const;
  // Takes the box's chip out and puts a blank one of the same kind in, as the simulated
  // operator does; greyed out while the socket has power or no chip. A tool button: narrow
  // enough for the compact form beside the window on a 1366x768 screen.
  QToolButton* swapButton(int index) const;
  QCheckBox* plugBox(int index) const;
  QComboBox* chipBox(int index) const;
  const BenchLed* passLed(int index) const;
  const BenchLed* failLed(int index) const;
  // The texts of a row: description, location, socket, power, loader, written, read.
  QStringList rowTexts(int index) const;
  // The serial number the view shows for box `index`: "-" when serial numbers are off,
  // "blank" for an erased field.
  QString serialText(int index) const;

 private:
  struct Row;
  void buildRow(int index, SimBox& box);
  void programPressed(Row& row);
  void programReleased(Row& row);
  void releaseDueButtons();

  SimBridge& bench_;
  std::vector<std::unique_ptr<Row>> rows_;
  std::function<QString(const QString&)> socketCount_;
  QTimer* timer_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QLabel* pressNote_ = nullptr;
  std::uint32_t pressNoteAt_ = 0;
  std::function<int()> blockTotal_;
  std::function<QString()> pressCheck_;
  std::function<std::optional<SerialField>()> serialField_;
  int refreshes_ = 0;
  bool compact_ = false;
  std::vector<QWidget*> fullOnly_;  // the widgets of the columns the compact form leaves out
  QGridLayout* grid_ = nullptr;
};

// The bench view of a simulated bench; nullptr for any other backend.
std::unique_ptr<BenchView> MakeBenchView(Bridge& bridge, const QString& benchFile);
// Gives `view` each box's socket count from the station database of `records` (nothing
// when the station keeps no records; none made where there is none yet), with the life.
void ShowSocketCounts(BenchView& view, const RecordsConfig& records, int lifeInsertions);

// The view the window program opens at its start, shown beside `mainWindow` and told of its
// image and button watch: none when `closedByOption` (--no-bench-view), when the settings
// say [Bench] View=0, or when the backend is no simulated bench.
std::unique_ptr<BenchView> OpenBenchView(Bridge& bridge, const QString& benchFile, const AppSettings& settings,
                                         bool closedByOption, TMainForm& mainWindow);

}  // namespace kesto
