/*
 * Checks that the salt file is created once, reused while valid, replaced when malformed and not
 * required for getting a salt. Each test works in its own temporary folder and calls
 * ensure_facade_salt repeatedly on one path, comparing the returned salts, the file's text and the
 * captured log.
 */
#include "core/nao_assistido/facade_salt.h"

#include <gtest/gtest.h>

#include "core/nao_assistido/testing/log_capture.h"
#include "core/nao_assistido/testing/temp_folder.h"

namespace ondix::nao_assistido {
namespace {

using testing::LogCapture;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// Has to match the logger name used by the salt code, or the captures would stay empty.
const std::string kTarget = "ondix_viewer::app::nao_assistido";

TEST(FacadeSalt, CreatedOnceThenReused) {
  TempFolder tmp;
  const auto path = tmp.path() / "perfil" / kFacadeSaltFileName;
  LogCapture logs({kTarget});
  const auto first = ensure_facade_salt(path);
  EXPECT_TRUE(logs.contains("sal da fachada da senha fixa criado"));
  const auto text = read_text(path);
  EXPECT_EQ(text.rfind("{\"sal\":[", 0), 0u);
  // Sixteen numbers need fifteen commas, and a single key adds none.
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 15);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "perfil" / "fachada-senha-fixa.tmp"));
  // Only this user reads whether unattended access is set up.
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions(),
            std::filesystem::perms::owner_all);

  // A second capture, opened after creation, sees only what the reuse logs, which must be nothing.
  LogCapture quiet({kTarget});
  EXPECT_EQ(ensure_facade_salt(path), first);
  EXPECT_EQ(read_text(path), text);
  EXPECT_EQ(quiet.text(), "");
}

TEST(FacadeSalt, BadFileIsReplacedWithANewSalt) {
  TempFolder tmp;
  const auto path = tmp.path() / kFacadeSaltFileName;
  // An empty file, too few bytes, a repeated key after an otherwise valid array, and a missing
  // "sal".
  for (const char* bad :
       {"", "{\"sal\":[1,2]}", "{\"sal\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"sal\":1}",
        "{\"outro\":1}"}) {
    write_text(path, bad);
    const auto salt = ensure_facade_salt(path);
    EXPECT_NE(read_text(path), bad);
    // The second call returning the same salt proves that the replacement was stored, not just
    // handed back.
    EXPECT_EQ(ensure_facade_salt(path), salt) << bad;
  }
  // Unknown keys do not invalidate the file, so this salt is taken as it stands.
  write_text(path, R"({"extra":true,"sal":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]})");
  EXPECT_EQ(ensure_facade_salt(path),
            (Salt16{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

TEST(FacadeSalt, UnwritableFileStillGivesASaltEachTime) {
  TempFolder tmp;
  write_text(tmp.path() / "arquivo", "x");
  // A regular file in place of the folder makes storing fail for root too, which a permission bit
  // would not ensure.
  const auto path = tmp.path() / "arquivo" / kFacadeSaltFileName;  // its folder is a file
  LogCapture logs({kTarget});
  const auto a = ensure_facade_salt(path);
  const auto b = ensure_facade_salt(path);
  // Nothing was stored, so the two calls draw independently.
  EXPECT_NE(a, b);
  EXPECT_TRUE(logs.contains("falha ao gravar o sal da fachada erro="));
}

}  // namespace
}  // namespace ondix::nao_assistido
