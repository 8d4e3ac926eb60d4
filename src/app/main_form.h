#pragma once
// The main window, MainForm of class TMainForm: the system's only window. It holds the
// controls, reads the settings file when it is created and writes it when it closes,
// shows the bridge library's version in its title, opens the hidden test mode, loads the
// remembered ROM image at its first activation and hands START and the button watch to the
// programming run. It is the run's WindowHost: the run, the link and the logs reach the
// controls only through that interface. Window thread only.

#include "base/app_settings.h"
#include "base/window_host.h"
#include "link/bridge.h"
#include "records/line_sender.h"
#include "records/recorder.h"
#include "records/run_record.h"
#include "run/programming_run.h"
#include "station/audit_trail.h"
#include "station/run_end_record.h"
#include "station/job_file.h"
#include "station/run_options.h"
#include "station/station_file.h"
#include "station/station_objects.h"

#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QCloseEvent;
class QFileDialog;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTimer;
class QToolButton;

namespace kesto {

class BoxRunRecords;
class Bridge;
class MessageLog;
class RecordsWindow;
struct RomImage;

// Texts of the window.
// The application's own title, for its error boxes. It is never set as the application's
// display name: the window system would add that to every window's title.
inline constexpr const char* kAppTitle = "KESTO-1 - Sarnex Flash Programmer";
inline constexpr const char* kWindowTitleBase = "KESTO-1 - Sarnex Flash Programmer v.";
inline constexpr const char* kLibraryTitlePart = " - ZBBRIX.dll v. ";
inline constexpr const char* kSimulatedTitlePart = " - SIMULATED BENCH";
// [Settings] IndependentBoxes=1: each box runs on its own.
inline constexpr const char* kIndependentTitlePart = " - Independent boxes";
// A station in operator mode (station/station_file.h): the title says so.
inline constexpr const char* kOperatorTitlePart = " - operator mode";

class TMainForm : public QWidget, public WindowHost {
  Q_OBJECT
  static constexpr int kBoxTileCount = kMaxProgrammers;

 public:
  struct Setup {
    QString settingsPath;            // the settings file, read at creation, written at close
    QString logFolder;               // the daily log folder ("<executable folder>/Log_Files")
    bool announceLogFolder = false;  // each run's screen starts with the day's file (MessageLog)
    std::unique_ptr<Bridge> bridge;  // the backend chosen at start; never null
    QStringList bridgeErrors;        // what was tried and why it failed, when nothing was bound
    QString benchFile;               // the simulated bench's description, for the notice
    StationFile station;             // the station file's answer; none: engineer mode
  };

  // Creates the window and runs FormCreate.
  explicit TMainForm(Setup setup, QWidget* parent = nullptr);
  ~TMainForm() override;

  // Event handlers.
  void FormShow();      // first showing
  void FormActivate();  // first activation: loads the remembered ROM image
  void TBExitClick();
  void Button1Click();  // "Reset"
  void RichEdit1KeyDown(quint16 key);  // Windows virtual-key code
  void TBFileOpenClick();
  void BitBtnStartClick();
  void CheckBox7Click();
  void TBRecordsClick();  // opens the records window

  // Who works at the station and on which work order, for this session: recorded with
  // every run, as kesto-cli's --operator and --work-order (empty: none).
  QString operatorName() const;
  QString workOrder() const;

  // Writes the settings file; false with the reason in *error.
  bool SaveSettings(QString* error = nullptr);
  void ShowYield();

  // The executable's version text for the title ("2.0" when the build carries none).
  static QString GetFileVersionText();
  // The Windows virtual-key code of a key press: letters give the upper-case letter's code
  // whatever Shift or Caps Lock; Shift, Ctrl, arrows, ... give their own codes; a key
  // without a code gives 0xFF, which no access code can contain.
  static quint16 VirtualKeyCode(int qtKey, Qt::KeyboardModifiers modifiers);
  // The "Open File" dialog, set up to start at `currentFile` (the last image), in its
  // folder; without one, or when its folder is gone, in the sample images (SampleRomFolder).
  static std::unique_ptr<QFileDialog> MakeOpenDialog(QWidget* parent, const QString& currentFile);
  // Operator mode's "Open File" dialog: in the station's job folder, listing job files only.
  static std::unique_ptr<QFileDialog> MakeJobFolderDialog(QWidget* parent, const StationFile& station);
  // The sample images: the installed tree's (share/kesto/roms), or roms/ of the source tree
  // a build folder lies in; empty when neither is there.
  static QString SampleRomFolder();

  // Replaceable dialogs (tests): the file choice of "Open File" (nullopt: cancelled) and
  // the error box shown when the settings file cannot be written.
  using FileChooser = std::function<std::optional<QString>(const QString& currentFile)>;
  using ErrorNotifier = std::function<void(const QString& text)>;
  void setFileChooser(FileChooser chooser) { fileChooser_ = std::move(chooser); }
  void setErrorNotifier(ErrorNotifier notifier) { errorNotifier_ = std::move(notifier); }

  // The close asked for from outside (SIGTERM, SIGHUP, Ctrl-C, the session's end): as the
  // window's own close, but nobody is there to press OK: a settings file that cannot be
  // written is said on standard error and in the daily log, never in a box that waits.
  void closeOnRequest();

  const QString& typedKeys() const { return typedKeys_; }
  bool testModeOpen() const { return testModeOpen_; }
  bool formActivated() const { return activated_; }
  RomImage& romImage() { return *core_.image; }
  MessageLog& messageLog() { return *core_.log; }
  ProgrammingRun& run() { return *core_.run; }
  Bridge& bridge() { return *core_.bridge; }
  const AppSettings& settings() const { return settings_; }
  // What the run is told, as read from the settings at creation (its records, socket life).
  const RunOptions& runOptions() const { return runOptions_; }
  const QString& settingsPath() const { return settingsPath_; }

  // The part of the window the bench view may cover when the screen has no room beside it
  // (the message log), on the screen.
  QRect benchViewMayCover() const;
  // Whether the settings file gave the window its position (else the first start centred it).
  bool positionSaved() const { return positionSaved_; }
  // The station file's answer: operator mode locks what a job fixes (main_form_station.cpp).
  const StationFile& station() const { return station_; }
  bool operatorMode() const { return station_.operatorMode(); }

  // Why a box's PROGRAM press would start nothing now; empty when it would start a run.
  QString programPressIgnoredReason() const;

  // Yield counters (held by the run).
  int passCount() const;
  int failCount() const;

  // WindowHost.
  void addLogLine(const QString& text, LineColour colour) override;
  void focusLog() override;
  int logLineCount() const override { return lineCount_; }
  QString logLineText(int index) const override;
  void removeLastLogLine() override;
  void setLastLogLineText(const QString& text) override;
  void clearLog() override;
  void repaintLog() override;
  void setStatusPanel(int panel, const QString& text) override;
  QString statusPanel(int panel) const override;
  void setGaugeRange(int minimum, int maximum) override;
  void setGaugePosition(int position) override;
  int gaugePosition() const override;
  void setGaugeVisible(bool visible) override;
  void repaintWindow() override;
  void disableControls() override;  // DisableControls
  void enableControls() override;   // EnableControls
  bool startEnabled() const override;
  bool programTicked() const override;
  bool verifyTicked() const override;
  bool readButtonsTicked() const override;
  QString romFileName() const override { return romFile_; }
  void setRomLabel(const QString& text) override;
  void showYield(int passCount, int failCount) override;
  // Whether the window is the active one (virtual: a test stands in for a window system
  // that never activates windows).
  bool isActiveWindow() const override { return QWidget::isActiveWindow(); }
  void processEvents(int maxWaitMs = 0) override;
  void runEvent(const RunEvent& event) override;

  // Where the runs are recorded (the station database).
  const StationRecorder& recorder() const { return *recorder_; }
  // What the status bar says of the runs waiting for the line database; empty when nothing.
  QString lineWaitingText() const;

  // The records window, once "Records" opened it (nullptr before).
  RecordsWindow* recordsWindow() const { return records_.get(); }
  // Where "Open report" of the records window writes its files (tests).
  void setReportFolder(const QString& folder) { reportFolder_ = folder; }

  // The job loaded by "Open File" (a .kjob file): its phases shown and greyed, its options given
  // to the run, its image required of every load (main_form_job.cpp). Nothing without a job,
  // or when the job opened last was refused.
  const std::optional<LoadedJob>& job() const { return job_; }

  // The colour a log line was added with (tests).
  LineColour logLineColour(int index) const { return lineColours_.at(static_cast<size_t>(index)); }

  // The boxes run on their own ([Settings] IndependentBoxes=1): a tile per box shows its
  // state; each box run is recorded as a run of its own.
  bool independentBoxes() const { return boxRecords_ != nullptr; }
  // What box `slot`'s tile says ("3: writing 42 %"), and whether it is shown as a box that
  // is there (absent boxes are greyed).
  QString boxTileText(int slot) const;
  bool boxTileEnabled(int slot) const;
  // The tile's text for a box's state.
  static QString BoxStateText(int slot, const ProgrammingRun::BoxState& state);

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;  // FormClose
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  void buildControls();
  void showBridgeVersion();
  void openTestMode();
  void queueFormActivate();
  std::optional<QString> chooseRomFile();
  void notifyError(const QString& text);

  // Jobs (main_form_job.cpp). openJob reads the job file `path` and puts its options in
  // place, false with its red line when it is refused; leaveJob gives the settings' options
  // back. The file opened last (a job's, not its image) is what the dialog starts at and the
  // settings file remembers.
  bool openJob(const QString& path);
  void leaveJob();
  void lockJobOptions();
  // The job's image loaded ("Open File"), checked against the job: a refusal is the job's too.
  bool loadJobImage();
  // The loader's lines that refused the job's image, as the audit trail's "job refused".
  void recordJobImageRefused();
  void recordJobAudit(const AuditEntry& entry);
  QString lastFileOpened() const { return jobFile_.isEmpty() ? romFile_ : jobFile_; }

  // The window's calls into the programming run (main_form_run.cpp).
  void setYield(int passCount, int failCount);
  void startButtonWatch();
  void stopRunForClose();

  // The station's records of the runs (main_form_records.cpp).
  void setUpRecords();
  void recordFinishedRun();
  void recordInterruptedRun();
  // The independent mode: its tiles and title, and the options greyed while any box runs.
  void setUpIndependentBoxes();
  void showBoxState(int slot);
  void showBoxRunsControls();
  // What the records of a run say of the station and the session.
  RecordLabels recordLabels() const;
  RunEndStores recordStores();
  // A row of the audit trail from the window; one that cannot be written is a red line.
  void auditChange(const AuditEntry& entry);
  // The image just loaded, when it is not the one the window last loaded at the station.
  void auditImageLoaded();
  // The audit rows of a run's end (the image it loaded, the serial-number settings it used).
  void auditRunEnd(const RunRecord& record, RunEnd end);
  void showLineStatus(const LineStatus& status);
  // Operator mode (main_form_station.cpp): the title's part, the controls a job fixes kept
  // greyed, and the refusals of files that are not jobs of the job folder and of START
  // without a job. Each does nothing in engineer mode.
  void showStationTitle();  // the title's part and StationLabel
  void applyOperatorLocks();
  // The red line for `file`, which operator mode may not open; empty when it may.
  QString operatorOpenRefusedLine(const QString& file) const;
  // START or the watch with no job in operator mode: the red line, and true (refused).
  bool refuseWithoutJob();

  QString settingsPath_;
  QString logFolder_;
  QStringList bridgeErrors_;
  QString benchFile_;
  AppSettings settings_;
  RunOptions runOptions_;  // as read from the settings at creation
  // Why the settings file is not taken (it is not a settings file): the defaults are used,
  // a red line says so, and the close leaves the file as it is. Nothing for a usable file.
  std::optional<QString> settingsProblem_;
  StationFile station_;
  QString titleBeforeStation_;  // the title as it is without the station's part
  // Operator mode: the last file remembered in the settings, not opened (it is not a job of
  // the job folder): the red line at activation; the settings keep their own File.
  QString rememberedRefusedLine_;

  StationObjects core_;  // the bridge, the image, the message log (on this window) and the run
  std::unique_ptr<StationRecorder> recorder_;
  RunRecord record_;
  std::unique_ptr<LineSenderThread> lineSender_;  // stopped before the records it reads go
  std::unique_ptr<BoxRunRecords> boxRecords_;     // the independent mode's box runs

  QString romFile_;  // file name of OpenDialog1
  QString jobFile_;  // the job file opened last, refused or not; empty: none
  std::optional<LoadedJob> job_;
  std::optional<RunOptions> jobOptions_;  // the run's options while a job is loaded (the settings' with the job's over them)
  struct Phases {
    bool program, verify;
  };
  std::optional<Phases> settingsPhases_;  // the option boxes as they were before a job took them
  QString typedKeys_;
  bool testModeOpen_ = false;
  bool positionSaved_ = false;
  bool shown_ = false;
  bool activated_ = false;
  bool activationQueued_ = false;
  bool activatedByFallback_ = false;  // FormActivate ran without any activation
  bool watchAtActivation_ = false;    // the start-up watch waits for the window's activation
  QTimer* activationFallback_ = nullptr;
  FileChooser fileChooser_;
  ErrorNotifier errorNotifier_;
  bool closingOnRequest_ = false;

  // Message log view bookkeeping: an empty view has no line (a document always has a block).
  int lineCount_ = 0;
  std::vector<LineColour> lineColours_;

  // Controls, named as the system names them.
  QFrame* ToolBar1 = nullptr;
  QToolButton* TBFileOpen = nullptr;
  QToolButton* TBExit = nullptr;
  QToolButton* TBTest = nullptr;
  QToolButton* TBRecords = nullptr;
  QLineEdit* OperatorEdit = nullptr;
  QLineEdit* WorkOrderEdit = nullptr;
  QFrame* Panel2 = nullptr;
  QLabel* Image1 = nullptr;
  QLabel* LinkLabel1 = nullptr;
  QLabel* StationLabel = nullptr;  // operator mode: in the web address's place, the mode and the job
  QGroupBox* GroupBox2 = nullptr;
  QCheckBox* CheckBox7 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QCheckBox* CheckBox1 = nullptr;
  QCheckBox* CheckBox2 = nullptr;
  QGroupBox* GroupBox3 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label6 = nullptr;
  QLabel* Label7 = nullptr;
  QPushButton* Button1 = nullptr;
  QCheckBox* CheckBox3 = nullptr;
  QCheckBox* CheckBox4 = nullptr;
  QCheckBox* CheckBox5 = nullptr;
  QTextEdit* RichEdit1 = nullptr;
  QFrame* Panel3 = nullptr;
  QLabel* Label1 = nullptr;
  QProgressBar* Gauge1 = nullptr;
  QPushButton* BitBtnStart = nullptr;
  QFrame* StatusBar1 = nullptr;
  QLabel* statusPanels_[4] = {};
  QLabel* LineWaiting = nullptr;  // the runs waiting for the line database, over panel 3's right end
  QFrame* BoxTiles = nullptr;     // the independent mode's box tiles, over the message log's top
  QLabel* boxTiles_[kBoxTileCount] = {};
  QString lineWaitingText_;       // its whole text, as the tool tip shows it
  QString reportFolder_;
  std::unique_ptr<RecordsWindow> records_;  // goes first: its reading ends before the rest
};

}  // namespace kesto
