// The window on a station in operator mode (station/station_file.h): the title says so, the
// "Open File" dialog opens in the job folder and lists jobs only, a file that is not a job of
// that folder is refused, the controls a job fixes stay greyed, and START wants a job. In
// engineer mode nothing here changes the window.

#include "app/main_form.h"

#include "log/message_log.h"
#include "station/job_file.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>

namespace kesto {
namespace {

constexpr int kStationLabelHeight = 30;  // two lines, down to the first group box

}  // namespace

std::unique_ptr<QFileDialog> TMainForm::MakeJobFolderDialog(QWidget* parent, const StationFile& station) {
  auto dialog = std::make_unique<QFileDialog>(parent, QStringLiteral("Open job"));
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
  dialog->setOption(QFileDialog::DontUseNativeDialog);  // as MakeOpenDialog: patterns without regard to case
#endif
  dialog->setFilter(dialog->filter() & ~QDir::CaseSensitive);
  dialog->setNameFilters({QStringLiteral("Jobs (*.%1)").arg(QLatin1String(kJobFileExtension))});
  dialog->setDefaultSuffix(QLatin1String(kJobFileExtension));
  // The dialog can be taken elsewhere; what is chosen there is refused (operatorOpenRefusedLine).
  if (!station.jobFolder.isEmpty() && QDir(station.jobFolder).exists()) dialog->setDirectory(station.jobFolder);
  return dialog;
}

void TMainForm::showStationTitle() {
  QString title = titleBeforeStation_;
  // The job open, where the operator sees what runs.
  const QString job = job_ ? QStringLiteral("Job \"%1\" rev. %2").arg(job_->job.name, job_->job.revision)
                           : QStringLiteral("No job open");
  if (operatorMode()) title += QLatin1String(kOperatorTitlePart) + QStringLiteral(" - ") + job;
  setWindowTitle(title);
  if (!operatorMode()) return;
  // The title is not shown everywhere (a kiosk's window manager may draw none): the window
  // says it in the left panel too, where the web address is.
  if (!StationLabel) {
    StationLabel = new QLabel(Panel2);
    StationLabel->setObjectName(QStringLiteral("StationLabel"));
    StationLabel->setGeometry(LinkLabel1->x() - 16, LinkLabel1->y(), LinkLabel1->width() + 32, kStationLabelHeight);
    StationLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    StationLabel->setTextFormat(Qt::PlainText);  // a job's name as it is
    QFont f = font();
    f.setBold(true);
    StationLabel->setFont(f);
    QPalette pal = StationLabel->palette();
    pal.setColor(QPalette::WindowText, QColor(0, 0, 128));
    StationLabel->setPalette(pal);
    LinkLabel1->hide();
  }
  StationLabel->setText(QStringLiteral("Operator mode\n") +
                        StationLabel->fontMetrics().elidedText(job, Qt::ElideRight, StationLabel->width()));
  StationLabel->show();
}

void TMainForm::applyOperatorLocks() {
  if (!operatorMode()) return;
  // The job fixes the phases.
  for (QWidget* w : std::initializer_list<QWidget*>{CheckBox1, CheckBox2}) w->setEnabled(false);
}

QString TMainForm::operatorOpenRefusedLine(const QString& file) const {
  const QString refused = OperatorOpenRefusal(station_, file);
  return refused.isEmpty() ? QString() : QStringLiteral("ERROR! Operator mode: ") + refused;
}

bool TMainForm::refuseWithoutJob() {
  if (!operatorMode() || job_) return false;
  clearLog();
  core_.log->ShowLine(
      QStringLiteral("ERROR! Operator mode: no job is open - use 'Open File' to open a job of the job folder."),
      LineColour::Red);
  return true;
}

}  // namespace kesto
