/*
 * Table-driven checks of how the environment becomes settings, then of the folder and title built
 * from a profile. A fake lookup over a map replaces the process environment, so a case sees just
 * the variables it lists.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <map>

namespace ondix::app {
namespace {

// The lookup is a plain function pointer and can't capture the map, so the case in progress is
// published here before read_env_settings runs.
std::map<std::string, std::string>* g_env = nullptr;
const char* fake_getenv(const char* name) {
  auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}

TEST(EnvSettings, ProfileAndServerRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> perfil;
    std::string servidor;
  };
  const std::string def(kDefaultServer);
  // Rejected values fall back instead of failing: 32 letters are kept as the profile, 33 give
  // none, and a blank or non-UTF-8 server gives the default.
  const Case cases[] = {
      {{}, std::nullopt, def},
      {{{"ONDIX_PERFIL", ""}}, std::nullopt, def},
      {{{"ONDIX_PERFIL", "   "}}, std::nullopt, def},
      {{{"ONDIX_PERFIL", " casa-2_b "}}, "casa-2_b", def},
      {{{"ONDIX_PERFIL", std::string(32, 'a')}}, std::string(32, 'a'), def},
      {{{"ONDIX_PERFIL", std::string(33, 'a')}}, std::nullopt, def},
      {{{"ONDIX_PERFIL", "a b"}}, std::nullopt, def},
      {{{"ONDIX_PERFIL", "a.b"}}, std::nullopt, def},
      {{{"ONDIX_PERFIL", "ação"}}, std::nullopt, def},
      {{{"ONDIX_PERFIL", "\xff\xfe"}}, std::nullopt, def},
      {{{"ONDIX_SERVIDOR", "  https://s.example/  "}}, std::nullopt, "https://s.example/"},
      {{{"ONDIX_SERVIDOR", " \t "}}, std::nullopt, def},
      {{{"ONDIX_SERVIDOR", "\xc3"}}, std::nullopt, def},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    g_env = &env;
    auto s = read_env_settings(fake_getenv);
    EXPECT_EQ(s.perfil, c.perfil);
    EXPECT_EQ(s.servidor, c.servidor);
  }
}

TEST(EnvSettings, FoldersAndTitleFollowTheProfile) {
  EnvSettings none{"x", std::nullopt}, named{"x", "casa"};
  EXPECT_EQ(app_data_path(none, "/d/ondix-viewer"), "/d/ondix-viewer");
  EXPECT_EQ(app_data_path(named, "/d/ondix-viewer"), "/d/ondix-viewer/perfil-casa");
  EXPECT_EQ(main_window_title(none), "Ondix Viewer");
  EXPECT_EQ(main_window_title(named), "Ondix Viewer (casa)");
}

}  // namespace
}  // namespace ondix::app
