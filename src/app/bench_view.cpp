#include "app/bench_view.h"

#include "app/main_form.h"
#include "base/app_settings.h"
#include "base/text.h"
#include "base/ticks.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "sim/sim_bridge.h"
#include "station/socket_life.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kesto {
namespace {

constexpr SimChip kChipChoices[] = {SimChip::None, SimChip::SNX1, SimChip::SNX2};
constexpr int kWindowGap = 12;  // between the main window and the view
// The widest texts of the columns that change during a run: the view keeps its width.
constexpr const char* kWidestLoaderTexts[] = {"loader 3000000 Bd", "loader 1000000 Bd", "loader, speed lost",
                                              "own program", "unplugged"};
constexpr const char* kWidestBlocksText = "0000/0000";
// The columns the compact form leaves out: location, power, loader, serial number.
constexpr int kFullOnlyColumns[] = {1, 4, 5, 8};
// A view that scrolls its boxes is at least this high (its frame): the header and a few boxes.
constexpr int kMinScrolledHeight = 200;

// Blocks done, and of how many when the image is known.
QString BlocksText(int done, int total) {
  // With 12 blocks done this gives "12/512" for a total of 512 and plain "12" for a total of 0.
  return total > 0 ? QStringLiteral("%1/%2").arg(done).arg(total) : QString::number(done);
}

QString SocketText(SimChip chip) {
  switch (chip) {
    case SimChip::SNX1: return QStringLiteral("SNX1");
    case SimChip::SNX2: return QStringLiteral("SNX2");
    case SimChip::None: break;
  }
  // Reached by None through its break, and by a value outside the cases above, so the function
  // returns a text for whatever it is given.
  return QStringLiteral("empty");
}

QString LoaderText(const SimBox::State& s) {
  if (!s.powered) return QStringLiteral("off");
  if (!s.inLoader) return QStringLiteral("own program");
  if (s.loaderBaud == 0) return QStringLiteral("loader, speed lost");
  return QStringLiteral("loader %1 Bd").arg(s.loaderBaud);
}

QLabel* HeaderLabel(const QString& text) {
  auto* label = new QLabel(text);
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  return label;
}

}  // namespace

// ---------------------------------------------------------------- one LED

BenchLed::BenchLed(QColor colour, QWidget* parent) : QWidget(parent), colour_(colour) {
  setFixedSize(sizeHint());
}

// refresh() calls this every 50 ms for each LED, so an unchanged state returns early and costs no
// repaint.
void BenchLed::setLit(bool lit) {
  if (lit_ == lit) return;
  lit_ = lit;
  update();
}

// The circle is inset by 2 pixels on each side, 14 across in the 18 by 18 widget, which leaves
// room for the outline and its smoothed edge.
void BenchLed::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
  p.setPen(QPen(QColor(60, 60, 60), 1));
  p.setBrush(lit_ ? colour_ : QColor(45, 45, 45));
  p.drawEllipse(r);
  if (lit_) {  // a highlight, so that a lit LED reads as lit in grey scale too
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 150));
    p.drawEllipse(QRectF(r.left() + r.width() * 0.25, r.top() + r.height() * 0.2, r.width() * 0.3, r.height() * 0.3));
  }
}

// ---------------------------------------------------------------- the view

struct BenchView::Row {
  int index = 0;
  SimBox* box = nullptr;
  QLabel* description = nullptr;
  QLabel* location = nullptr;
  QCheckBox* plugged = nullptr;
  QComboBox* chip = nullptr;
  QLabel* power = nullptr;
  QLabel* loader = nullptr;
  QLabel* written = nullptr;
  QLabel* read = nullptr;
  QLabel* serial = nullptr;
  QString socket;  // the socket count shown (setSocketCountSource)
  BenchLed* pass = nullptr;
  BenchLed* fail = nullptr;
  QToolButton* swap = nullptr;
  QPushButton* program = nullptr;
  bool mouseHeld = false;                    // PROGRAM held with the mouse now
  std::uint32_t pressedAt = 0;               // tick of the last press of PROGRAM
  bool releaseDue = false;                   // a short click: let go kProgramClickHoldMs after the press
};

BenchView::BenchView(SimBridge& bench, const QString& benchFile, QWidget* parent)
    : QWidget(parent, Qt::Window), bench_(bench) {
  setObjectName(QStringLiteral("BenchView"));
  setWindowTitle(QLatin1String(kBenchViewTitleBase) + QFileInfo(benchFile).fileName());
  // The view never keeps the program running: closing the main window ends it.
  setAttribute(Qt::WA_QuitOnClose, false);
  setAttribute(Qt::WA_ShowWithoutActivating, true);

  auto* grid = new QGridLayout;
  grid_ = grid;
  grid->setHorizontalSpacing(14);  // 8 in the compact form
  grid->setVerticalSpacing(6);
  const QStringList headers = {QStringLiteral("Box"),    QStringLiteral("Location"), QStringLiteral("Plugged"),
                               QStringLiteral("Socket"), QStringLiteral("Power"),    QStringLiteral("Loader"),
                               QStringLiteral("Written"), QStringLiteral("Read"),    QStringLiteral("Serial"),
                               QStringLiteral("Pass"),   QStringLiteral("Fail"),   QString(), QString()};
  for (int c = 0; c < headers.size(); ++c) {
    QLabel* header = HeaderLabel(headers[c]);
    grid->addWidget(header, 0, c);
    if (std::find(std::begin(kFullOnlyColumns), std::end(kFullOnlyColumns), c) != std::end(kFullOnlyColumns))
      fullOnly_.push_back(header);
  }
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  grid->addWidget(line, 1, 0, 1, static_cast<int>(headers.size()));

  for (int i = 0; i < bench_.boxCount(); ++i) {
    buildRow(i, *bench_.box(i));
    const Row& r = *rows_.back();
    const int at = i + 2;
    grid->addWidget(r.description, at, 0);
    grid->addWidget(r.location, at, 1);
    grid->addWidget(r.plugged, at, 2, Qt::AlignHCenter);
    grid->addWidget(r.chip, at, 3);
    grid->addWidget(r.power, at, 4);
    grid->addWidget(r.loader, at, 5);
    grid->addWidget(r.written, at, 6, Qt::AlignRight);
    grid->addWidget(r.read, at, 7, Qt::AlignRight);
    grid->addWidget(r.serial, at, 8, Qt::AlignRight);
    grid->addWidget(r.pass, at, 9, Qt::AlignHCenter);
    grid->addWidget(r.fail, at, 10, Qt::AlignHCenter);
    grid->addWidget(r.swap, at, 11);
    grid->addWidget(r.program, at, 12);
    for (QWidget* w : std::initializer_list<QWidget*>{r.location, r.power, r.loader, r.serial}) fullOnly_.push_back(w);
  }
  grid->setColumnStretch(5, 1);
  // Texts that change during a run never widen their columns (nor the view).
  if (!rows_.empty()) {
    const QFontMetrics metrics(rows_.front()->loader->font());
    int loaderWidth = 0;
    for (const char* text : kWidestLoaderTexts) loaderWidth = std::max(loaderWidth, metrics.horizontalAdvance(QLatin1String(text)));
    const int blocksWidth = metrics.horizontalAdvance(QLatin1String(kWidestBlocksText));
    for (const auto& r : rows_) {
      r->loader->setMinimumWidth(loaderWidth);
      r->written->setMinimumWidth(blocksWidth);
      r->read->setMinimumWidth(blocksWidth);
    }
  }

  auto* outer = new QVBoxLayout(this);
  const QString timing = bench_.bench().timing.mode == SimTimingMode::Wire ? QStringLiteral("wire timing")
                                                                             : QStringLiteral("instant timing");
  auto* note = new QLabel(
      QStringLiteral("<b>%1</b> (%2)<br>%3")
          .arg(QFileInfo(benchFile).fileName().toHtmlEscaped(), timing,
               bench_.boxCount() == 0
                   ? QStringLiteral("The bench lists no device.")
                   : QStringLiteral("Plug or unplug a box, change the chip of a socket without power, hold PROGRAM.")));
  note->setWordWrap(true);
  outer->addWidget(note);
  // The boxes scroll when the screen leaves the view less room than they take.
  content_ = new QWidget;
  auto* contentLayout = new QVBoxLayout(content_);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->addLayout(grid);
  contentLayout->addStretch(1);
  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("BenchViewBoxes"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setWidget(content_);
  outer->addWidget(scroll_, 1);
  pressNote_ = new QLabel;
  pressNote_->setObjectName(QStringLiteral("BenchViewPressNote"));
  pressNote_->setTextFormat(Qt::PlainText);
  pressNote_->setStyleSheet(QStringLiteral("color: rgb(200, 0, 0);"));
  pressNote_->setWordWrap(true);
  outer->addWidget(pressNote_);

  refresh();
  timer_ = new QTimer(this);
  timer_->setInterval(kBenchViewRefreshMs);
  connect(timer_, &QTimer::timeout, this, &BenchView::refresh);
  timer_->start();
}

// Both ways a button can still be down on behalf of the view are covered: the mouse is holding it,
// or a short click is waiting for its release. A button pressed by the bench itself is left alone.
BenchView::~BenchView() {
  // A button still held by a click is let go: the bench outlives the view.
  for (const auto& r : rows_)
    if (r->releaseDue || r->mouseHeld) r->box->releaseButton();
}

void BenchView::buildRow(int index, SimBox& box) {
  auto row = std::make_unique<Row>();
  Row* r = row.get();
  r->index = index;
  r->box = &box;
  const SimDeviceSpec& spec = box.spec();
  r->description = new QLabel(QStringLiteral("%1  %2").arg(index).arg(QString::fromLatin1(spec.description)));
  r->location = new QLabel(Hex(spec.locationId, 8));
  r->plugged = new QCheckBox;
  r->plugged->setToolTip(QStringLiteral("Plug the box in or pull it out, at any moment"));
  r->chip = new QComboBox;
  for (SimChip c : kChipChoices) r->chip->addItem(SocketText(c));
  r->chip->setToolTip(QStringLiteral("The chip in the socket; it can be changed while the socket has no power"));
  r->power = new QLabel;
  r->loader = new QLabel;
  r->written = new QLabel;
  r->read = new QLabel;
  r->serial = new QLabel(QStringLiteral("-"));
  r->serial->setToolTip(QStringLiteral("The serial number in the chip's flash now"));
  r->serial->setObjectName(QStringLiteral("Box%1Serial").arg(index));
  // The description comes from the bench file, the serial number from the chip's flash:
  // every changing text of the row is shown as it is, never as markup.
  for (QLabel* l : {r->description, r->location, r->power, r->loader, r->written, r->read, r->serial})
    l->setTextFormat(Qt::PlainText);
  r->pass = new BenchLed(QColor(40, 210, 60));
  r->pass->setToolTip(QStringLiteral("Pass LED"));
  r->fail = new BenchLed(QColor(230, 40, 40));
  r->fail->setToolTip(QStringLiteral("Fail LED"));
  r->swap = new QToolButton;
  r->swap->setText(QStringLiteral("Swap"));
  r->swap->setToolTip(QStringLiteral("Take the chip out and put a blank one of the same kind in, as the simulated "
                                     "operator does; only while the socket has no power"));
  r->swap->setFocusPolicy(Qt::NoFocus);
  r->program = new QPushButton(QStringLiteral("PROGRAM"));
  r->program->setFocusPolicy(Qt::NoFocus);
  r->program->setAutoDefault(false);
  const QString name = QStringLiteral("Box%1").arg(index);
  r->plugged->setObjectName(name + QStringLiteral("Plugged"));
  r->chip->setObjectName(name + QStringLiteral("Socket"));
  r->swap->setObjectName(name + QStringLiteral("Swap"));
  r->program->setObjectName(name + QStringLiteral("Program"));

  // The user's own changes only (clicked, activated): the refresh sets the controls with
  // their signals blocked.
  connect(r->plugged, &QCheckBox::clicked, this, [this, r](bool on) {
    r->box->setPlugged(on);
    refresh();
  });
  connect(r->chip, &QComboBox::activated, this, [this, r](int choice) {
    if (choice >= 0 && choice < static_cast<int>(std::size(kChipChoices))) r->box->setChip(kChipChoices[choice]);
    refresh();  // a refused change shows the chip that stays
  });
  connect(r->swap, &QToolButton::clicked, this, [this, r] {
    r->box->swapChip();
    refresh();  // a refused swap (the socket powered meanwhile) changes nothing
  });
  connect(r->program, &QPushButton::pressed, this, [this, r] { programPressed(*r); });
  connect(r->program, &QPushButton::released, this, [this, r] { programReleased(*r); });
  rows_.push_back(std::move(row));
}

// The check is asked before the box's button goes down, so it judges the state the press meets.
// Its answer only sets the note; the box's button is pressed either way, as on a real box.
void BenchView::programPressed(Row& row) {
  // A press that starts nothing says why here, beside the button, not in the window's log.
  const QString why = pressCheck_ ? pressCheck_() : QString();
  pressNote_->setText(why.isEmpty() ? QString()
                                    : QStringLiteral("PROGRAM of box %1 starts nothing: %2.").arg(row.index).arg(why));
  pressNoteAt_ = GetTickCount32();
  // Cancels the pending release of an earlier click, which would otherwise cut this press short.
  // With a click at tick 1000 and a new press at 1100, no release comes at 1150; the hold time
  // counts again from 1100.
  row.releaseDue = false;
  row.mouseHeld = true;
  row.pressedAt = GetTickCount32();
  row.box->pressButton();
  refresh();
}

// A press held for 400 ms is let go at once. One held for 40 ms only sets releaseDue, and the
// box's button stays down until a refresh finds that 150 ms have passed since the press.
void BenchView::programReleased(Row& row) {
  // Ignores a release with no press before it that programPressed has recorded, so the box's
  // button is not let go twice.
  if (!row.mouseHeld) return;
  row.mouseHeld = false;
  const std::uint32_t held = TicksSince(row.pressedAt, GetTickCount32());
  if (held >= kProgramClickHoldMs) {
    row.box->releaseButton();
    refresh();
  } else {
    row.releaseDue = true;  // the refresh lets it go
  }
}

// Runs only from refresh(), so a short click lasts until the first refresh at or after 150 ms, not
// exactly 150 ms.
void BenchView::releaseDueButtons() {
  const std::uint32_t now = GetTickCount32();
  for (const auto& r : rows_) {
    if (!r->releaseDue) continue;
    if (TicksSince(r->pressedAt, now) < kProgramClickHoldMs) continue;
    r->releaseDue = false;
    r->box->releaseButton();
  }
}

void BenchView::refresh() {
  releaseDueButtons();
  if (!pressNote_->text().isEmpty() && TicksSince(pressNoteAt_, GetTickCount32()) >= kPressNoteMs)
    pressNote_->clear();
  // Read first (each box under its own lock, briefly), then show: no lock is held while
  // the controls change or paint.
  std::vector<SimBox::State> states;
  states.reserve(rows_.size());
  for (const auto& r : rows_) states.push_back(r->box->state());
  // The serial number field of every chip, as its flash holds it now.
  const std::optional<SerialField> field = serialField_ ? serialField_() : std::nullopt;
  std::vector<QString> serials;
  serials.reserve(rows_.size());
  for (const auto& r : rows_) {
    if (!field || !field->text) {
      serials.push_back(QStringLiteral("-"));
      continue;
    }
    QByteArray bytes(field->size, '\0');
    for (int b = 0; b < field->size; ++b)
      bytes[b] = static_cast<char>(r->box->flashByte(static_cast<std::uint32_t>(field->address + b)));
    const QString text = field->text(bytes);
    serials.push_back(text.isEmpty() ? QStringLiteral("blank") : text);
  }
  ++refreshes_;

  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Row& r = *rows_[i];
    const SimBox::State& s = states[i];
    {
      const QSignalBlocker block(r.plugged);
      r.plugged->setChecked(s.plugged);
    }
    {
      const QSignalBlocker block(r.chip);
      for (int c = 0; c < static_cast<int>(std::size(kChipChoices)); ++c)
        if (kChipChoices[c] == s.chip) r.chip->setCurrentIndex(c);
      r.chip->setEnabled(!s.powered);
    }
    r.swap->setEnabled(!s.powered && s.chip != SimChip::None);
    const auto setText = [](QLabel* label, const QString& text) {
      if (label->text() != text) label->setText(text);
    };
    setText(r.power, s.powered ? QStringLiteral("on") : QStringLiteral("off"));
    setText(r.loader, s.plugged ? LoaderText(s) : QStringLiteral("unplugged"));
    const int total = blockTotal_ ? blockTotal_() : 0;
    setText(r.written, BlocksText(s.blocksWritten, total));
    setText(r.read, BlocksText(s.blocksRead, total));
    setText(r.serial, serials[i]);
    r.pass->setLit(s.passLed);
    r.fail->setLit(s.failLed);
    // The button shows as held while the box's button is down: after a short click, or
    // pressed by the bench file.
    if (!r.mouseHeld && r.program->isDown() != s.buttonPressed) r.program->setDown(s.buttonPressed);
  }
}

// Tries the four places beside the window in order and takes the first that works at full size.
// Only when none does is the frame laid over mayCover and cut down. All rectangles are window
// frames in the same screen coordinates.
QRect PlaceBenchView(QSize wanted, const QRect& main, const QRect& mayCover, const QRect& screen) {
  // Moves a rectangle onto the screen without resizing it. QRect::right() is left + width - 1,
  // hence the + 1: on a screen from 0 to 1919, a view 600 wide may start at 1320 at most. The
  // inner max keeps the clamp's bounds in order for a view larger than the screen, which then sits
  // at the left or top edge.
  const auto onScreen = [&screen](QRect r) {
    r.moveLeft(std::clamp(r.left(), screen.left(), std::max(screen.left(), screen.right() + 1 - r.width())));
    r.moveTop(std::clamp(r.top(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - r.height())));
    return r;
  };
  // Beside the window, whole: right of it, else left, below or above.
  const QPoint beside[] = {
      {main.right() + 1 + kWindowGap, main.top()},
      {main.left() - kWindowGap - wanted.width(), main.top()},
      {main.left(), main.bottom() + 1 + kWindowGap},
      {main.left(), main.top() - kWindowGap - wanted.height()},
  };
  for (const QPoint& at : beside) {
    const QRect r = onScreen(QRect(at, wanted));
    // Both tests are needed, since onScreen may have pushed the view back over the window, and a
    // view too large for the screen still sticks out. With the window from 0 to 999 on a screen
    // 1920 wide, a view 600 wide fits at 1012, but one 1000 wide is pushed back to 920 and
    // rejected.
    if (!r.intersects(main) && screen.contains(r)) return r;
  }
  // Over the area it may cover, from its top, and no lower than its bottom while it
  // overlaps the window; as far right as the screen allows, so that as much of the view as
  // can lies beside the window and as little of the covered area as can is hidden.
  if (mayCover.isEmpty()) return onScreen(QRect(main.topRight() + QPoint(1 + kWindowGap, 0), wanted));
  // With mayCover from 20 to 980 and a screen ending at 1365, a view 700 wide starts at 666 and
  // leaves 20 to 665 visible. One 1400 wide would need to start at -34, so it starts at 20 and the
  // next lines cut its right edge to 1365.
  const int left = std::max(mayCover.left(), std::min(mayCover.right(), screen.right() + 1 - wanted.width()));
  QRect r(QPoint(left, mayCover.top()), wanted);
  r.setRight(std::min(r.right(), screen.right()));
  r.setBottom(std::min({r.bottom(), mayCover.bottom(), screen.bottom()}));
  return r;
}

StationPlace PlaceStation(const StationPlaceRequest& q) {
  const QRect& screen = q.screen;
  QRect main = q.main;
  if (!q.mainPlaceSaved)  // a first start: the window centred, as the window places itself
    main.moveTopLeft(screen.topLeft() + QPoint((screen.width() - main.width()) / 2, (screen.height() - main.height()) / 2));
  const auto apart = [&screen](const QRect& m, const QRect& v) {
    return screen.contains(m) && screen.contains(v) && !m.intersects(v);
  };
  const auto slideOnScreen = [&screen](QRect r) {
    r.moveLeft(std::clamp(r.left(), screen.left(), std::max(screen.left(), screen.right() + 1 - r.width())));
    r.moveTop(std::clamp(r.top(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - r.height())));
    return r;
  };
  enum Side { Right, Left, Below, Above };
  constexpr Side kSides[] = {Right, Left, Below, Above};
  // The view's size on a side: a scrolling view is made as high as the room there (the
  // screen's height beside the window, what is left above or below it), and wider by the
  // scroll bar, so that no column goes behind it.
  const auto sizeOn = [&](Side side, QSize wanted, bool scrolled, const QRect& m, bool windowMoves) -> std::optional<QSize> {
    if (!scrolled) return wanted;
    int room = screen.height();
    if (side == Below) room = windowMoves ? screen.height() - m.height() - kWindowGap : screen.bottom() - m.bottom() - kWindowGap;
    if (side == Above) room = windowMoves ? screen.height() - m.height() - kWindowGap : m.top() - screen.top() - kWindowGap;
    const int height = std::min(wanted.height(), room);
    if (height < std::min(wanted.height(), kMinScrolledHeight)) return std::nullopt;
    return QSize(wanted.width() + q.scrollBarWidth, height);
  };
  const auto viewAt = [](Side side, const QRect& m, QSize v) {
    switch (side) {
      case Right: return QRect(QPoint(m.right() + 1 + kWindowGap, m.top()), v);
      case Left: return QRect(QPoint(m.left() - kWindowGap - v.width(), m.top()), v);
      case Below: return QRect(QPoint(m.left(), m.bottom() + 1 + kWindowGap), v);
      case Above: break;
    }
    return QRect(QPoint(m.left(), m.top() - kWindowGap - v.height()), v);
  };
  const auto tryForm = [&](QSize wanted, bool compact, bool scrolled) -> std::optional<StationPlace> {
    // Beside the window where it is (a first start has no place of its own yet).
    for (const Side side : kSides) {
      if (!q.mainPlaceSaved) break;
      const std::optional<QSize> v = sizeOn(side, wanted, scrolled, main, false);
      if (!v) continue;
      const QRect r = slideOnScreen(viewAt(side, main, *v));
      if (apart(main, r)) return StationPlace{main.topLeft(), r, compact, false};
    }
    // The window moved, as little as it takes (a first start: the two centred together).
    std::optional<StationPlace> best;
    int bestMove = 0;
    for (const Side side : kSides) {
      const std::optional<QSize> v = sizeOn(side, wanted, scrolled, main, true);
      if (!v) continue;
      const bool across = side == Right || side == Left;
      const QSize pair = across ? QSize(main.width() + kWindowGap + v->width(), std::max(main.height(), v->height()))
                                : QSize(std::max(main.width(), v->width()), main.height() + kWindowGap + v->height());
      if (pair.width() > screen.width() || pair.height() > screen.height()) continue;
      QPoint pairAt = main.topLeft();
      if (side == Left) pairAt.rx() -= kWindowGap + v->width();
      if (side == Above) pairAt.ry() -= kWindowGap + v->height();
      if (q.mainPlaceSaved) {
        pairAt.setX(std::clamp(pairAt.x(), screen.left(), screen.right() + 1 - pair.width()));
        pairAt.setY(std::clamp(pairAt.y(), screen.top(), screen.bottom() + 1 - pair.height()));
      } else {
        pairAt = screen.topLeft() + QPoint((screen.width() - pair.width()) / 2, (screen.height() - pair.height()) / 2);
      }
      QRect m = main;
      m.moveTopLeft(pairAt + QPoint(side == Left ? v->width() + kWindowGap : 0, side == Above ? v->height() + kWindowGap : 0));
      const QRect r = viewAt(side, m, *v);
      if (!apart(m, r)) continue;
      // A first start takes the first side that fits: side by side before one above the other.
      const int moved = q.mainPlaceSaved ? (m.topLeft() - main.topLeft()).manhattanLength() : 0;
      if (!best || moved < bestMove) {
        best = StationPlace{m.topLeft(), r, compact, false};
        bestMove = moved;
      }
    }
    return best;
  };
  // Every column first, then the compact form; a view that shows every box before one that
  // scrolls.
  for (const bool scrolled : {false, true})
    for (const bool compact : {false, true})
      if (auto place = tryForm(compact ? q.compact : q.full, compact, scrolled)) return *place;
  // A screen too small for the two apart: the compact view over the message log only, with
  // the window at the screen's left edge so that as little of the log as can is covered, and
  // room for the scroll bar where the log is lower than the view.
  QRect left = main;
  left.moveLeft(screen.left());
  left.moveTop(std::clamp(left.top(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - left.height())));
  const QRect log = q.mayCover.translated(left.topLeft() - q.main.topLeft());
  QSize wanted = q.compact;
  if (wanted.height() > log.height()) wanted.rwidth() += q.scrollBarWidth;
  return StationPlace{left.topLeft(), PlaceBenchView(wanted, left, log, screen), true, true};
}

void BenchView::setCompact(bool compact) {
  compact_ = compact;
  for (QWidget* w : fullOnly_) w->setVisible(!compact);
  grid_->setHorizontalSpacing(compact ? 8 : 14);
  grid_->setColumnStretch(5, compact ? 0 : 1);  // the loader's column takes what is left over
  grid_->setColumnStretch(3, compact ? 1 : 0);  // else the socket's
  grid_->invalidate();
  content_->layout()->invalidate();
  layout()->invalidate();
}

namespace {
// What the frame of `window` adds to its inside (title bar, borders).
QMargins FrameDecoration(const QWidget& window) {
  const QRect frame = window.frameGeometry();
  const QRect inner = window.geometry();
  return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
          frame.bottom() - inner.bottom()};
}
}  // namespace

QSize BenchView::wantedFrame(const QWidget& mainWindow, bool compact) {
  const bool was = compact_;
  setCompact(compact);
  // Everything shown without scrolling.
  QSize inner = layout()->sizeHint();
  inner.setHeight(inner.height() - scroll_->sizeHint().height() + content_->sizeHint().height());
  inner.setWidth(std::max(inner.width(), content_->sizeHint().width() + layout()->contentsMargins().left() +
                                              layout()->contentsMargins().right()));
  setCompact(was);
  // The view's frame adds what the main window's does.
  return inner.grownBy(FrameDecoration(mainWindow));
}

QRect BenchView::placeBeside(const QWidget& mainWindow, const QRect& mayCover, const QRect& screen) {
  setCompact(false);
  const QMargins decoration = FrameDecoration(mainWindow);
  QRect frame = PlaceBenchView(wantedFrame(mainWindow, false), mainWindow.frameGeometry(), mayCover, screen);
  setMinimumSize(0, 0);
  resize(frame.size().shrunkBy(decoration));
  move(frame.topLeft());
  return frame;
}

StationPlace BenchView::placeStation(QWidget& mainWindow, bool mainPlaceSaved, const QRect& mayCover, const QRect& screen) {
  StationPlaceRequest q;
  q.main = mainWindow.frameGeometry();
  q.mainPlaceSaved = mainPlaceSaved;
  q.full = wantedFrame(mainWindow, false);
  q.compact = wantedFrame(mainWindow, true);
  q.scrollBarWidth = scroll_->verticalScrollBar()->sizeHint().width() + 2;
  q.mayCover = mayCover;
  q.screen = screen;
  const StationPlace place = PlaceStation(q);
  if (place.mainAt != q.main.topLeft()) mainWindow.move(place.mainAt);  // a window's position is its frame's
  setCompact(place.compact);
  setMinimumSize(0, 0);
  resize(place.view.size().shrunkBy(FrameDecoration(mainWindow)));
  move(place.view.topLeft());
  return place;
}

void BenchView::showBeside(const QWidget& mainWindow, const QRect& mayCover) {
  const QScreen* screen = mainWindow.screen();
  // Without a screen, a square of 65536 pixels from the window's corner stands in for it, which
  // leaves room to the right of the window.
  const QRect area = screen ? screen->availableGeometry() : QRect(mainWindow.frameGeometry().topLeft(), QSize(1 << 16, 1 << 16));
  placeBeside(mainWindow, mayCover, area);
  show();
}

QString BenchView::pressNote() const { return pressNote_->text(); }

QPushButton* BenchView::programButton(int index) const { return rows_.at(static_cast<std::size_t>(index))->program; }
QToolButton* BenchView::swapButton(int index) const { return rows_.at(static_cast<std::size_t>(index))->swap; }
QCheckBox* BenchView::plugBox(int index) const { return rows_.at(static_cast<std::size_t>(index))->plugged; }
QComboBox* BenchView::chipBox(int index) const { return rows_.at(static_cast<std::size_t>(index))->chip; }
const BenchLed* BenchView::passLed(int index) const { return rows_.at(static_cast<std::size_t>(index))->pass; }
const BenchLed* BenchView::failLed(int index) const { return rows_.at(static_cast<std::size_t>(index))->fail; }

// Reads the labels and not the boxes, so the texts are those of the last refresh.
QStringList BenchView::rowTexts(int index) const {
  const Row& r = *rows_.at(static_cast<std::size_t>(index));
  return {r.description->text(), r.location->text(), r.chip->currentText(), r.power->text(),
          r.loader->text(),      r.written->text(),  r.read->text()};
}

QString BenchView::serialText(int index) const { return rows_.at(static_cast<std::size_t>(index))->serial->text(); }

void BenchView::setSocketCountSource(std::function<QString(const QString&)> source) {
  socketCount_ = std::move(source);
  refreshSocketCounts();
}

void BenchView::refreshSocketCounts() {
  if (!socketCount_) return;
  for (const auto& r : rows_) {
    r->socket = socketCount_(QString::fromLatin1(r->box->spec().serialNumber));
    const QString tip = r->socket.isEmpty() ? QString() : QStringLiteral("Insertions of its socket: ") + r->socket;
    r->description->setToolTip(tip);
    r->chip->setToolTip(tip);
  }
}

QString BenchView::socketText(int index) const { return rows_.at(static_cast<std::size_t>(index))->socket; }

// Returns nullptr unless the bridge both reports itself as simulated and really is a SimBridge,
// since the view needs direct access to the boxes.
std::unique_ptr<BenchView> MakeBenchView(Bridge& bridge, const QString& benchFile) {
  if (!bridge.isSimulated()) return nullptr;
  auto* bench = dynamic_cast<SimBridge*>(&bridge);
  if (!bench) return nullptr;  // the bench built as a library: its boxes are out of reach
  return std::make_unique<BenchView>(*bench, benchFile);
}

void ShowSocketCounts(BenchView& view, const RecordsConfig& records, int lifeInsertions) {
  if (!records.enabled) return;
  const QString path = records.databasePath;
  view.setSocketCountSource([path, lifeInsertions](const QString& serialNumber) -> QString {
    if (serialNumber.isEmpty()) return {};
    if (!QFileInfo::exists(path)) return SocketCountText(0, lifeInsertions);  // no run recorded yet: none made here
    QString reason;
    const std::optional<qint64> n = ReadSocketInsertions(path, serialNumber, &reason);
    return n ? SocketCountText(*n, lifeInsertions) : QString();
  });
}

std::unique_ptr<BenchView> OpenBenchView(Bridge& bridge, const QString& benchFile, const AppSettings& settings,
                                         bool closedByOption, TMainForm& mainWindow) {
  if (closedByOption || !settings.BenchView) return nullptr;
  auto view = MakeBenchView(bridge, benchFile);
  if (!view) return view;
  view->setBlockTotalSource([&mainWindow] { return mainWindow.romImage().BlockCount; });
  view->setPressCheck([&mainWindow] { return mainWindow.programPressIgnoredReason(); });
  view->setSerialFieldSource([&mainWindow]() -> std::optional<BenchView::SerialField> {
    const std::optional<ProgrammingRun::SerialFieldView> v = mainWindow.run().serialFieldView();
    if (!v) return std::nullopt;
    return BenchView::SerialField{v->address, v->size, v->text};
  });
  ShowSocketCounts(*view, mainWindow.runOptions().records, mainWindow.runOptions().socketLife);
  BenchView* shown = view.get();
  QObject::connect(&mainWindow.run(), &ProgrammingRun::runFinished, shown, [shown] { shown->refreshSocketCounts(); });
  QObject::connect(&mainWindow.run(), &ProgrammingRun::boxRunFinished, shown, [shown] { shown->refreshSocketCounts(); });
  const QScreen* screen = mainWindow.screen() ? mainWindow.screen() : QGuiApplication::primaryScreen();
  if (screen) {
    view->placeStation(mainWindow, mainWindow.positionSaved(), mainWindow.benchViewMayCover(), screen->availableGeometry());
    view->show();
  } else {
    view->showBeside(mainWindow, mainWindow.benchViewMayCover());
  }
  return view;
}

}  // namespace kesto
