// Test helper: collects what some log targets write while it exists.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/log.h"

namespace ondix::nao_assistido::testing {

// Attaches one shared sink to the named loggers so tests can search their output as text, in lines
// such as "warning name: text". Loggers drop to debug level so that debug lines are captured too,
// and the destructor detaches the sink.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets) : targets_(std::move(targets)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l %n: %v");
    for (const auto& t : targets_) {
      auto& logger = log::get(t);
      logger.sinks().push_back(sink_);
      logger.set_level(spdlog::level::debug);
    }
  }
  ~LogCapture() {
    for (const auto& t : targets_) {
      auto& sinks = log::get(t).sinks();
      // The sink writes into out_ by reference, so a logger that kept it past this object would
      // write to a destroyed stream.
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
  }
  std::string text() const { return out_.str(); }
  bool contains(const std::string& needle) const {
    return text().find(needle) != std::string::npos;
  }

 private:
  std::vector<std::string> targets_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace ondix::nao_assistido::testing
