#include "core/unattended/recording_error_body.h"

#include <gtest/gtest.h>

namespace ondix::gravacao {
namespace {

TEST(RecordingErrorBody, OnlyTheCode) {
  for (std::string_view code : {codigo::kSemGravacao, codigo::kSemSessao, std::string_view()}) {
    std::string owned(code);
    const auto value = recording_error_value(owned);
    owned.assign(owned.size(), 'x');  // the value keeps its own copy
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value.size(), 1u);
    EXPECT_EQ(value.at("codigo").get<std::string>(), code);
  }
  EXPECT_EQ(recording_error_value(codigo::kDiscoCheio).dump(), R"({"codigo":"disco_cheio"})");
}

}  // namespace
}  // namespace ondix::gravacao
