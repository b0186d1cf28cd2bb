// The recording of one `record` run.
#pragma once

#include <string>

namespace tavlo {

class Recorder {
 public:
  explicit Recorder(std::string dir);
  void start();
  void finish();
  void command(const std::string& line);

 private:
  std::string dir_;
  bool finishing_ = false;
};

}  // namespace tavlo
