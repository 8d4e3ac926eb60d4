#pragma once
// Runs as the station keeps them, and places to keep them: a temporary folder, and for the
// cases that need a file system of their own (full, read-only) a small tmpfs mounted there.

#include "records/record_fields.h"
#include "records/run_row.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "support/qt_print.h"

namespace kesto::test {

// A run of `boxes` boxes; box i fails with a verify mismatch when (failMask >> i) & 1.
inline RunRow SampleRun(int boxes = 2, unsigned failMask = 0, qint64 startedMs = 1765900000000) {
  RunRow r;
  r.runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  r.station = QStringLiteral("station-a");
  r.frontEnd = QStringLiteral("cli");
  r.startedMs = startedMs;
  r.endedMs = startedMs + 34000;
  r.imageFile = QStringLiteral("sample-snx2-full.rom");
  r.imageSize = 260224;
  r.imageSha256 = QString(64, QLatin1Char('a'));
  r.generation = QStringLiteral("SNX2");
  r.program = true;
  r.verify = true;
  r.latencyTimerMs = 4;
  r.programVersion = QStringLiteral(KESTO_VERSION_TEXT);
  r.libraryVersion = QStringLiteral("0x00030118");
  r.operatorName = QStringLiteral("ann");
  r.workOrder = QStringLiteral("WO-7");
  r.simulated = true;
  r.runEnd = QStringLiteral("results");
  for (int i = 0; i < boxes; ++i) {
    BoxRow b;
    b.slot = i;
    b.locationId = QStringLiteral("%1").arg(0x1011 + i, 8, 16, QLatin1Char('0')).toUpper();
    b.serialNumber = QStringLiteral("KB%1").arg(i);
    b.description = QStringLiteral("KESTO-1A");
    b.chip = QStringLiteral("SNX2");
    b.writeSeconds = 23.5;
    if ((failMask >> i) & 1U) {
      b.phasesDone = QStringList{QStringLiteral("program")};
      b.verdict = QStringLiteral("fail");
      b.errorCode = QStringLiteral("verify_mismatch");
      b.errorText = QStringLiteral("KESTO: %1 - ERROR! Verify failed at 0x00001234.").arg(i);
      b.errorFields = QJsonObject{{QStringLiteral("block"), 36}, {QStringLiteral("address"), 4660},
                                  {QStringLiteral("expected"), 255}, {QStringLiteral("actual"), 0}};
      b.leds = QStringLiteral("fail");
    } else {
      b.phasesDone = QStringList{QStringLiteral("program"), QStringLiteral("verify")};
      b.verdict = QStringLiteral("pass");
      b.verifySeconds = 10.25;
      b.leds = QStringLiteral("pass");
    }
    r.boxes.push_back(b);
  }
  return r;
}

inline bool SameRun(const RunRow& a, const RunRow& b) {
  if (a.toJson() != b.toJson()) {
    ADD_FAILURE() << "stored: " << QJsonDocument(a.toJson()).toJson().toStdString()
                  << "\nexpected: " << QJsonDocument(b.toJson()).toJson().toStdString();
    return false;
  }
  return true;
}

// A run in which every field of the description holds a value in some box (none is none, nor
// the default of its type), each a value its column takes on the line (the coded words).
inline RunRow FullRun() {
  RunRow r = SampleRun(2, 0b10U);
  r.frontEnd = QStringLiteral("window");
  r.latencyTimerMs = 16;
  r.runEnd = QStringLiteral("interrupted");
  r.mode = QStringLiteral("independent");
  r.jobName = QStringLiteral("fw-4.2 line 3");
  r.jobRevision = QStringLiteral("B");
  r.jobSha256 = QString(64, QLatin1Char('c'));
  r.osUser = QStringLiteral("op1");
  r.boxes[0].serial = QStringLiteral("SN-0001");
  r.boxes[0].serialFound = QString();  // read back blank: a value of its own
  r.boxes[1].verifySeconds = 12.25;
  r.boxes[1].serial = QStringLiteral("SN-0002");
  r.boxes[1].serialFound = QStringLiteral("SN-0002");
  return r;
}

// A run in which every field that may hold none does (a serial number field read back blank
// apart: that is the one way a text is kept empty).
inline RunRow NoneRun() {
  RunRow r;
  r.runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  r.station = QStringLiteral("station-a");
  r.frontEnd = QStringLiteral("cli");
  r.startedMs = 1765900000000;
  r.runEnd = QStringLiteral("no_box");
  BoxRow b;
  b.slot = 3;
  b.locationId = QStringLiteral("00001014");
  b.verdict = QStringLiteral("not_reopened");
  r.boxes.push_back(b);
  b.slot = 4;
  b.locationId = QStringLiteral("00001015");
  b.serialFound = QStringLiteral("");
  r.boxes.push_back(b);
  return r;
}

// Whether two values of a field are the same: none only with none (Qt takes a null text for
// an empty one).
inline bool SameValue(const QVariant& a, const QVariant& b) { return a.isNull() == b.isNull() && (a.isNull() || a == b); }

inline QString ValueWords(const QVariant& v) {
  if (v.isNull()) return QStringLiteral("none");
  if (v.metaType() == QMetaType::fromType<QJsonObject>())
    return QString::fromUtf8(QJsonDocument(v.toJsonObject()).toJson(QJsonDocument::Compact));
  if (v.metaType() == QMetaType::fromType<QStringList>()) return QLatin1Char('[') + v.toStringList().join(QLatin1Char(',')) + QLatin1Char(']');
  return QLatin1Char('\'') + v.toString() + QLatin1Char('\'');
}

// The fields of the description in which `got` is not `expected`, each with both values
// ("boxes[1].serial_found: none, not 'SN-0002'"); only those `compared` takes (all: null).
inline QStringList FieldsApart(const RunRow& got, const RunRow& expected,
                               const std::function<bool(const RecordField&)>& compared = {}) {
  QStringList out;
  const auto apart = [&](const RecordField& f, const QVariant& a, const QVariant& b, const QString& where) {
    if ((!compared || compared(f)) && !SameValue(a, b))
      out << where + QLatin1String(f.name) + QStringLiteral(": ") + ValueWords(a) + QStringLiteral(", not ") + ValueWords(b);
  };
  for (const RecordField& f : RunFields()) apart(f, FieldValue(f, got), FieldValue(f, expected), QString());
  if (got.boxes.size() != expected.boxes.size()) {
    out << QStringLiteral("boxes: %1, not %2").arg(got.boxes.size()).arg(expected.boxes.size());
    return out;
  }
  for (std::size_t i = 0; i < got.boxes.size(); ++i)
    for (const RecordField& f : BoxFields())
      apart(f, FieldValue(f, got.boxes[i]), FieldValue(f, expected.boxes[i]), QStringLiteral("boxes[%1].").arg(i));
  return out;
}

// A tmpfs of `kilobytes` mounted on a temporary folder for the life of the object (root
// only); mounted() says whether it could be had, why() why not.
class ScratchMount {
 public:
  explicit ScratchMount(int kilobytes) {
    if (!dir_.isValid()) return;
    QProcess p;
    p.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                       QStringLiteral("size=%1k").arg(kilobytes), QStringLiteral("tmpfs"), dir_.path()});
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
      why_ = QStringLiteral("a tmpfs cannot be mounted here (needs root): ") + QString::fromUtf8(p.readAllStandardError());
      return;
    }
    mounted_ = true;
  }
  ~ScratchMount() {
    if (!mounted_) return;
    QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), dir_.path()});
  }
  bool mounted() const { return mounted_; }
  const QString& why() const { return why_; }
  QString path(const QString& name) const { return QDir(dir_.path()).filePath(name); }
  // Remounts it read-only (true) or writable.
  bool setReadOnly(bool readOnly) {
    return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"),
                                                        readOnly ? QStringLiteral("remount,ro") : QStringLiteral("remount,rw"),
                                                        dir_.path()}) == 0;
  }

 private:
  QTemporaryDir dir_;
  bool mounted_ = false;
  QString why_;
};

}  // namespace kesto::test
