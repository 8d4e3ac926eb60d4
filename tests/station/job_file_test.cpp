// The job file: what it holds read back as written, every way a file is refused, and the job's
// values put over the settings' in the run options.

#include "station/job_file.h"

#include "log/message_log.h"
#include "rom/rom_image.h"
#include "station/silent_host.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kesto {
namespace {

// Checks job files from three sides: a job written and read back, files refused with an exact
// error line, and a job put to use on run options and on an image loader. Files go beneath one
// temporary folder, where path turns a relative name into a full one and write puts bytes there.
// FullJob supplies the starting job for several tests, which then change only the fields that
// matter to them. ReadJobFile answers with a loaded job or an error line, so loaded is looked at
// before the job is used.
class JobFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    // write makes no folders, so they have to exist first; jobs also serves later as the folder
    // that is no job file.
    ASSERT_TRUE(QDir(root_.path()).mkpath(QStringLiteral("jobs/lists")));
  }
  QString path(const QString& relative) const { return QDir(root_.path()).filePath(relative); }
  QString write(const QString& relative, const QByteArray& bytes) {
    // Truncating lets a test write the same name twice with nothing left of the first. The file
    // closes when f goes out of scope, before the caller can read it.
    QFile f(path(relative));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    return path(relative);
  }

  // A job with every key given, none at its default.
  static JobFile FullJob() {
    JobFile job;
    job.name = QStringLiteral("Boot loader A7");
    job.revision = QStringLiteral("rev C");
    job.quantity = 500;
    job.image = QStringLiteral("images/boot a7.rom");
    // The raw 32 bytes of a digest, here of a word and not of a file; the image test puts a real
    // file's digest in its place.
    job.imageSha256 = QCryptographicHash::hash("image", QCryptographicHash::Sha256);
    job.generation = ChipGeneration::SNX1;
    job.program = true;
    job.verify = false;
    job.fastVerify = true;
    job.independentBoxes = true;
    job.latencyTimerMs = 7;
    job.expectedBoxes = 4;
    // Address and Size pass through as they are, while List is relative to the job's folder and
    // ApplyJob has to make it a full path.
    job.serial = {{QStringLiteral("Address"), QStringLiteral("0x7F00")},
                  {QStringLiteral("Size"), QStringLiteral("4")},
                  {QStringLiteral("List"), QStringLiteral("lists/serials.txt")}};
    return job;
  }

  QTemporaryDir root_;
};

TEST_F(JobFileTest, WhatIsWrittenReadsBackEqual) {
  JobFile plain = FullJob();
  plain.quantity.reset();
  plain.serial.clear();
  plain.generation = ChipGeneration::SNX2;
  plain.image = path(QStringLiteral("elsewhere/x.rom"));  // absolute stays absolute
  for (const JobFile& job : {FullJob(), plain}) {
    SCOPED_TRACE(job.image.toStdString());
    // Both passes use this name, so the second job is written over the first. Were the first job's
    // quantity or serial keys to stay in the file, the second comparison would fail.
    const QString file = path(QStringLiteral("jobs/a.kjob"));
    QString error;
    ASSERT_TRUE(WriteJobFile(job, file, &error)) << error.toStdString();
    const JobFileRead read = ReadJobFile(file);
    ASSERT_TRUE(read.loaded) << read.error.toStdString();
    EXPECT_EQ(read.loaded->job, job);
    EXPECT_EQ(read.loaded->file, file);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.loaded->fileSha256, QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex()));
    // A relative image is the job folder's.
    EXPECT_EQ(read.loaded->imagePath(),
              job.image.startsWith(QLatin1Char('/')) ? job.image : path(QStringLiteral("jobs/images/boot a7.rom")));
  }
}

// Each refusal names the file, and the key and value it could not use.
TEST_F(JobFileTest, RefusesFilesItCannotUse) {
  // Valid in its less obvious forms too: the digest mixes small and capital letters, the
  // generation is in small letters, and Quantity is absent, which a job may leave out. The edited
  // cases below start from it, so the edit alone can cause the refusal.
  const QByteArray good =
      "[Job]\nName=N\nRevision=R\nImage=x.rom\n"
      "ImageSha256=00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF\nGeneration=snx2\n"
      "[Run]\nProgram=1\nVerify=1\nFastVerify=0\nLatencyTimer=4\nExpectedBoxes=0\nIndependentBoxes=0\n";
  const auto without = [&](const char* line) { return QByteArray(good).replace(QByteArray(line) + '\n', ""); };
  // replace changes every match, so the text must single out its place. Verify=1 fits only the
  // Verify line because FastVerify is 0, and EEFF with its line end fits only the end of the
  // digest, cutting 64 digits to 62. A text that matches nothing would leave the file good and
  // fail the case.
  const auto with = [&](const char* from, const char* to) { return QByteArray(good).replace(from, to); };
  // Numbers are tried just outside their limits, such as 0 and 256 for a latency of 1 to 255. The
  // binary case passes its length of 5, since its zero byte would otherwise end the array after 3.
  const struct {
    const char* what;
    QByteArray bytes;  // empty: no file at all
    const char* line;
  } cases[] = {
      {"missing", {}, "ERROR! Job file \"j.kjob\" - not found."},
      {"binary", QByteArray("\x01\x02\x03\x00\xff", 5), "ERROR! Job file \"j.kjob\" - not a job file (it has no [Job] section)."},
      {"a settings file", "[Settings]\nProg=1\n", "ERROR! Job file \"j.kjob\" - not a job file (it has no [Job] section)."},
      {"no name", without("Name=N"), "ERROR! Job file \"j.kjob\" - [Job] Name missing."},
      {"empty revision", with("Revision=R", "Revision= "), "ERROR! Job file \"j.kjob\" - [Job] Revision missing."},
      {"no image", without("Image=x.rom"), "ERROR! Job file \"j.kjob\" - [Job] Image missing."},
      {"no hash", with("ImageSha256=", "ImageHash="), "ERROR! Job file \"j.kjob\" - [Job] ImageSha256 missing."},
      {"short hash", with("EEFF\n", "EE\n"),
       "ERROR! Job file \"j.kjob\" - [Job] ImageSha256=00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEE: "
       "not 64 hexadecimal digits."},
      {"no generation", without("Generation=snx2"), "ERROR! Job file \"j.kjob\" - [Job] Generation missing."},
      {"unknown generation", with("snx2", "SNX3"), "ERROR! Job file \"j.kjob\" - [Job] Generation=SNX3: not SNX1 or SNX2."},
      {"quantity 0", with("Name=N\n", "Name=N\nQuantity=0\n"),
       "ERROR! Job file \"j.kjob\" - [Job] Quantity=0: not a whole number from 1 to 2147483647."},
      {"quantity text", with("Name=N\n", "Name=N\nQuantity=many\n"),
       "ERROR! Job file \"j.kjob\" - [Job] Quantity=many: not a whole number from 1 to 2147483647."},
      {"no program", without("Program=1"), "ERROR! Job file \"j.kjob\" - [Run] Program missing."},
      {"verify 2", with("Verify=1", "Verify=2"), "ERROR! Job file \"j.kjob\" - [Run] Verify=2: not 0 or 1."},
      {"no phase", with("Program=1\nVerify=1", "Program=0\nVerify=0"),
       "ERROR! Job file \"j.kjob\" - [Run] Program=0 and Verify=0: the job does nothing."},
      {"no fast verify", without("FastVerify=0"), "ERROR! Job file \"j.kjob\" - [Run] FastVerify missing."},
      {"latency 0", with("LatencyTimer=4", "LatencyTimer=0"),
       "ERROR! Job file \"j.kjob\" - [Run] LatencyTimer=0: not a whole number from 1 to 255."},
      {"latency 256", with("LatencyTimer=4", "LatencyTimer=256"),
       "ERROR! Job file \"j.kjob\" - [Run] LatencyTimer=256: not a whole number from 1 to 255."},
      {"boxes 11", with("ExpectedBoxes=0", "ExpectedBoxes=11"),
       "ERROR! Job file \"j.kjob\" - [Run] ExpectedBoxes=11: not a whole number from 0 to 10."},
      {"no independent", without("IndependentBoxes=0"), "ERROR! Job file \"j.kjob\" - [Run] IndependentBoxes missing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case with no bytes has to find no file, wherever it stands in the table.
    QFile::remove(path(QStringLiteral("j.kjob")));
    if (!c.bytes.isEmpty()) write(QStringLiteral("j.kjob"), c.bytes);
    const JobFileRead read = ReadJobFile(path(QStringLiteral("j.kjob")));
    EXPECT_FALSE(read.loaded);
    EXPECT_EQ(read.error, QString::fromUtf8(c.line));
  }
  // The good file itself is a job, and a folder is none.
  write(QStringLiteral("j.kjob"), good);
  const JobFileRead read = ReadJobFile(path(QStringLiteral("j.kjob")));
  ASSERT_TRUE(read.loaded) << read.error.toStdString();
  EXPECT_EQ(read.loaded->job.generation, ChipGeneration::SNX2);
  EXPECT_EQ(ReadJobFile(path(QStringLiteral("jobs"))).error, QStringLiteral("ERROR! Job file \"jobs\" - not a regular file."));
}

// The job decides every option it names, whatever the settings and the session said; the
// settings' serial numbers give way to the job's (none when it has none).
TEST_F(JobFileTest, TheJobsValuesGoOverTheSettings) {
  // Each value starts different from FullJob's, so a field that ApplyJob passed over would show:
  // latency 2 against 7, boxes 9 against 4, and all four switches reversed.
  RunOptions options;
  options.program = false;
  options.verify = true;
  options.fastVerify = false;
  options.latencyTimerMs = 2;
  options.latencyRefusedLine = QStringLiteral("refused");
  options.expectedBoxes = 9;
  options.independentBoxes = false;
  // Address is in both sets, Start only in this one. Start must not survive: the job's serial keys
  // replace the whole set and are not merged into it.
  options.serial.keys = {{QStringLiteral("Address"), QStringLiteral("0x100")}, {QStringLiteral("Start"), QStringLiteral("9")}};
  options.passCount = 12;

  LoadedJob loaded;
  loaded.job = FullJob();
  // This test writes no such file; ApplyJob works from the path, whose folder becomes the base for
  // List.
  loaded.file = path(QStringLiteral("jobs/a.kjob"));
  loaded.fileSha256 = QStringLiteral("ab");
  ApplyJob(options, loaded);
  EXPECT_TRUE(options.program);
  EXPECT_FALSE(options.verify);
  EXPECT_TRUE(options.fastVerify);
  EXPECT_EQ(options.latencyTimerMs, 7);
  EXPECT_TRUE(options.latencyRefusedLine.isEmpty());
  EXPECT_EQ(options.expectedBoxes, 4);
  EXPECT_TRUE(options.independentBoxes);
  const QMap<QString, QString> serial{{QStringLiteral("Address"), QStringLiteral("0x7F00")},
                                      {QStringLiteral("Size"), QStringLiteral("4")},
                                      {QStringLiteral("List"), path(QStringLiteral("jobs/lists/serials.txt"))}};
  EXPECT_EQ(options.serial.keys, serial);
  EXPECT_EQ(options.serial.baseFolder, path(QStringLiteral("jobs")));
  EXPECT_EQ(options.passCount, 12);  // not the job's
  ASSERT_TRUE(options.job);
  EXPECT_EQ(options.job->name, QStringLiteral("Boot loader A7"));
  EXPECT_EQ(options.job->revision, QStringLiteral("rev C"));
  EXPECT_EQ(options.job->file, loaded.file);
  EXPECT_EQ(options.job->fileSha256, QStringLiteral("ab"));
  EXPECT_EQ(options.job->quantity, std::optional<int>(500));

  // The options still carry the keys of the first call, and a job without serial keys has to clear
  // them.
  loaded.job.serial.clear();
  ApplyJob(options, loaded);
  EXPECT_FALSE(options.serial.configured());
}

// The job's image is required of the loader: an image with the job's hash and generation
// loads; one with another hash is refused with both hashes named.
TEST_F(JobFileTest, TheImageIsCheckedAgainstTheJob) {
  QByteArray bytes(256, '\x5a');
  const QString rom = write(QStringLiteral("jobs/x.rom"), bytes);
  LoadedJob loaded;
  loaded.job = FullJob();
  loaded.job.generation = ChipGeneration::SNX2;
  loaded.job.imageSha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
  SilentHost host;
  MessageLog log(host, path(QStringLiteral("logs")));
  RomImage image;
  // Puts the job's digest and generation on the image before the load, since ReloadFile is given
  // no job. The expectation stays there across loads: the second ReloadFile is refused by it
  // without another call here.
  ExpectJobImage(image, loaded);
  EXPECT_TRUE(ReloadFile(image, log, rom));
  const QString jobHash = QString::fromLatin1(loaded.job.imageSha256.toHex());
  bytes[0] = 'x';
  write(QStringLiteral("jobs/x.rom"), bytes);
  const QString fileHash = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
  host.clear();
  EXPECT_FALSE(ReloadFile(image, log, rom));
  EXPECT_TRUE(host.lines().contains(QStringLiteral("ERROR! File: \"x.rom\" - SHA-256 %1, not the expected %2.").arg(fileHash, jobHash)))
      << host.lines().join(QLatin1Char('\n')).toStdString();
  // The digest now fits the changed file, which leaves the generation as the one thing to refuse.
  loaded.job.generation = ChipGeneration::SNX1;
  loaded.job.imageSha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
  ExpectJobImage(image, loaded);
  host.clear();
  EXPECT_FALSE(ReloadFile(image, log, rom));
  EXPECT_TRUE(host.lines().contains(QStringLiteral("ERROR! File: \"x.rom\" - an SNX2 image, not the expected SNX1.")))
      << host.lines().join(QLatin1Char('\n')).toStdString();
}

// The name alone decides, in capitals or small letters, and the file need not exist. The last name
// ends in kjob without a dot before it, so it has no extension.
TEST_F(JobFileTest, JobFilesAreToldByTheirExtension) {
  EXPECT_TRUE(IsJobFileName(QStringLiteral("/a/b.kjob")));
  EXPECT_TRUE(IsJobFileName(QStringLiteral("C:/a/B.KJOB")));
  EXPECT_FALSE(IsJobFileName(QStringLiteral("/a/b.rom")));
  EXPECT_FALSE(IsJobFileName(QStringLiteral("/a/kjob")));
}

}  // namespace
}  // namespace kesto
