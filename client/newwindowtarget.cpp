#include "newwindowtarget.h"

#include <array>
#include <string_view>

namespace korvalis::client {

NewWindowTarget newWindowTarget(const std::string& scheme) {
  static constexpr std::array<std::string_view, 6> web = {"", "http", "https", "about", "blob", "data"};
  // A remote page must not get local files or engine pages opened by the
  // system on its behalf.
  static constexpr std::array<std::string_view, 7> local = {
      "file", "javascript", "filesystem", "chrome", "qrc", "view-source", "devtools"};
  for (auto s : web)
    if (scheme == s) return NewWindowTarget::PopUp;
  for (auto s : local)
    if (scheme == s) return NewWindowTarget::Nothing;
  return NewWindowTarget::SystemHandler;
}

}  // namespace korvalis::client
