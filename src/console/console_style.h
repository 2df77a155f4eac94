#pragma once

#include <QString>

namespace vantrel::console {

// The console's one style sheet, set on the main window before any child exists.
const QString& console_style_sheet();

} // namespace vantrel::console
