// Can the browser engine start here? Qt aborts the process when its helper
// executable is missing, so the client asks first and shows an error instead.
#pragma once

#include <QString>

namespace korvalis::client {

// Empty when the engine's helper process and resources are where Qt will look
// for them; otherwise a readable reason. Needs the QCoreApplication.
QString engineStartProblem();

}  // namespace korvalis::client
