// Reading desktop entry files: only the "[Desktop Entry]" group counts, comments and lines without a key are
// skipped, localised keys stay apart and the first of a repeated key wins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/ShellDesktopEntry.h"

TEST(DesktopEntry, OnlyTheMainGroupsKeysCount) {
  const std::filesystem::path path = std::filesystem::path(std::getenv("HOME")) / "editor.desktop";
  std::ofstream(path) << "# a comment\n"
                         "Name=Before Any Group\n"
                         "[Desktop Entry]\n"
                         "Type=Application\n"
                         "  Name = Text Editor  \n"
                         "Name[de]=Texteditor\n"
                         "Name=Second Name\n"
                         "# Icon=commented\n"
                         "=no key\n"
                         "no equals sign\n"
                         "Exec=editor --new %U\n"
                         "Icon=accessories-text-editor\n"
                         "[Desktop Action new-window]\n"
                         "Name=New Window\n"
                         "Exec=editor --window\n";
  const auto entries = ShellReadDesktopEntry(QString::fromStdString(path.string()));
  const std::map<QString, QString> expected = {
      {"Type", "Application"},
      {"Name", "Text Editor"},
      {"Name[de]", "Texteditor"},
      {"Exec", "editor --new %U"},
      {"Icon", "accessories-text-editor"},
  };
  EXPECT_EQ(entries, expected);
  EXPECT_TRUE(ShellReadDesktopEntry(QString::fromStdString((path.parent_path() / "missing.desktop").string())).empty());
}
