#include "app/main_form.h"

#include "app/icons.h"
#include "app/records_window.h"
#include "base/event_wait.h"
#include "base/station_paths.h"
#include "base/text.h"
#include "link/bridge.h"
#include "link/library_bridge.h"
#include "log/message_log.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "station/box_run_records.h"
#include "station/run_options.h"
#include "station/station_notices.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cstdio>

#ifndef KESTO_VERSION_TEXT
#define KESTO_VERSION_TEXT ""
#endif

namespace kesto {

namespace {

// Client area and the fixed parts of the layout, in pixels.
constexpr int kClientWidth = 694;
constexpr int kClientHeight = 568;
constexpr int kToolBarHeight = 57;
constexpr int kStatusBarHeight = 19;
constexpr int kPanel3Height = 69;
constexpr int kPanel2Width = 177;
constexpr int kToolButtonWidth = 53;
constexpr int kToolButtonHeight = 52;
constexpr int kToolSeparator = 8;
constexpr int kToolIconSize = 32;
constexpr int kStatusPanelWidths[3] = {70, 140, 140};  // the fourth takes the rest
constexpr int kLineWaitingWidth = 330;  // right end of the fourth panel
// The operator's and the work order's fields, right of the tool buttons.
constexpr int kOperatorFieldX = 270;
constexpr int kOperatorLabelWidth = 80;
constexpr int kOperatorFieldHeight = 22;
constexpr int kOperatorFieldMaxLength = 100;
// The independent mode's box tiles: two rows of five over the top of the message log.
constexpr int kBoxTileColumns = 5;
constexpr int kBoxTileHeight = 20;
constexpr int kBoxTileGap = 2;
constexpr int kBoxTilesHeight = 2 * kBoxTileHeight + 3 * kBoxTileGap;
constexpr int kMessageLogWidth = 512;

// How long after its first showing the window waits for its activation before it loads
// the remembered image anyway (a window manager may keep a new window inactive).
constexpr int kActivationWaitMs = 500;

const QColor kGreen(0, 128, 0);
const QColor kRed(255, 0, 0);
const QColor kBlue(0, 0, 255);

QString Text(const char* s) { return QString::fromLatin1(s); }

void SetTextColour(QWidget* w, const QColor& colour) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, colour);
  pal.setColor(QPalette::Text, colour);
  pal.setColor(QPalette::ButtonText, colour);
  w->setPalette(pal);
}

// Where "MS Sans Serif" is missing, the nearest fonts of about its width stand in for it.
void SubstituteWindowsFonts() {
  static const bool done = [] {
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Tahoma"),
                                QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica")});
    return true;
  }();
  (void)done;
}

QFont SansSerif(int pointSize, bool bold = false) {
  QFont f(QStringLiteral("MS Sans Serif"), pointSize);
  f.setStyleHint(QFont::SansSerif);
  f.setBold(bold);
  return f;
}

// Group boxes drawn as the system's window draws them: the frame's top line runs through
// the middle of the caption, so that the rows the layout places from y = 16 lie inside the
// frame, whatever height the platform's style gives the caption.
constexpr const char* kGroupBoxStyle =
    "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 7px; }"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 6px;"
    " padding: 0px 2px; background-color: palette(button); }";
constexpr qreal kSmallestCaptionPoints = 6.0;

// A caption in the font the button can show in full at its fixed width: the window's font
// where it fits, else a little smaller (the substitute of "MS Sans Serif" is wider).
void FitCaption(QAbstractButton* button) {
  QFont f = button->font();
  while (button->sizeHint().width() > button->width() && f.pointSizeF() - 0.5 >= kSmallestCaptionPoints) {
    f.setPointSizeF(f.pointSizeF() - 0.5);
    button->setFont(f);
  }
}

// A text from outside (a file name, a box's or a library's text, a reason from the system)
// as one line of the log, the ROM line or the status bar: a control character or a line
// break in it is shown as "\xNN" ("\u2028"), never taken as the end of the line. The form
// feed stays as it is: the verify error's own text holds one ("Verify error!", a form feed,
// "Addr: ..."), and a form feed never ends a line of the log.
QString OneLine(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u == 0x0C)
      out += c;
    else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F))
      out += QStringLiteral("\\x") + QString::number(u, 16).toUpper().rightJustified(2, QLatin1Char('0'));
    else if (u == QChar::LineSeparator || u == QChar::ParagraphSeparator)
      out += QStringLiteral("\\u") + QString::number(u, 16).toUpper();
    else
      out += c;
  }
  return out;
}

QFrame* LoweredPanel(QWidget* parent, const char* name) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(QString::fromLatin1(name));
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Sunken);
  panel->setLineWidth(1);
  return panel;
}

}  // namespace

TMainForm::TMainForm(Setup setup, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      settingsPath_(std::move(setup.settingsPath)),
      logFolder_(std::move(setup.logFolder)),
      bridgeErrors_(std::move(setup.bridgeErrors)),
      benchFile_(std::move(setup.benchFile)),
      station_(std::move(setup.station)) {
  core_.bridge = std::move(setup.bridge);
  core_.image = std::make_unique<RomImage>();
  if (!core_.bridge) {
    bridgeErrors_ << QStringLiteral("ERROR! No bridge backend was given: no box can be reached.");
    core_.bridge = std::make_unique<UnavailableBridge>(bridgeErrors_);
  }
  setObjectName(QStringLiteral("MainForm"));
  buildControls();
  core_.log = std::make_unique<MessageLog>(*this, logFolder_);
  core_.log->setAnnounceLogFolder(setup.announceLogFolder);
  core_.log->setSimulatedBench(core_.bridge->isSimulated());
  FormCreate();
  setUpRecords();  // the run with them
}

// ---------------------------------------------------------------------------------------
// Controls

void TMainForm::buildControls() {
  setFixedSize(kClientWidth, kClientHeight);
  SubstituteWindowsFonts();
  setFont(SansSerif(8));
  setWindowIcon(WindowIcon());
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);  // the button-face colour

  // Tool bar: 53 x 52 buttons with a 32 x 32 icon above the caption.
  ToolBar1 = new QFrame(this);
  ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
  ToolBar1->setGeometry(0, 0, kClientWidth, kToolBarHeight);
  auto toolButton = [this](const char* name, const char* caption, const QIcon& icon, int x) {
    auto* b = new QToolButton(ToolBar1);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(Text(caption));
    b->setToolTip(Text(caption));
    b->setIcon(icon);
    b->setIconSize(QSize(kToolIconSize, kToolIconSize));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setAutoRaise(true);
    b->setGeometry(x, 2, kToolButtonWidth, kToolButtonHeight);
    return b;
  };
  TBFileOpen = toolButton("TBFileOpen", "Open File", OpenFileIcon(), 0);
  TBExit = toolButton("TBExit", "Exit", ExitIcon(), kToolButtonWidth + kToolSeparator);
  TBTest = toolButton("TBTest", "Start Test", TestIcon(), 2 * (kToolButtonWidth + kToolSeparator));
  // The station's records, after the place of "Start Test".
  TBRecords = toolButton("TBRecords", "Records", RecordsIcon(), 3 * (kToolButtonWidth + kToolSeparator));
  TBRecords->setToolTip(QStringLiteral("Yield, failure causes and the last runs of the station's records"));
  connect(TBRecords, &QToolButton::clicked, this, &TMainForm::TBRecordsClick);
  // Operator and work order, kept for the session and recorded with every run.
  auto sessionField = [this](const char* name, const char* caption, int y) {
    auto* label = new QLabel(Text(caption), ToolBar1);
    label->setGeometry(kOperatorFieldX, y, kOperatorLabelWidth, kOperatorFieldHeight);
    auto* edit = new QLineEdit(ToolBar1);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setGeometry(kOperatorFieldX + kOperatorLabelWidth, y, kClientWidth - 6 - kOperatorFieldX - kOperatorLabelWidth,
                      kOperatorFieldHeight);
    edit->setMaxLength(kOperatorFieldMaxLength);
    label->setBuddy(edit);
    return edit;
  };
  OperatorEdit = sessionField("OperatorEdit", "Operator:", 5);
  WorkOrderEdit = sessionField("WorkOrderEdit", "Work order:", 30);
  OperatorEdit->setToolTip(QStringLiteral("Who works at the station: recorded with every run of this session"));
  WorkOrderEdit->setToolTip(QStringLiteral("The work order the chips are programmed for: recorded with every run of this session"));
  connect(TBFileOpen, &QToolButton::clicked, this, &TMainForm::TBFileOpenClick);
  connect(TBExit, &QToolButton::clicked, this, &TMainForm::TBExitClick);
  // "Start Test" has no action.

  const int middleHeight = kClientHeight - kToolBarHeight - kPanel3Height - kStatusBarHeight;

  // Left panel: logo, web address, option groups, yield, test boxes.
  Panel2 = LoweredPanel(this, "Panel2");
  Panel2->setGeometry(0, kToolBarHeight, kPanel2Width, middleHeight);

  Image1 = new QLabel(Panel2);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(8, 8, 161, 105);
  Image1->setPixmap(LogoPixmap(161, 105));

  LinkLabel1 = new QLabel(Panel2);
  LinkLabel1->setObjectName(QStringLiteral("LinkLabel1"));
  LinkLabel1->setGeometry(24, 104, 126, 24);
  LinkLabel1->setText(QStringLiteral("kesto.example"));
  LinkLabel1->setCursor(Qt::PointingHandCursor);
  {
    QFont f = font();
    f.setPixelSize(16);
    f.setUnderline(true);
    LinkLabel1->setFont(f);
    SetTextColour(LinkLabel1, kBlue);
  }

  GroupBox2 = new QGroupBox(Text("KESTO-1 Control Options:"), Panel2);
  GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
  GroupBox2->setGeometry(8, 136, 161, 57);
  CheckBox7 = new QCheckBox(Text("Read 'PROGRAM' buttons"), GroupBox2);
  CheckBox7->setObjectName(QStringLiteral("CheckBox7"));
  CheckBox7->setGeometry(8, 24, 151, 17);
  // clicked (not toggled): restoring the box from the settings file starts nothing.
  connect(CheckBox7, &QCheckBox::clicked, this, &TMainForm::CheckBox7Click);

  GroupBox1 = new QGroupBox(Text("Programming Options:"), Panel2);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->setGeometry(8, 200, 161, 57);
  CheckBox1 = new QCheckBox(Text("Program"), GroupBox1);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  CheckBox1->setGeometry(8, 24, 84, 17);
  CheckBox2 = new QCheckBox(Text("Verify"), GroupBox1);
  CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
  CheckBox2->setGeometry(96, 24, 60, 17);
  // Each option the operator changes is a row of the audit trail (clicked: not the settings'
  // own restoring of the boxes).
  for (QCheckBox* option : {CheckBox7, CheckBox1, CheckBox2})
    connect(option, &QCheckBox::clicked, this, [this, option](bool ticked) {
      auditChange(OptionChange(option->text(), TickWord(!ticked), TickWord(ticked)));
    });

  GroupBox3 = new QGroupBox(Text("Yield: "), Panel2);
  GroupBox3->setObjectName(QStringLiteral("GroupBox3"));
  GroupBox3->setGeometry(8, 264, 161, 113);
  for (QGroupBox* g : {GroupBox1, GroupBox2, GroupBox3}) g->setStyleSheet(QLatin1String(kGroupBoxStyle));
  FitCaption(CheckBox7);
  auto yieldLabel = [this](const char* name, const QString& text, int x, int y, const QColor& colour) {
    auto* l = new QLabel(text, GroupBox3);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(x, y, x == 8 ? 46 : 97, 20);
    SetTextColour(l, colour);
    return l;
  };
  Label2 = yieldLabel("Label2", Text("Pass:"), 8, 16, kGreen);
  Label3 = yieldLabel("Label3", Text("Fail:"), 8, 40, kRed);
  Label4 = yieldLabel("Label4", Text("Total:"), 8, 64, kBlue);
  for (QLabel* l : {Label2, Label3, Label4}) {
    QFont f = font();
    f.setBold(true);
    l->setFont(f);
  }
  Label5 = yieldLabel("Label5", QStringLiteral("0"), 56, 16, kGreen);
  Label6 = yieldLabel("Label6", QStringLiteral("0"), 56, 40, kRed);
  Label7 = yieldLabel("Label7", QStringLiteral("0"), 56, 64, kBlue);
  Button1 = new QPushButton(Text("Reset"), GroupBox3);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(96, 88, 57, 17);
  // Inside a box with a style sheet a push button would take the platform's font for push
  // buttons instead of the window's: it is given the window's own.
  Button1->setFont(font());
  connect(Button1, &QPushButton::clicked, this, &TMainForm::Button1Click);

  auto testBox = [this](const char* name, const char* caption, int x, int y) {
    auto* c = new QCheckBox(Text(caption), Panel2);
    c->setObjectName(QString::fromLatin1(name));
    c->setGeometry(x, y, 80, 17);
    c->setEnabled(false);
    c->setVisible(false);
    return c;  // no action
  };
  CheckBox3 = testBox("CheckBox3", "Power ON", 8, 384);
  CheckBox4 = testBox("CheckBox4", "LED Pass", 96, 384);
  CheckBox5 = testBox("CheckBox5", "LED Fail", 96, 400);

  // Message log view.
  RichEdit1 = new QTextEdit(this);
  RichEdit1->setObjectName(QStringLiteral("RichEdit1"));
  RichEdit1->setGeometry(kPanel2Width, kToolBarHeight, kMessageLogWidth, middleHeight);

  // The independent mode's tiles, one per box (shown by setUpIndependentBoxes).
  BoxTiles = new QFrame(this);
  BoxTiles->setObjectName(QStringLiteral("BoxTiles"));
  BoxTiles->setGeometry(kPanel2Width, kToolBarHeight, kMessageLogWidth, kBoxTilesHeight);
  {
    const int tileWidth = (kMessageLogWidth - (kBoxTileColumns + 1) * kBoxTileGap) / kBoxTileColumns;
    for (int i = 0; i < kBoxTileCount; ++i) {
      auto* tile = new QLabel(BoxTiles);
      tile->setObjectName(QStringLiteral("BoxTile%1").arg(i));
      tile->setTextFormat(Qt::PlainText);
      tile->setFrameShape(QFrame::Panel);
      tile->setFrameShadow(QFrame::Sunken);
      tile->setIndent(2);
      tile->setFont(SansSerif(7));  // "9: verifying 100 %" fits a tile
      tile->setAutoFillBackground(true);
      tile->setBackgroundRole(QPalette::Window);  // its own colour, not the window's button face
      tile->setGeometry(kBoxTileGap + (i % kBoxTileColumns) * (tileWidth + kBoxTileGap),
                        kBoxTileGap + (i / kBoxTileColumns) * (kBoxTileHeight + kBoxTileGap), tileWidth, kBoxTileHeight);
      boxTiles_[i] = tile;
    }
  }
  BoxTiles->hide();
  RichEdit1->setUndoRedoEnabled(false);
  RichEdit1->setFocusPolicy(Qt::StrongFocus);
  RichEdit1->installEventFilter(this);

  // Bottom panel: ROM file label, gauge, START.
  Panel3 = LoweredPanel(this, "Panel3");
  Panel3->setGeometry(0, kClientHeight - kStatusBarHeight - kPanel3Height, kClientWidth, kPanel3Height);
  Label1 = new QLabel(Panel3);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(8, 8, 529, 18);
  Label1->setTextFormat(Qt::PlainText);  // the ROM file's name, as it is
  {
    QFont f = font();
    f.setPixelSize(13);
    Label1->setFont(f);
  }
  Gauge1 = new QProgressBar(Panel3);
  Gauge1->setObjectName(QStringLiteral("Gauge1"));
  Gauge1->setGeometry(8, 32, 529, 25);
  Gauge1->setTextVisible(false);
  Gauge1->setRange(0, 100);
  Gauge1->setValue(0);
  Gauge1->setStyleSheet(QStringLiteral(
      "QProgressBar { border: 1px solid gray; background: white; }"
      "QProgressBar::chunk { background: rgb(0, 0, 128); }"));
  Gauge1->setVisible(false);

  BitBtnStart = new QPushButton(Text("START"), Panel3);
  BitBtnStart->setObjectName(QStringLiteral("BitBtnStart"));
  BitBtnStart->setGeometry(544, 8, 145, 53);
  {
    QFont f = font();
    f.setBold(true);
    f.setPixelSize(19);
    BitBtnStart->setFont(f);
  }
  BitBtnStart->setIcon(StartIcon());
  BitBtnStart->setIconSize(QSize(kToolIconSize, kToolIconSize));
  BitBtnStart->setLayoutDirection(Qt::RightToLeft);  // picture right of the caption
  BitBtnStart->setDefault(true);
  connect(BitBtnStart, &QPushButton::clicked, this, &TMainForm::BitBtnStartClick);

  // Status bar: four panels, 70, 140, 140 and the rest.
  StatusBar1 = new QFrame(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setGeometry(0, kClientHeight - kStatusBarHeight, kClientWidth, kStatusBarHeight);
  int x = 0;
  for (int i = 0; i < 4; ++i) {
    const int w = i < 3 ? kStatusPanelWidths[i] : kClientWidth - x;
    auto* panel = new QLabel(StatusBar1);
    panel->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);
    panel->setIndent(2);
    panel->setTextFormat(Qt::PlainText);  // a status may name a file or carry a box's text
    panel->setGeometry(x, 1, w - 2, kStatusBarHeight - 1);
    statusPanels_[i] = panel;
    x += w;
  }
  LineWaiting = new QLabel(StatusBar1);
  LineWaiting->setObjectName(QStringLiteral("LineWaiting"));
  LineWaiting->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  LineWaiting->setTextFormat(Qt::PlainText);
  LineWaiting->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0);"));
  LineWaiting->setGeometry(x - kLineWaitingWidth, 2, kLineWaitingWidth - 6, kStatusBarHeight - 3);
  LineWaiting->hide();

  setTabOrder(CheckBox7, CheckBox1);
  setTabOrder(CheckBox1, CheckBox2);
  setTabOrder(CheckBox2, Button1);
  setTabOrder(Button1, RichEdit1);
  setTabOrder(RichEdit1, BitBtnStart);
}

// ---------------------------------------------------------------------------------------
// Creation, first showing, activation

QString TMainForm::GetFileVersionText() {
  const QString version = QStringLiteral(KESTO_VERSION_TEXT);
  return version.isEmpty() ? QStringLiteral("2.0") : version;
}

void TMainForm::FormCreate() {
  setWindowTitle(Text(kWindowTitleBase) + GetFileVersionText());

  // A file that is not a settings file (an image or a UTF-16 text named by mistake) is
  // neither read nor written: the window opens with the defaults and says so (FormShow).
  settingsProblem_ = SettingsFileProblem(settingsPath_);
  settings_ = settingsProblem_ ? AppSettings() : AppSettings::Load(settingsPath_);
  move(settings_.Left, settings_.Top);
  // What the runs are told: the settings (none of a file that is not a settings file); the
  // phases are the check boxes', which start as the settings say.
  runOptions_ = ReadRunOptions({settings_, settingsPath_, logFolder_, !settingsProblem_});
  CheckBox1->setChecked(runOptions_.program);
  CheckBox2->setChecked(runOptions_.verify);
  CheckBox7->setChecked(settings_.Auto);
  romFile_ = settings_.File;
  // Operator mode opens at start only a job of the job folder.
  if (!romFile_.isEmpty()) rememberedRefusedLine_ = operatorOpenRefusedLine(romFile_);
  if (!rememberedRefusedLine_.isEmpty()) romFile_.clear();

  positionSaved_ = settings_.Top != 0 || settings_.Left != 0;
  if (!positionSaved_) {
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (s) {
      const QRect area = s->availableGeometry();
      move(area.center().x() - width() / 2, area.center().y() - height() / 2);
    }
  }

  // No application display name is set: the window system would append it to every title
  // ("... — KESTO-1 - Sarnex Flash Programmer"), and the titles are given exactly.

  showYield(runOptions_.passCount, runOptions_.failCount);  // the run's counters, once it is made
  setStatusPanel(0, QStringLiteral("Devices: 0"));
  setStatusPanel(3, QStringLiteral("Status: OK!"));

  TBTest->setEnabled(false);
  TBTest->setVisible(false);
  BitBtnStart->setEnabled(false);
  titleBeforeStation_ = windowTitle();
  showStationTitle();
  applyOperatorLocks();
}

void TMainForm::FormShow() {
  // The maximize box is left out of the window's flags at creation.
  clearLog();
  QFont courier(QStringLiteral("Courier"), 12);
  courier.setStyleHint(QFont::TypeWriter);
  courier.setFixedPitch(true);
  RichEdit1->setFont(courier);
  RichEdit1->setLineWrapMode(QTextEdit::WidgetWidth);
  RichEdit1->setReadOnly(true);
  RichEdit1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  {
    QPalette pal = RichEdit1->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::ToolTipBase));
    RichEdit1->setPalette(pal);
  }

  for (QLabel* l : {Label5, Label6, Label7}) l->setFont(SansSerif(10, true));
  SetTextColour(Label5, kGreen);
  SetTextColour(Label6, kRed);
  SetTextColour(Label7, kBlue);

  Gauge1->setVisible(false);
  BitBtnStart->setEnabled(false);
  Label1->setText(QStringLiteral("ROM file NOT selected!"));

  core_.log->ResetBusyLine();

  if (core_.bridge->isSimulated()) ShowSimulatedBench(*core_.log, benchFile_);
  for (const QString& error : bridgeErrors_) core_.log->ShowLine(error, LineColour::Red);
  if (settingsProblem_) {
    QString line = *settingsProblem_;
    if (!line.isEmpty()) line[0] = line[0].toUpper();
    core_.log->ShowLine(QStringLiteral("ERROR! ") + line, LineColour::Red);
    core_.log->ShowLine(QStringLiteral("ERROR! The window uses the default settings; options, counters and the ROM file "
                                  "are not saved into it."),
                   LineColour::Red);
  }
  if (settings_.LatencyTimerRefused)
    core_.log->ShowLine(LatencyTimerRefusedText(*settings_.LatencyTimerRefused), LineColour::Red);
  if (settings_.SocketLifeRefused)
    core_.log->ShowLine(SocketLifeRefusedText(*settings_.SocketLifeRefused), LineColour::Red);
  for (const QString& counter : settings_.CountersRefused) core_.log->ShowLine(CounterRefusedText(counter), LineColour::Red);
  if (!station_.problem.isEmpty()) {
    QString line = station_.problem;
    line[0] = line[0].toUpper();
    core_.log->ShowLine(QStringLiteral("ERROR! ") + line, LineColour::Red);
  }

  showBridgeVersion();
}

void TMainForm::showBridgeVersion() {
  // A bound library that cannot tell its version: no version is made up.
  const LibraryVersion version = CheckLibraryVersion(*core_.bridge, *core_.log, bridgeErrors_.isEmpty());
  QString title = titleBeforeStation_;  // the station's part goes at the end
  if (version.word) title += Text(kLibraryTitlePart) + LibraryVersionText(*version.word);
  if (core_.bridge->isSimulated()) title += Text(kSimulatedTitlePart);
  if (boxRecords_) title += Text(kIndependentTitlePart);
  titleBeforeStation_ = title;
  setWindowTitle(title);
  showStationTitle();
  if (version.tooOld()) disableControls();
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  FormShow();
  // FormActivate follows the first activation; should the window manager keep the new
  // window inactive, it still runs, so that the controls never stay locked.
  activationFallback_ = new QTimer(this);
  activationFallback_->setSingleShot(true);
  connect(activationFallback_, &QTimer::timeout, this, [this] {
    activatedByFallback_ = true;
    queueFormActivate();
  });
  activationFallback_->start(kActivationWaitMs);
  if (isActiveWindow()) queueFormActivate();
}

void TMainForm::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::ActivationChange || !shown_ || !isActiveWindow()) return;
  queueFormActivate();
  if (watchAtActivation_) {
    // The watch of the start-up waited for this activation; it starts outside the event.
    watchAtActivation_ = false;
    QTimer::singleShot(0, this, [this] {
      if (CheckBox7->isChecked() && startEnabled()) startButtonWatch();
    });
  }
}

// FormActivate runs once: on the first activation after the first showing. Later
// activations (back from the file dialog, a message box or another program) load nothing.
void TMainForm::queueFormActivate() {
  if (activated_ || activationQueued_) return;
  activationQueued_ = true;
  if (activationFallback_) activationFallback_->stop();
  QTimer::singleShot(0, this, [this] {
    if (!activated_) FormActivate();
  });
}

void TMainForm::FormActivate() {
  activated_ = true;
  if (activationFallback_) activationFallback_->stop();

  if (!rememberedRefusedLine_.isEmpty()) core_.log->ShowLine(rememberedRefusedLine_, LineColour::Red);
  // The file remembered is a job: its image is loaded, checked against it.
  if (IsJobFileName(romFile_) && !openJob(romFile_)) {
    core_.log->ShowLine(QStringLiteral("Please use 'Open File' button to load new ROM File."), LineColour::Green);
    enableControls();
    return;
  }
  if (romFile_.isEmpty()) {
    core_.log->ShowLine(QStringLiteral("ROM File not loaded."), LineColour::Green);
    core_.log->ShowLine(QStringLiteral("Please use 'Open File' button to load the ROM File."), LineColour::Green);
    enableControls();
    return;
  }
  core_.log->ShowLine(QStringLiteral("Loading file \"%1\"...").arg(FileNameOnly(romFile_)), LineColour::Green);
  if (!ReloadFile(*core_.image, *core_.log, romFile_)) {
    recordJobImageRefused();
    core_.log->ShowLine(QStringLiteral("Please use 'Open File' button to load new ROM File."), LineColour::Green);
    enableControls();
    return;
  }
  core_.log->ShowLine(SizeText(core_.image->ImageSize) + QStringLiteral(" loaded."), LineColour::Green);
  auditImageLoaded();
  enableControls();
  if (!CheckBox7->isChecked()) return;
  // The watch needs the active window. Deactivated before this handler ran (another window
  // took the focus first), the window starts it at its next activation instead of never; a
  // window system that never activates windows (the fallback ran) gets it at once.
  if (isActiveWindow() || activatedByFallback_) {
    startButtonWatch();
  } else {
    watchAtActivation_ = true;
  }
}

// ---------------------------------------------------------------------------------------
// Buttons, keys, closing

void TMainForm::TBExitClick() { close(); }

void TMainForm::Button1Click() {
  const auto counters = [](int pass, int fail) { return QStringLiteral("Pass %1, Fail %2").arg(pass).arg(fail); };
  const QString before = counters(passCount(), failCount());
  core_.run->ResetYield();
  auditChange({QString::fromLatin1(kAuditCountersReset), before, counters(passCount(), failCount())});
  ShowYield();
  setStatusPanel(0, QStringLiteral("Devices: 0"));
  setStatusPanel(3, QStringLiteral("Status: OK!"));
}

void TMainForm::ShowYield() { showYield(passCount(), failCount()); }

quint16 TMainForm::VirtualKeyCode(int qtKey, Qt::KeyboardModifiers modifiers) {
  constexpr quint16 kNoCode = 0xFF;
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return static_cast<quint16>(qtKey);  // 'A'..'Z'
  if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
    return static_cast<quint16>(modifiers & Qt::KeypadModifier ? 0x60 + (qtKey - Qt::Key_0) : qtKey);
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) return static_cast<quint16>(0x70 + (qtKey - Qt::Key_F1));
  switch (qtKey) {
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return 0x09;
    case Qt::Key_Clear: return 0x0C;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Shift: return 0x10;
    case Qt::Key_Control: return 0x11;
    case Qt::Key_Alt:
    case Qt::Key_AltGr: return 0x12;
    case Qt::Key_Pause: return 0x13;
    case Qt::Key_CapsLock: return 0x14;
    case Qt::Key_Escape: return 0x1B;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_PageUp: return 0x21;
    case Qt::Key_PageDown: return 0x22;
    case Qt::Key_End: return 0x23;
    case Qt::Key_Home: return 0x24;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    case Qt::Key_Print: return 0x2C;
    case Qt::Key_Insert: return 0x2D;
    case Qt::Key_Delete: return 0x2E;
    case Qt::Key_Meta: return 0x5B;
    case Qt::Key_Menu: return 0x5D;
    case Qt::Key_NumLock: return 0x90;
    case Qt::Key_ScrollLock: return 0x91;
    // Digit keys with Shift (US layout) keep the digit key's code.
    case Qt::Key_ParenRight: return 0x30;
    case Qt::Key_Exclam: return 0x31;
    case Qt::Key_At: return 0x32;
    case Qt::Key_NumberSign: return 0x33;
    case Qt::Key_Dollar: return 0x34;
    case Qt::Key_Percent: return 0x35;
    case Qt::Key_AsciiCircum: return 0x36;
    case Qt::Key_Ampersand: return 0x37;
    case Qt::Key_Asterisk: return modifiers & Qt::KeypadModifier ? 0x6A : 0x38;
    case Qt::Key_ParenLeft: return 0x39;
    case Qt::Key_Plus: return modifiers & Qt::KeypadModifier ? 0x6B : 0xBB;
    case Qt::Key_Minus: return modifiers & Qt::KeypadModifier ? 0x6D : 0xBD;
    case Qt::Key_Slash: return modifiers & Qt::KeypadModifier ? 0x6F : 0xBF;
    case Qt::Key_Period: return modifiers & Qt::KeypadModifier ? 0x6E : 0xBE;
    case Qt::Key_Semicolon:
    case Qt::Key_Colon: return 0xBA;
    case Qt::Key_Equal: return 0xBB;
    case Qt::Key_Comma:
    case Qt::Key_Less: return 0xBC;
    case Qt::Key_Underscore: return 0xBD;
    case Qt::Key_Greater: return 0xBE;
    case Qt::Key_Question: return 0xBF;
    case Qt::Key_QuoteLeft:
    case Qt::Key_AsciiTilde: return 0xC0;
    case Qt::Key_BracketLeft:
    case Qt::Key_BraceLeft: return 0xDB;
    case Qt::Key_Backslash:
    case Qt::Key_Bar: return 0xDC;
    case Qt::Key_BracketRight:
    case Qt::Key_BraceRight: return 0xDD;
    case Qt::Key_Apostrophe:
    case Qt::Key_QuoteDbl: return 0xDE;
    default: return kNoCode;
  }
}

void TMainForm::RichEdit1KeyDown(quint16 key) {
  typedKeys_ += QChar(key);
  if (!testModeOpen_ && typedKeys_ == settings_.TestCode) openTestMode();
}

void TMainForm::openTestMode() {
  testModeOpen_ = true;
  TBTest->setEnabled(true);
  TBTest->setVisible(true);
  for (QCheckBox* c : {CheckBox3, CheckBox4, CheckBox5}) {
    c->setVisible(true);
    c->setEnabled(true);
    c->setChecked(false);
  }
  core_.log->ShowLine(QStringLiteral("*** TEST MODE ACTIVATED ***"), LineColour::Blue);
  core_.log->ShowLine(QStringLiteral("Please click \"Start Test\" button to begin the test."), LineColour::Blue);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == RichEdit1 && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    RichEdit1KeyDown(VirtualKeyCode(key->key(), key->modifiers()));
    // The log keeps Enter for itself, so a key typed into it never starts a run.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Enter outside the log presses the focused push button, else START: the default button.
void TMainForm::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    auto* focused = qobject_cast<QAbstractButton*>(focusWidget());
    if (focused && (qobject_cast<QPushButton*>(focused) || qobject_cast<QToolButton*>(focused))) {
      if (focused->isEnabled()) focused->click();
    } else if (BitBtnStart->isEnabled()) {
      BitBtnStart->click();
    }
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

std::unique_ptr<QFileDialog> TMainForm::MakeOpenDialog(QWidget* parent, const QString& currentFile) {
  auto dialog = std::make_unique<QFileDialog>(parent, QStringLiteral("Open ROM file"));
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::AnyFile);
  // The patterns match without regard to case in this dialog, so "*.rom" also lists the
  // upper-case names that older tools write. The dialogs of some Linux desktops match
  // patterns with case: there this dialog is used instead of theirs.
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
  dialog->setOption(QFileDialog::DontUseNativeDialog);
#endif
  dialog->setFilter(dialog->filter() & ~QDir::CaseSensitive);
  dialog->setNameFilters({QStringLiteral("ROM images and jobs (*.rom *.kjob)"), QStringLiteral("SNX ROM files (*.rom)"),
                          QStringLiteral("Job files (*.kjob)"), QStringLiteral("All files (*.*)")});
  dialog->setDefaultSuffix(QStringLiteral("rom"));
  const QFileInfo last(currentFile);
  if (!currentFile.isEmpty() && last.absoluteDir().exists()) {
    dialog->setDirectory(last.absolutePath());
    dialog->selectFile(last.fileName());
  } else if (const QString samples = SampleRomFolder(); !samples.isEmpty()) {
    dialog->setDirectory(samples);  // a first start: not the empty home folder
  }
  return dialog;
}

QString TMainForm::SampleRomFolder() {
  const QString data = SampleDataFolder(QCoreApplication::applicationDirPath());
  if (data.isEmpty()) return {};
  const QString roms = QDir(data).filePath(QStringLiteral("roms"));
  return QFileInfo(roms).isDir() ? QDir::cleanPath(roms) : QString();
}

std::optional<QString> TMainForm::chooseRomFile() {
  if (fileChooser_) return fileChooser_(lastFileOpened());
  auto dialog = operatorMode() ? MakeJobFolderDialog(this, station_) : MakeOpenDialog(this, lastFileOpened());
  if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return std::nullopt;
  return dialog->selectedFiles().constFirst();
}

void TMainForm::TBFileOpenClick() {
  // A load in progress (the one of the activation) finishes first.
  if (RomLoadInProgress()) return;
  clearLog();
  const std::optional<QString> chosen = chooseRomFile();
  // A box's PROGRAM button can start a run while the dialog is open. Its workers read the
  // image: loading another file under them would program and verify chips with a mix of
  // two images, so the choice is dropped and the run's log is left alone.
  if (!startEnabled() || (boxRecords_ && core_.run->anyBoxRunning())) {
    if (chosen && !chosen->isEmpty())
      core_.log->ShowLine(QStringLiteral("ERROR! A run started meanwhile - \"%1\" was not loaded.").arg(FileNameOnly(*chosen)),
                     LineColour::Red);
    return;
  }
  if (chosen && !chosen->isEmpty()) {
    if (const QString refused = operatorOpenRefusedLine(*chosen); !refused.isEmpty()) {
      core_.log->ShowLine(refused, LineColour::Red);  // the job open so far stays open
      recordJobAudit(JobRefusedAudit(refused));
      core_.log->ShowLine(Separator(), LineColour::Green);
      return;
    }
  }
  if (chosen && !chosen->isEmpty() && IsJobFileName(*chosen)) {
    // The job's image, checked against the job at once.
    if (openJob(*chosen) && loadJobImage()) auditImageLoaded();
  } else if (chosen && !chosen->isEmpty()) {
    leaveJob();
    romFile_ = *chosen;  // kept whether or not it loads: START and the settings file use it
    if (LoadChosenFile(*core_.image, *core_.log, romFile_)) auditImageLoaded();
  }
  core_.log->ShowLine(Separator(), LineColour::Green);
}

bool TMainForm::SaveSettings(QString* error) {
  settings_.Top = y();
  settings_.Left = x();
  settings_.PassCount = passCount();
  settings_.FailCount = failCount();
  // A job's phases are the job's: the settings keep their own.
  settings_.Prog = settingsPhases_ ? settingsPhases_->program : CheckBox1->isChecked();
  settings_.Veri = settingsPhases_ ? settingsPhases_->verify : CheckBox2->isChecked();
  settings_.Auto = CheckBox7->isChecked();
  // Operator mode leaves the settings' last file as it is until a job is opened.
  if (rememberedRefusedLine_.isEmpty() || !lastFileOpened().isEmpty()) settings_.File = lastFileOpened();
  // The counters are shared with other programs: the rest of the settings leave them as the
  // file holds them, and this program's change goes in on its own, added to them (a failure
  // of that is shown in red by the run).
  if (!settings_.Save(settingsPath_, error, AppSettings::Counters::Keep)) return false;
  core_.run->SaveYield();
  return true;
}

void TMainForm::notifyError(const QString& text) {
  if (errorNotifier_) {
    errorNotifier_(text);
    return;
  }
  // The text names a file and the system's reason: shown as it is, never as markup.
  QMessageBox box(QMessageBox::Warning, Text(kAppTitle), text, QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// FormClose. A run in progress (START disabled) is stopped first and the close requested
// again; the settings are then written. A settings file that cannot be written is reported
// and the program still ends. The button watch ends with the window too, and so does its
// setup when it is still waiting for the boxes: nothing keeps the program alive after it.
void TMainForm::closeEvent(QCloseEvent* event) {
  // Boxes that run on their own may run while START is enabled.
  if (!startEnabled() || (boxRecords_ && boxRecords_->anyInProgress())) {
    event->ignore();
    stopRunForClose();
    recordInterruptedRun();
    enableControls();
    QTimer::singleShot(0, this, &QWidget::close);
    return;
  }
  stopRunForClose();
  QString error;
  if (settingsProblem_) {
    // Said at the start: the file is not a settings file and is left as it is.
  } else if (!SaveSettings(&error)) {
    const QString line = QStringLiteral("ERROR! ") + error;
    core_.log->ShowLine(line, LineColour::Red);
    // The day's file keeps it too: a block of its own.
    core_.log->OpenDailyLog();
    core_.log->AppendLogText(line);
    core_.log->CloseDailyLog();
    if (closingOnRequest_) {
      std::fprintf(stderr, "kesto-prog: %s\n", line.toLocal8Bit().constData());
      std::fflush(stderr);
    } else {
      notifyError(error);
    }
  }
  if (records_) records_->close();
  event->accept();
}

void TMainForm::closeOnRequest() {
  closingOnRequest_ = true;
  close();
}

// ---------------------------------------------------------------------------------------
// WindowHost

void TMainForm::addLogLine(const QString& text, LineColour colour) {
  const Rgb rgb = ColourRgb(colour);
  QTextCharFormat format;
  format.setForeground(QColor(rgb.r, rgb.g, rgb.b));
  QTextCursor cursor(RichEdit1->document());
  cursor.movePosition(QTextCursor::End);
  if (lineCount_ > 0) {
    cursor.insertBlock(QTextBlockFormat(), format);
  } else {
    cursor.setBlockCharFormat(format);
  }
  cursor.insertText(OneLine(text), format);
  ++lineCount_;
  lineColours_.push_back(colour);
  RichEdit1->verticalScrollBar()->setValue(RichEdit1->verticalScrollBar()->maximum());
}

void TMainForm::focusLog() { RichEdit1->setFocus(Qt::OtherFocusReason); }

QString TMainForm::logLineText(int index) const {
  if (index < 0 || index >= lineCount_) return {};
  return RichEdit1->document()->findBlockByNumber(index).text();
}

void TMainForm::removeLastLogLine() {
  if (lineCount_ == 0) return;
  if (lineCount_ == 1) {
    clearLog();
    return;
  }
  const QTextBlock last = RichEdit1->document()->lastBlock();
  QTextCursor cursor(RichEdit1->document());
  cursor.setPosition(last.position() - 1);  // the end of the line before it
  cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  --lineCount_;
  lineColours_.pop_back();
}

void TMainForm::setLastLogLineText(const QString& text) {
  if (lineCount_ == 0) return;
  const Rgb rgb = ColourRgb(lineColours_.back());
  QTextCharFormat format;
  format.setForeground(QColor(rgb.r, rgb.g, rgb.b));
  const QTextBlock last = RichEdit1->document()->lastBlock();
  QTextCursor cursor(last);
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  cursor.insertText(OneLine(text), format);
}

void TMainForm::clearLog() {
  RichEdit1->clear();
  lineCount_ = 0;
  lineColours_.clear();
}

void TMainForm::repaintLog() { RichEdit1->viewport()->repaint(); }

void TMainForm::setStatusPanel(int panel, const QString& text) {
  if (panel >= 0 && panel < 4) statusPanels_[panel]->setText(OneLine(text));
}

QString TMainForm::statusPanel(int panel) const {
  return panel >= 0 && panel < 4 ? statusPanels_[panel]->text() : QString();
}

void TMainForm::setGaugeRange(int minimum, int maximum) {
  maximum = std::max(minimum, maximum);
  const int position = std::clamp(Gauge1->value(), minimum, maximum);
  Gauge1->setRange(minimum, maximum);
  Gauge1->setValue(position);
}

void TMainForm::setGaugePosition(int position) {
  Gauge1->setValue(std::clamp(position, Gauge1->minimum(), Gauge1->maximum()));
}

int TMainForm::gaugePosition() const { return Gauge1->value(); }

void TMainForm::setGaugeVisible(bool visible) { Gauge1->setVisible(visible); }

void TMainForm::repaintWindow() { repaint(); }

void TMainForm::disableControls() {
  BitBtnStart->setEnabled(false);
  for (QWidget* w : std::initializer_list<QWidget*>{TBFileOpen, TBExit, TBTest, CheckBox1, CheckBox2, CheckBox7, Button1})
    w->setEnabled(false);
  // A run is recorded with the operator and work order it started with.
  for (QWidget* w : std::initializer_list<QWidget*>{OperatorEdit, WorkOrderEdit}) w->setEnabled(false);
  // A ticked test box stays enabled.
  for (QCheckBox* c : {CheckBox3, CheckBox4, CheckBox5})
    if (!c->isChecked()) c->setEnabled(false);
}

void TMainForm::enableControls() {
  for (QWidget* w : std::initializer_list<QWidget*>{TBFileOpen, TBExit, TBTest, CheckBox1, CheckBox2, CheckBox3,
                                                    CheckBox4, CheckBox5, CheckBox7, Button1, OperatorEdit,
                                                    WorkOrderEdit})
    w->setEnabled(true);  // enabling a hidden control does not show it
  lockJobOptions();
  Gauge1->setVisible(false);
  BitBtnStart->setEnabled(true);
  BitBtnStart->setFocus(Qt::OtherFocusReason);
  applyOperatorLocks();
}

// ---------------------------------------------------------------------------------------
// The independent mode

QString TMainForm::BoxStateText(int slot, const ProgrammingRun::BoxState& state) {
  using Phase = ProgrammingRun::BoxPhase;
  const int percent = std::clamp(state.percent, 0, 100);
  QString text;
  switch (state.phase) {
    case Phase::Absent: text = QStringLiteral("absent"); break;
    case Phase::Idle: text = QStringLiteral("idle"); break;
    case Phase::Identifying: text = QStringLiteral("identifying"); break;
    case Phase::Writing: text = QStringLiteral("writing %1 %").arg(percent); break;
    case Phase::Verifying: text = QStringLiteral("verifying %1 %").arg(percent); break;
    case Phase::Passed: text = QStringLiteral("passed"); break;
    case Phase::Failed: text = QStringLiteral("failed"); break;
  }
  return QStringLiteral("%1: %2").arg(slot).arg(text);
}

// The tiles take the top of the message log's place; the title names the mode.
void TMainForm::setUpIndependentBoxes() {
  const QRect log = RichEdit1->geometry();
  RichEdit1->setGeometry(log.x(), log.y() + BoxTiles->height(), log.width(), log.height() - BoxTiles->height());
  BoxTiles->show();
  for (int slot = 0; slot < kBoxTileCount; ++slot) showBoxState(slot);
  connect(core_.run.get(), &ProgrammingRun::boxStateChanged, this, [this](int slot) {
    showBoxState(slot);
    showBoxRunsControls();
  });
}

void TMainForm::showBoxState(int slot) {
  if (slot < 0 || slot >= kBoxTileCount) return;
  using Phase = ProgrammingRun::BoxPhase;
  const ProgrammingRun::BoxState state = core_.run->boxState(slot);
  QLabel* tile = boxTiles_[slot];
  tile->setText(BoxStateText(slot, state));
  tile->setEnabled(state.phase != Phase::Absent);
  // At a glance: green a passed box, red a failed one, yellow one at work.
  QPalette pal = BoxTiles->palette();
  switch (state.phase) {
    case Phase::Passed:
      pal.setColor(QPalette::Window, QColor(200, 255, 200));
      pal.setColor(QPalette::WindowText, kGreen);
      break;
    case Phase::Failed:
      pal.setColor(QPalette::Window, QColor(255, 210, 210));
      pal.setColor(QPalette::WindowText, kRed);
      break;
    case Phase::Identifying:
    case Phase::Writing:
    case Phase::Verifying:
      pal.setColor(QPalette::Window, QColor(255, 255, 200));
      pal.setColor(QPalette::WindowText, QColor(0, 0, 128));
      break;
    case Phase::Absent:
    case Phase::Idle: pal.setColor(QPalette::Window, pal.color(QPalette::Button)); break;
  }
  tile->setPalette(pal);
}

// While any box runs, what the runs read (the phases, the image, the operator and work order
// they are recorded with) and the counters' reset are greyed; START (it starts the idle
// boxes), the watch's option and Exit stay usable.
void TMainForm::showBoxRunsControls() {
  if (!boxRecords_ || !core_.run || !startEnabled()) return;
  const bool running = core_.run->anyBoxRunning();
  for (QWidget* w : std::initializer_list<QWidget*>{TBFileOpen, CheckBox1, CheckBox2, Button1, OperatorEdit, WorkOrderEdit})
    w->setEnabled(!running);
  lockJobOptions();
  applyOperatorLocks();
}

QString TMainForm::boxTileText(int slot) const {
  return slot >= 0 && slot < kBoxTileCount && BoxTiles->isVisible() ? boxTiles_[slot]->text() : QString();
}

bool TMainForm::boxTileEnabled(int slot) const {
  return slot >= 0 && slot < kBoxTileCount && BoxTiles->isVisible() && boxTiles_[slot]->isEnabled();
}

bool TMainForm::startEnabled() const { return BitBtnStart->isEnabled(); }
QString TMainForm::operatorName() const { return OperatorEdit->text().trimmed(); }
QString TMainForm::workOrder() const { return WorkOrderEdit->text().trimmed(); }
bool TMainForm::programTicked() const { return CheckBox1->isChecked(); }
bool TMainForm::verifyTicked() const { return CheckBox2->isChecked(); }
bool TMainForm::readButtonsTicked() const { return CheckBox7->isChecked(); }

QRect TMainForm::benchViewMayCover() const { return QRect(RichEdit1->mapToGlobal(QPoint(0, 0)), RichEdit1->size()); }

QString TMainForm::programPressIgnoredReason() const {
  if (!readButtonsTicked()) return QStringLiteral("button watch off (\"Read 'PROGRAM' buttons\" is not ticked)");
  if (!startEnabled()) return QStringLiteral("a run is in progress");
  if (!core_.run->workersRunning()) return QStringLiteral("button watch not running (no box is watched)");
  return {};
}

void TMainForm::setRomLabel(const QString& text) {
  // The job stands before its image, where the operator sees what runs.
  if (job_)
    Label1->setText(OneLine(QStringLiteral("Job \"%1\" rev. %2 - %3").arg(job_->job.name, job_->job.revision, text)));
  else
    Label1->setText(OneLine(text));
}

void TMainForm::showYield(int passCount, int failCount) {
  Label5->setText(QString::number(passCount));
  Label6->setText(QString::number(failCount));
  Label7->setText(QString::number(static_cast<long long>(passCount) + failCount));
  setStatusPanel(1, QStringLiteral("Pass: ") + Label5->text());
  setStatusPanel(2, QStringLiteral("Fail: ") + Label6->text());
}

void TMainForm::processEvents(int maxWaitMs) { ProcessEventsUpTo(maxWaitMs); }

}  // namespace kesto
