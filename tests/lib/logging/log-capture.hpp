#pragma once
// Every entry of the process logger while it lives, "level text" a line;
// safe to read while other threads log.
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "lib/logging/logging.hpp"

namespace qf::logging::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<sink>()) {
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::debug);
    logging::SetLogger(std::make_unique<logging::Log>(logger));
  }
  std::string Text() { return sink_->Text(); }

 private:
  class sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string Text() {
      std::lock_guard lk(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t out;
      formatter_->format(msg, out);
      text_.append(out.data(), out.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };
  std::shared_ptr<sink> sink_;
};

}  // namespace qf::logging::testing
