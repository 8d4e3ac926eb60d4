// The description of a run's fields (records/record_fields.h) against what the station keeps:
// every member of RunRow and BoxRow is in it, the spool form and the station database hold
// every field of it under its name, of its kind, and give each back as it went in, in the
// same bytes as ever.

#include "records/record_fields.h"
#include "records/station_db.h"
#include "records_fixture.h"

#include <QJsonArray>
#include <QSqlQuery>

#include <utility>

namespace kesto::test {
namespace {

// The number of members of an aggregate: as many values as it can be made from.
struct AnyMember {
  template <class T>
  operator T() const;
};
template <class T, class... Taken>
constexpr std::size_t MemberCount() {
  if constexpr (requires { T{std::declval<Taken>()..., AnyMember{}}; })
    return MemberCount<T, Taken..., AnyMember>();
  else
    return sizeof...(Taken);
}

TEST(RecordFields, EveryMemberOfARunAndOfABoxIsDescribed) {
  EXPECT_EQ(MemberCount<RunRow>(), RunFields().size() + 1)  // its boxes besides
      << "a member of RunRow that records/record_fields.cpp does not describe";
  EXPECT_EQ(MemberCount<BoxRow>(), BoxFields().size())
      << "a member of BoxRow that records/record_fields.cpp does not describe";
}

// The fixtures the other tests go by: a run with every field set, one with every field none.
TEST(RecordFields, TheFullRunSetsEveryFieldAndTheNoneRunLeavesEveryOneThatMayBeNone) {
  const RunRow full = FullRun();
  const RunRow none = NoneRun();
  const RunRow unset;
  const BoxRow unsetBox;
  for (const RecordField& f : RunFields()) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(FieldValue(f, full).isNull());
    EXPECT_FALSE(SameValue(FieldValue(f, full), FieldValue(f, unset))) << ValueWords(FieldValue(f, full)).toStdString();
    EXPECT_EQ(FieldValue(f, none).isNull(), f.none != FieldNone::Never);
  }
  for (const RecordField& f : BoxFields()) {
    SCOPED_TRACE(f.name);
    bool set = false;
    for (const BoxRow& b : full.boxes) set = set || !SameValue(FieldValue(f, b), FieldValue(f, unsetBox));
    EXPECT_TRUE(set);
    EXPECT_EQ(FieldValue(f, none.boxes[0]).isNull(), f.none != FieldNone::Never);
  }
}

// A run with fixed values, so that its spool line can be compared byte for byte.
RunRow Fixed(RunRow r, const char* runId) {
  r.runId = QLatin1String(runId);
  r.programVersion = QStringLiteral("v-test");
  return r;
}

TEST(RecordFields, TheSpoolFormHoldsEveryFieldUnderItsKeyAndGivesEachBack) {
  for (const RunRow& run : {FullRun(), NoneRun()}) {
    const QJsonObject form = run.toJson();
    const std::optional<RunRow> back = RunRow::fromJson(form);
    ASSERT_TRUE(back);
    EXPECT_EQ(FieldsApart(*back, run), QStringList());
  }
  // Every key of the full run's form is a field's, and every field has its key.
  const QJsonObject form = FullRun().toJson();
  QStringList runKeys = form.keys();
  runKeys.removeOne(QStringLiteral("boxes"));
  QStringList boxKeys;
  for (const QJsonValue& b : form.value(QStringLiteral("boxes")).toArray())
    for (const QString& key : b.toObject().keys())
      if (!boxKeys.contains(key)) boxKeys << key;
  boxKeys.sort();
  const auto keysOf = [](std::span<const RecordField> fields) {
    QStringList keys;
    for (const RecordField& f : fields) keys << QLatin1String(f.spoolKey);
    keys.sort();
    return keys;
  };
  EXPECT_EQ(runKeys, keysOf(RunFields()));
  EXPECT_EQ(boxKeys, keysOf(BoxFields()));

  // The spool's lines as every version of the program wrote them (a spool a station left
  // waiting is read by the next): those of now, and those from before a run had its mode,
  // which are of the boxes together.
  const auto line = [](const RunRow& r) { return QJsonDocument(r.toJson()).toJson(QJsonDocument::Compact).toStdString(); };
  const QByteArray fullBoxes =
      R"({"boxes":[{"chip":"SNX2","description":"KESTO-1A","error_code":null,"error_fields":null,"error_text":null,)"
      R"("leds":"pass","location_id":"00001011","phases_done":["program","verify"],"serial":"SN-0001","serial_found":"",)"
      R"("serial_number":"KB0","slot":0,"verdict":"pass","verify_s":10.25,"write_s":23.5},{"chip":"SNX2",)"
      R"("description":"KESTO-1A","error_code":"verify_mismatch","error_fields":{"actual":0,"address":4660,"block":36,)"
      R"("expected":255},"error_text":"KESTO: 1 - ERROR! Verify failed at 0x00001234.","leds":"fail",)"
      R"("location_id":"00001012","phases_done":["program"],"serial":"SN-0002","serial_found":"SN-0002",)"
      R"("serial_number":"KB1","slot":1,"verdict":"fail","verify_s":12.25,"write_s":23.5}],"ended_ms":1765900034000,)"
      R"("front_end":"window","generation":"SNX2","image_file":"sample-snx2-full.rom","image_sha256":")" +
      QByteArray(64, 'a') + R"(","image_size":260224,)";
  const QByteArray fullJob = R"("job_name":"fw-4.2 line 3","job_revision":"B","job_sha256":")" + QByteArray(64, 'c') + R"(",)";
  const QByteArray fullLatency = R"("latency_timer_ms":16,"library_version":"0x00030118",)";
  const QByteArray fullOperator = R"("operator":"ann",)";
  const QByteArray fullUser = R"("os_user":"op1",)";
  const QByteArray fullRest =
      R"("program":true,"program_version":"v-test","run_end":"interrupted","run_id":"r-full",)"
      R"("simulated":true,"started_ms":1765900000000,"station":"station-a","verify":true,"work_order":"WO-7"})";
  const QByteArray noneBoxes =
      R"({"boxes":[{"chip":null,"description":null,"error_code":null,"error_fields":null,"error_text":null,)"
      R"("leds":null,"location_id":"00001014","phases_done":[],"serial_number":null,"slot":3,)"
      R"("verdict":"not_reopened","verify_s":null,"write_s":null},{"chip":null,"description":null,)"
      R"("error_code":null,"error_fields":null,"error_text":null,"leds":null,"location_id":"00001015",)"
      R"("phases_done":[],"serial_found":"","serial_number":null,"slot":4,"verdict":"not_reopened",)"
      R"("verify_s":null,"write_s":null}],"ended_ms":null,"front_end":"cli","generation":null,"image_file":null,)"
      R"("image_sha256":null,"image_size":null,"latency_timer_ms":null,"library_version":null,)";
  const QByteArray noneRest =
      R"("operator":null,"program":false,"program_version":"v-test","run_end":"no_box","run_id":"r-none",)"
      R"("simulated":false,"started_ms":1765900000000,"station":"station-a","verify":false,"work_order":null})";
  EXPECT_EQ(line(Fixed(FullRun(), "r-full")),
            (fullBoxes + fullJob + fullLatency + R"("mode":"independent",)" + fullOperator + fullUser + fullRest).toStdString());
  EXPECT_EQ(line(Fixed(NoneRun(), "r-none")), (noneBoxes + R"("mode":"gang",)" + noneRest).toStdString());
  struct Earlier {
    QByteArray line;
    RunRow run;
  };
  // Those from before the job and the account were recorded have neither; those from before
  // the mode, neither of these nor the mode.
  RunRow fullOfNoJob = Fixed(FullRun(), "r-full");
  fullOfNoJob.jobName = fullOfNoJob.jobRevision = fullOfNoJob.jobSha256 = fullOfNoJob.osUser = QString();
  RunRow fullOfGang = fullOfNoJob;
  fullOfGang.mode = QStringLiteral("gang");
  const QByteArray fullBefore = fullBoxes + fullLatency;
  for (const Earlier& e : {Earlier{fullBefore + R"("mode":"independent",)" + fullOperator + fullRest, fullOfNoJob},
                           Earlier{fullBefore + fullOperator + fullRest, fullOfGang},
                           Earlier{noneBoxes + noneRest, Fixed(NoneRun(), "r-none")},
                           Earlier{fullBefore + R"("mode":null,)" + fullOperator + fullRest, fullOfGang}}) {
    SCOPED_TRACE(e.line.toStdString());
    const std::optional<RunRow> back = RunRow::fromJson(QJsonDocument::fromJson(e.line).object());
    ASSERT_TRUE(back);
    EXPECT_EQ(FieldsApart(*back, e.run), QStringList());
  }
}

// The columns a field's kind and "none" make on SQLite.
QString StationColumnType(const RecordField& f) {
  switch (f.kind) {
    case FieldKind::Integer:
    case FieldKind::Time:
    case FieldKind::Bool: return QStringLiteral("INTEGER");
    case FieldKind::Real: return QStringLiteral("REAL");
    case FieldKind::Text:
    case FieldKind::Words:
    case FieldKind::Object: break;
  }
  return QStringLiteral("TEXT");
}

class StationFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  }
  QTemporaryDir dir;
  StationDb db{dir.filePath(QStringLiteral("records.sqlite"))};
};

// After every step of the schema: a column for each field of its kind, NOT NULL where the
// field is never none, and no column that no field is (the station's bookkeeping apart).
TEST_F(StationFieldsTest, TheTablesHaveAColumnOfItsKindForEveryFieldAndNoOther) {
  const auto columns = [&](const QString& table, const QStringList& own) {
    QSqlQuery q(db.database());
    EXPECT_TRUE(q.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table)));
    QStringList out;
    while (q.next())
      if (!own.contains(q.value(1).toString()))
        out << q.value(1).toString() + QLatin1Char(' ') + q.value(2).toString() +
                   (q.value(3).toInt() ? QStringLiteral(" NOT NULL") : QString());
    out.sort();
    return out;
  };
  const auto described = [](std::span<const RecordField> fields, const QStringList& more) {
    QStringList out = more;
    for (const RecordField& f : fields)
      out << QLatin1String(f.stationColumn) + QLatin1Char(' ') + StationColumnType(f) +
                 (f.none == FieldNone::Never ? QStringLiteral(" NOT NULL") : QString());
    out.sort();
    return out;
  };
  EXPECT_EQ(columns(QStringLiteral("runs"), {QStringLiteral("line_sent_ms"), QStringLiteral("line_refused")}),
            described(RunFields(), {}));
  EXPECT_EQ(columns(QStringLiteral("boxes"), {}), described(BoxFields(), {QStringLiteral("run_id TEXT NOT NULL")}));
}

// Each field comes back from the database as it went in, and is stored as it always was:
// booleans as 0 and 1, the phases as words, the error's facts as compact JSON, none as NULL
// and a blank serial number field as an empty text.
TEST_F(StationFieldsTest, EveryFieldComesBackAsItWentInAndIsStoredAsEver) {
  const RunRow full = Fixed(FullRun(), "r-full");
  const RunRow none = Fixed(NoneRun(), "r-none");
  QString reason;
  ASSERT_TRUE(db.insertRuns({full, none}, &reason)) << reason.toStdString();
  for (const RunRow& run : {full, none}) {
    SCOPED_TRACE(run.runId.toStdString());
    const std::optional<RunRow> back = db.loadRun(run.runId);
    ASSERT_TRUE(back);
    EXPECT_EQ(FieldsApart(*back, run), QStringList());
  }
  const auto quoted = [&](const QString& table, const QString& where) {
    QSqlQuery q(db.database());
    QStringList columns;
    QSqlQuery info(db.database());
    EXPECT_TRUE(info.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table)));
    while (info.next())
      if (!info.value(1).toString().startsWith(QLatin1String("line_"))) columns << QStringLiteral("quote(%1)").arg(info.value(1).toString());
    EXPECT_TRUE(q.exec(QStringLiteral("SELECT %1 FROM %2 WHERE %3").arg(columns.join(QLatin1Char(',')), table, where)));
    QStringList rows;
    while (q.next()) {
      QStringList values;
      for (int i = 0; i < columns.size(); ++i) values << q.value(i).toString();
      rows << values.join(QLatin1Char(' '));
    }
    return rows;
  };
  const QString sha = QStringLiteral("'") + QString(64, QLatin1Char('a')) + QStringLiteral("'");
  EXPECT_EQ(quoted(QStringLiteral("runs"), QStringLiteral("run_id = 'r-full'")),
            QStringList{QStringLiteral("'r-full' 'station-a' 'window' 1765900000000 1765900034000 'sample-snx2-full.rom' "
                                       "260224 %1 'SNX2' 1 1 16 'v-test' '0x00030118' 'ann' 'WO-7' 1 'interrupted' 'independent' "
                                       "'fw-4.2 line 3' 'B' '%2' 'op1'")
                            .arg(sha, QString(64, QLatin1Char('c')))});
  EXPECT_EQ(quoted(QStringLiteral("runs"), QStringLiteral("run_id = 'r-none'")),
            QStringList{QStringLiteral("'r-none' 'station-a' 'cli' 1765900000000 NULL NULL NULL NULL NULL 0 0 NULL "
                                       "'v-test' NULL NULL NULL 0 'no_box' 'gang' NULL NULL NULL NULL")});
  EXPECT_EQ(quoted(QStringLiteral("boxes"), QStringLiteral("run_id = 'r-full' ORDER BY slot")),
            (QStringList{QStringLiteral("'r-full' 0 '00001011' 'KB0' 'KESTO-1A' 'SNX2' 'program verify' 'pass' NULL NULL NULL "
                                        "23.5 10.25 'pass' 'SN-0001' ''"),
                         QStringLiteral("'r-full' 1 '00001012' 'KB1' 'KESTO-1A' 'SNX2' 'program' 'fail' 'verify_mismatch' "
                                        "'KESTO: 1 - ERROR! Verify failed at 0x00001234.' "
                                        "'{\"actual\":0,\"address\":4660,\"block\":36,\"expected\":255}' 23.5 12.25 'fail' "
                                        "'SN-0002' 'SN-0002'")}));
  EXPECT_EQ(quoted(QStringLiteral("boxes"), QStringLiteral("run_id = 'r-none' ORDER BY slot")),
            (QStringList{QStringLiteral("'r-none' 3 '00001014' NULL NULL NULL '' 'not_reopened' NULL NULL NULL NULL NULL "
                                        "NULL NULL NULL"),
                         QStringLiteral("'r-none' 4 '00001015' NULL NULL NULL '' 'not_reopened' NULL NULL NULL NULL NULL "
                                        "NULL NULL ''")}));
}

}  // namespace
}  // namespace kesto::test
