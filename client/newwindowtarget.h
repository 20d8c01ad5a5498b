// Where a window that the page opens goes, by the scheme of its address.
#pragma once

#include <string>

namespace korvalis::client {

enum class NewWindowTarget {
  PopUp,          // web content: a pop-up window of our own
  SystemHandler,  // mailto:, tel:, ...: the system's handler
  Nothing,        // local or engine-internal addresses: opened nowhere
};

// `scheme` as the URL parser gives it (lower case); empty for a window opened
// without an address.
NewWindowTarget newWindowTarget(const std::string& scheme);

}  // namespace korvalis::client
