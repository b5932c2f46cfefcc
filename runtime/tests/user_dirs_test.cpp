/*
 * Checks how the user's folders are found: from an environment variable, else from the home
 * folder, and for special folders from the user-dirs file. The environment is changed through
 * scoped values that put the old ones back. The case without any home runs in a child process,
 * because it gives up the user id for good.
 */
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/tests/support/home.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "runtime/user_dirs.hpp"

namespace {

namespace dirs = runtime::user_dirs;
using runtime::testing::EnvScope;
using runtime::testing::ScratchDir;
using std::filesystem::path;

TEST(UserDirs, BaseFoldersTakeOnlyAnAbsoluteVariableThenTheHomeFolder) {
  struct Case {
    dirs::Base base;
    const char* variable;
    std::optional<std::string> value;
    // The home folder handed to base(), so these cases do not depend on the HOME of whoever runs
    // the test.
    std::optional<path> home;
    std::optional<path> want;
  } cases[] = {
      {dirs::Base::Config, "XDG_CONFIG_HOME", "/cfg", "/home/u", path("/cfg")},
      {dirs::Base::Config, "XDG_CONFIG_HOME", "relative", "/home/u", path("/home/u/.config")},
      {dirs::Base::Config, "XDG_CONFIG_HOME", "", "/home/u", path("/home/u/.config")},
      {dirs::Base::Data, "XDG_DATA_HOME", std::nullopt, "/home/u", path("/home/u/.local/share")},
      {dirs::Base::Data, "XDG_DATA_HOME", "/data", std::nullopt, path("/data")},
      {dirs::Base::Cache, "XDG_CACHE_HOME", std::nullopt, "/home/u", path("/home/u/.cache")},
      {dirs::Base::Cache, "XDG_CACHE_HOME", "cache", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop, so each case starts from the original environment. A
    // relative value counts as unset: "relative" gives /home/u/.config, and "cache" without a home
    // gives nothing.
    EnvScope env(c.variable, c.value);
    EXPECT_EQ(dirs::base(c.base, c.home), c.want) << c.variable << "=" << c.value.value_or("(unset)");
  }
}

TEST(UserDirs, TheHomeFolderIsAnAbsoluteHomeVariableElseTheAccountsHome) {
  const auto account = runtime::testing::account_home();
  // Fatal, because the cases below expect this value and the last check dereferences it.
  ASSERT_TRUE(account) << "this test's user has no entry in the password database";
  const struct {
    std::optional<std::string> value;
    std::optional<path> want;
  } cases[] = {
      {"/home/u", path("/home/u")},
      {"/", path("/")},
      {std::nullopt, account},
      {"", account},
      {"home/u", account},
      {"~", account},
  };
  // "~" is not expanded: it is a relative path like "home/u", so the account's home is used.
  for (const auto& c : cases) {
    EnvScope home("HOME", c.value);
    EXPECT_EQ(dirs::home(), c.want) << "HOME=" << c.value.value_or("(unset)");
  }
  // The folders below it follow.
  EnvScope no_home("HOME", std::nullopt);
  // A variable set by the caller would win over the home folder and hide what is checked here.
  EnvScope no_config("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(dirs::base(dirs::Base::Config), *account / ".config");
}

TEST(UserDirs, WithoutHomeAndWithoutAnAccountThereIsNoHomeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking on a user id without an account needs root";
  // Removed first, since an absolute value would give a cache folder even without a home.
  EnvScope no_cache("XDG_CACHE_HOME", std::nullopt);
  runtime::testing::expect_without_any_home([] {
    // The last call passes a home and must succeed, which shows that the missing home alone made
    // the one before it fail.
    return !dirs::home() && !dirs::base(dirs::Base::Cache) && dirs::base(dirs::Base::Cache, path("/h"));
  });
}

TEST(UserDirs, SpecialFoldersFromTheUserDirsFile) {
  const path home = "/home/u";
  struct Case {
    const char* text;
    std::optional<path> want;
  } cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n",
       path("/home/u/Musik")},
      {"  XDG_MUSIC_DIR = \"/srv/music\"\r\n", path("/srv/music")},
      {"XDG_MUSIC_DIR=\"$HOME\"\n", std::nullopt},    // the home folder itself: not set
      {"XDG_MUSIC_DIR=\"$HOME/\"\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOME/./\"\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"music\"\nXDG_MUSIC_DIR=\"/m\"\n", path("/m")},  // relative: skipped
      {"#XDG_MUSIC_DIR=\"/m\"\n", std::nullopt},
      {"XDG_MUSIC_DIR=/m\n", std::nullopt},
      {"XDG_MUSIC_DIRS=\"/m\"\n", std::nullopt},
      {"", std::nullopt},
  };
  // A line counts with the exact name and a quoted value; spaces around the name and a carriage
  // return at the end do no harm. An unusable line does not end the search: after "music" the
  // later "/m" is found.
  for (const auto& c : cases) EXPECT_EQ(dirs::special_in(c.text, "XDG_MUSIC_DIR", home), c.want) << c.text;
  // Without a home folder $HOME has nothing to stand for, so the same kind of line gives no
  // folder.
  EXPECT_EQ(dirs::special_in("XDG_MUSIC_DIR=\"$HOME/Musik\"\n", "XDG_MUSIC_DIR", std::nullopt), std::nullopt);

  ScratchDir dir;
  EnvScope config("XDG_CONFIG_HOME", dir.path().string());
  // Asked before the file exists: a missing file means no folder. The same question after the
  // write must find it, so the first answer may not be kept.
  EXPECT_EQ(dirs::special("XDG_MUSIC_DIR", home), std::nullopt);
  dir.write("user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  EXPECT_EQ(dirs::special("XDG_MUSIC_DIR", home), path("/home/u/Music"));
}

}  // namespace
