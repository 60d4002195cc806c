// Test helper: a fresh folder of the test's own in the temporary folder, removed with everything
// in it when the helper goes at the end of the test, unless the test failed: what it left is then
// there to look at.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace ondix::base::testing {

class TestFolder {
 public:
  // Named `<prefix>-XXXXXX`; made by mkdtemp, so no one else's folder or link stands there.
  explicit TestFolder(const std::string& prefix) {
    std::string t = ::testing::TempDir() + prefix + "-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp " + t);
    path_ = t;
  }
  ~TestFolder() {
    if (::testing::Test::HasFailure()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ondix::base::testing
