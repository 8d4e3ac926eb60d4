#pragma once
// What the operator read on the screen for each error code a box result carries: the red
// line the run showed, without its "ERROR! " and "KESTO: %d - " heads ("Failed to read Chip
// ID." for no_sync). A code the run shows in several steps has each step's text, in the order
// of the run. The texts are the run's own (src/run/, src/workers/), character for character.

#include <QString>
#include <QStringList>

namespace kesto {

// The texts of `code` (a word of BoxErrorCodeName); empty for a code the run shows no red line
// for (box_unplugged) or one it does not know.
QStringList OperatorErrorTexts(const QString& code);
// The same texts in one line, " / " between them; empty when there is none.
QString OperatorErrorText(const QString& code);

}  // namespace kesto
