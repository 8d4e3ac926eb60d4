#include "app/bench_view.h"

#include "app/main_form.h"
#include "base/app_settings.h"
#include "base/text.h"
#include "base/ticks.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "sim/sim_bridge.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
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

// Blocks done, and of how many when the image is known.
QString BlocksText(int done, int total) {
  return total > 0 ? QStringLiteral("%1/%2").arg(done).arg(total) : QString::number(done);
}

QString SocketText(SimChip chip) {
  switch (chip) {
    case SimChip::SNX1: return QStringLiteral("SNX1");
    case SimChip::SNX2: return QStringLiteral("SNX2");
    case SimChip::None: break;
  }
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

void BenchLed::setLit(bool lit) {
  if (lit_ == lit) return;
  lit_ = lit;
  update();
}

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
  BenchLed* pass = nullptr;
  BenchLed* fail = nullptr;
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
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(6);
  const QStringList headers = {QStringLiteral("Box"),    QStringLiteral("Location"), QStringLiteral("Plugged"),
                               QStringLiteral("Socket"), QStringLiteral("Power"),    QStringLiteral("Loader"),
                               QStringLiteral("Written"), QStringLiteral("Read"),    QStringLiteral("Serial"),
                               QStringLiteral("Pass"),   QStringLiteral("Fail"),   QString()};
  for (int c = 0; c < headers.size(); ++c) grid->addWidget(HeaderLabel(headers[c]), 0, c);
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
    grid->addWidget(r.program, at, 11);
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
  r->program = new QPushButton(QStringLiteral("PROGRAM"));
  r->program->setFocusPolicy(Qt::NoFocus);
  r->program->setAutoDefault(false);
  const QString name = QStringLiteral("Box%1").arg(index);
  r->plugged->setObjectName(name + QStringLiteral("Plugged"));
  r->chip->setObjectName(name + QStringLiteral("Socket"));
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
  connect(r->program, &QPushButton::pressed, this, [this, r] { programPressed(*r); });
  connect(r->program, &QPushButton::released, this, [this, r] { programReleased(*r); });
  rows_.push_back(std::move(row));
}

void BenchView::programPressed(Row& row) {
  // A press that starts nothing says why here, beside the button, not in the window's log.
  const QString why = pressCheck_ ? pressCheck_() : QString();
  pressNote_->setText(why.isEmpty() ? QString()
                                    : QStringLiteral("PROGRAM of box %1 starts nothing: %2.").arg(row.index).arg(why));
  pressNoteAt_ = GetTickCount32();
  row.releaseDue = false;
  row.mouseHeld = true;
  row.pressedAt = GetTickCount32();
  row.box->pressButton();
  refresh();
}

void BenchView::programReleased(Row& row) {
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

QRect PlaceBenchView(QSize wanted, const QRect& main, const QRect& mayCover, const QRect& screen) {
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
    if (!r.intersects(main) && screen.contains(r)) return r;
  }
  // Over the area it may cover, from its top, and no lower than its bottom while it
  // overlaps the window; as far right as the screen allows, so that as much of the view as
  // can lies beside the window and as little of the covered area as can is hidden.
  if (mayCover.isEmpty()) return onScreen(QRect(main.topRight() + QPoint(1 + kWindowGap, 0), wanted));
  const int left = std::max(mayCover.left(), std::min(mayCover.right(), screen.right() + 1 - wanted.width()));
  QRect r(QPoint(left, mayCover.top()), wanted);
  r.setRight(std::min(r.right(), screen.right()));
  r.setBottom(std::min({r.bottom(), mayCover.bottom(), screen.bottom()}));
  return r;
}

QRect BenchView::placeBeside(const QWidget& mainWindow, const QRect& mayCover, const QRect& screen) {
  // The view's frame adds what the main window's does (title bar, borders).
  const QRect mainFrame = mainWindow.frameGeometry();
  const QRect mainInner = mainWindow.geometry();
  const QMargins decoration(mainInner.left() - mainFrame.left(), mainInner.top() - mainFrame.top(),
                            mainFrame.right() - mainInner.right(), mainFrame.bottom() - mainInner.bottom());
  // The size the view wants: everything shown without scrolling.
  QSize inner = layout()->sizeHint();
  inner.setHeight(inner.height() - scroll_->sizeHint().height() + content_->sizeHint().height());
  inner.setWidth(std::max(inner.width(), content_->sizeHint().width() + layout()->contentsMargins().left() +
                                              layout()->contentsMargins().right()));
  const QSize wanted = inner.grownBy(decoration);
  QRect frame = PlaceBenchView(wanted, mainFrame, mayCover, screen);
  QSize size = frame.size().shrunkBy(decoration);
  setMinimumSize(0, 0);
  resize(size);
  move(frame.topLeft());
  return frame;
}

void BenchView::showBeside(const QWidget& mainWindow, const QRect& mayCover) {
  const QScreen* screen = mainWindow.screen();
  const QRect area = screen ? screen->availableGeometry() : QRect(mainWindow.frameGeometry().topLeft(), QSize(1 << 16, 1 << 16));
  placeBeside(mainWindow, mayCover, area);
  show();
}

QString BenchView::pressNote() const { return pressNote_->text(); }

QPushButton* BenchView::programButton(int index) const { return rows_.at(static_cast<std::size_t>(index))->program; }
QCheckBox* BenchView::plugBox(int index) const { return rows_.at(static_cast<std::size_t>(index))->plugged; }
QComboBox* BenchView::chipBox(int index) const { return rows_.at(static_cast<std::size_t>(index))->chip; }
const BenchLed* BenchView::passLed(int index) const { return rows_.at(static_cast<std::size_t>(index))->pass; }
const BenchLed* BenchView::failLed(int index) const { return rows_.at(static_cast<std::size_t>(index))->fail; }

QStringList BenchView::rowTexts(int index) const {
  const Row& r = *rows_.at(static_cast<std::size_t>(index));
  return {r.description->text(), r.location->text(), r.chip->currentText(), r.power->text(),
          r.loader->text(),      r.written->text(),  r.read->text()};
}

QString BenchView::serialText(int index) const { return rows_.at(static_cast<std::size_t>(index))->serial->text(); }

std::unique_ptr<BenchView> MakeBenchView(Bridge& bridge, const QString& benchFile) {
  if (!bridge.isSimulated()) return nullptr;
  auto* bench = dynamic_cast<SimBridge*>(&bridge);
  if (!bench) return nullptr;  // the bench built as a library: its boxes are out of reach
  return std::make_unique<BenchView>(*bench, benchFile);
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
  view->showBeside(mainWindow, mainWindow.benchViewMayCover());
  return view;
}

}  // namespace kesto
