#pragma once
// Shared pieces of the window's tests: a window on a settings file of its own, a backend
// that answers a chosen library version, and event pumping with a bound.

#include "app/main_form.h"
#include "base/event_wait.h"
#include "link/bridge.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include "support/qt_print.h"

namespace kesto::test {

// A backend with no box behind it, answering a chosen library version (or failing the call).
class VersionBridge : public Bridge {
 public:
  std::optional<std::uint32_t> version;
  bool simulated = false;

  bool isSimulated() const override { return simulated; }
  QString describe() const override { return QStringLiteral("version bridge"); }
  ZB_STATUS ZB_GetLibraryVersion(std::uint32_t* v) override {
    if (!version) return ZB_OTHER_ERROR;
    *v = *version;
    return ZB_OK;
  }
  ZB_STATUS ZB_CreateDeviceInfoList(std::uint32_t* count) override {
    *count = 0;
    return ZB_OK;
  }
  ZB_STATUS ZB_GetDeviceInfoList(ZbDeviceInfoNode*, std::uint32_t* count) override {
    *count = 0;
    return ZB_OK;
  }
  ZB_STATUS ZB_OpenEx(std::uint32_t, std::uint32_t, ZB_HANDLE* h) override {
    *h = 0;
    return ZB_DEVICE_NOT_FOUND;
  }
  ZB_STATUS ZB_Close(ZB_HANDLE) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_SetBaudRate(ZB_HANDLE, std::uint32_t) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_SetDataCharacteristics(ZB_HANDLE, std::uint8_t, std::uint8_t, std::uint8_t) override {
    return ZB_INVALID_HANDLE;
  }
  ZB_STATUS ZB_SetFlowControl(ZB_HANDLE, std::uint16_t, std::uint8_t, std::uint8_t) override {
    return ZB_INVALID_HANDLE;
  }
  ZB_STATUS ZB_SetTimeouts(ZB_HANDLE, std::uint32_t, std::uint32_t) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_SetLatencyTimer(ZB_HANDLE, std::uint8_t) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_Purge(ZB_HANDLE, std::uint32_t) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_Write(ZB_HANDLE, const void*, std::uint32_t, std::uint32_t*) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE, std::uint32_t*) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_Read(ZB_HANDLE, void*, std::uint32_t, std::uint32_t*) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_SetDtr(ZB_HANDLE) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_ClrDtr(ZB_HANDLE) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_SetRts(ZB_HANDLE) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_ClrRts(ZB_HANDLE) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_GetModemStatus(ZB_HANDLE, std::uint32_t*) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_GetBitMode(ZB_HANDLE, std::uint8_t*) override { return ZB_INVALID_HANDLE; }
  ZB_STATUS ZB_SetBitMode(ZB_HANDLE, std::uint8_t, std::uint8_t) override { return ZB_INVALID_HANDLE; }
};

// The title the window system shows for a window: Qt's platform windows append a separator
// and the application's display name to a title that does not end with it, once a display
// name has been set (unset, it reads as the application's name).
inline QString TitleShown(const QWidget& window) {
  const QString display = QGuiApplication::applicationDisplayName();
  const QString title = window.windowTitle();
  if (display == QCoreApplication::applicationName() || title.endsWith(display)) return title;
  return title + QStringLiteral(" \u2014 ") + display;
}

// A text as a label or a message box of `format` shows it: as markup where the format
// lets Qt take it so (Qt::AutoText: when it looks like markup), else as it stands.
inline QString ShownText(const QString& text, Qt::TextFormat format) {
  const bool markup = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
  if (!markup) return text;
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText();
}

// What every label of `window` shows, and the labels shown as markup whose text still
// holds a tag of `tags` (markup from outside taken as markup).
struct LabelTexts {
  QStringList shown;
  QStringList markupTaken;
};
inline LabelTexts LabelsOf(const QWidget& window, const QStringList& tags) {
  LabelTexts out;
  for (const QLabel* l : window.findChildren<QLabel*>()) {
    const QString shown = ShownText(l->text(), l->textFormat());
    out.shown << shown;
    if (shown == l->text()) continue;
    for (const QString& tag : tags)
      if (l->text().contains(tag)) out.markupTaken << l->objectName() + QStringLiteral(": ") + l->text();
  }
  return out;
}

// Handles events until `done` holds (a bound keeps a broken case from hanging).
inline bool PumpUntil(const std::function<bool()>& done, int boundMs = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > boundMs) return false;
    ProcessEventsUpTo(5);
  }
  return true;
}

// A window on a settings file of its own in a temporary folder.
class FormTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;

  QString path(const QString& name) const { return dir.filePath(name); }
  QString iniPath() const { return path(QStringLiteral("kesto-prog.ini")); }

  void writeFile(const QString& name, const QByteArray& bytes) {
    QFile f(path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  void writeIni(const QByteArray& text) { writeFile(QStringLiteral("kesto-prog.ini"), text); }

  // Form: the window, or a test's subclass of it.
  template <class Form = TMainForm>
  std::unique_ptr<Form> makeFormWith(std::unique_ptr<Bridge> bridge, const QString& settingsPath,
                                     QStringList errors = {}, QString bench = {}) {
    TMainForm::Setup setup;
    setup.settingsPath = settingsPath;
    setup.logFolder = path(QStringLiteral("Log_Files"));
    setup.bridge = std::move(bridge);
    setup.bridgeErrors = std::move(errors);
    setup.benchFile = std::move(bench);
    auto form = std::make_unique<Form>(std::move(setup));
    form->setErrorNotifier([this](const QString& text) { notified << text; });
    return form;
  }

  // Shows the window and waits for its activation handler.
  static void showAndActivate(TMainForm& form) {
    form.show();
    form.activateWindow();
    ASSERT_TRUE(PumpUntil([&] { return form.formActivated(); }));
  }

  static void closeAndWait(TMainForm& form) {
    form.close();
    ASSERT_TRUE(PumpUntil([&] { return !form.isVisible(); }));
  }

  template <class T>
  static T* control(TMainForm& form, const char* name) {
    T* w = form.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  static QStringList lines(TMainForm& form, std::optional<LineColour> colour = std::nullopt) {
    QStringList out;
    for (int i = 0; i < form.logLineCount(); ++i)
      if (!colour || form.logLineColour(i) == *colour) out << form.logLineText(i);
    return out;
  }

  QStringList notified;  // what the window's error box would have shown
};

}  // namespace kesto::test
