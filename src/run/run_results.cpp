// The verdict of every box at the end of a run: LEDs and yield.

#include "run/run_impl.h"

#include "base/text.h"

#include <climits>

namespace kesto {
namespace {

QString SaturatedText(const char* name) {
  return QStringLiteral("ERROR! Yield counter %1 has reached %2: it counts no further until it is reset.")
      .arg(QLatin1String(name))
      .arg(INT_MAX);
}

}  // namespace

// The test comes before the increment because going past INT_MAX would be undefined signed
// overflow. Both counters and ShowYieldSaved share saturationShown, so once PassCount has been
// reported full, a full FailCount stays silent until ReportResults clears the flag.
void ProgrammingRun::Impl::Count(int& counter, const char* name) {
  if (counter < INT_MAX) {
    ++counter;
    return;
  }
  if (saturationShown) return;
  saturationShown = true;
  showRed(SaturatedText(name));
  append(SaturatedText(name));
}

bool ProgrammingRun::Impl::SaveYield(const std::function<void()>& first) {
  if (!yieldFile) {
    if (first) first();
    return true;
  }
  const YieldFile::Saved saved = yieldFile->save(q.PassCount, q.FailCount, first);
  ShowYieldSaved(saved);
  yieldSaveFailed = !saved.ok;
  return saved.ok;
}

void ProgrammingRun::Impl::ShowYieldSaved(const YieldFile::Saved& saved) {
  if (!saved.ok) {
    showRed(QStringLiteral("ERROR! Yield counters not saved: %1").arg(saved.error));
    return;
  }
  for (const QString& counter : saved.unreadable) {
    // The text found is not lost: the file as it stood is in the copy.
    const QString text = QStringLiteral("ERROR! Settings: %1 is not a count of boxes; it went on from 0, the text "
                                        "found is kept in %2.")
                             .arg(counter, FileNameOnly(saved.keptIn));
    showRed(text);
    append(text);
  }
  // Compared before the two assignments below, which would make the counters equal to the saved
  // ones and hide the change from ShowYield.
  const bool changed = saved.PassCount != q.PassCount || saved.FailCount != q.FailCount;
  q.PassCount = saved.PassCount;  // with what other programs counted meanwhile
  q.FailCount = saved.FailCount;
  if (saved.saturated && !saturationShown) {
    saturationShown = true;
    showRed(SaturatedText(saved.PassCount == INT_MAX ? "PassCount" : "FailCount"));
  }
  if (changed) ShowYield();
}

void ProgrammingRun::Impl::ReportResults() {
  saturationShown = false;
  verdictOf = {};
  for (int s = 0; s < count(); ++s) {
    const auto i = static_cast<std::size_t>(s);
    if (table().LocationId[i] == 0) continue;
    const ZB_HANDLE h = link.OpenByLocation(table().LocationId[i]);
    if (h == 0) {
      // Unplugged or held by another program: no verdict, no LED.
      table().SlotReady[i] = 0;
      setStatus(QStringLiteral("Status: Error!"));
      failed(s, BoxErrorCode::BoxUnplugged, QString());
      verdictOf[i] = Verdict::NotReopened;
      event(run_event::BoxVerdict{s, Verdict::NotReopened});
      continue;
    }
    table().PortHandle[i] = h;
    if (table().SlotReady[i]) {
      Count(q.PassCount, "PassCount");
      setStatus(QStringLiteral("Status: OK."));
      event(run_event::LedsSet{s, true, link.SetLeds(s, kLedsPass)});
      verdictOf[i] = Verdict::Pass;
      event(run_event::BoxVerdict{s, Verdict::Pass});
    } else {
      Count(q.FailCount, "FailCount");
      setStatus(QStringLiteral("Status: Error!."));
      event(run_event::LedsSet{s, false, link.SetLeds(s, kLedsFail)});
      verdictOf[i] = Verdict::Fail;
      event(run_event::BoxVerdict{s, Verdict::Fail});
    }
  }
  link.CloseAllPorts();
  ShowYield();
}

}  // namespace kesto
