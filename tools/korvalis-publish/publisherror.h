// The one error type of the publisher kit: its text is shown to the publisher as is.
#pragma once

#include <stdexcept>
#include <string>

namespace korvalis::publish {

class PublishError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace korvalis::publish
