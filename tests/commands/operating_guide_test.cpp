// The operator guide documents every server setting with its true default, and nothing that
// is not a setting; the settings table gives each setting its default at start-up.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "commands/config.h"

namespace {

// `server.x` -> default, from the guide's rows "| `server.x` | `default` | meaning |".
std::map<std::string, std::string> guide_settings(const std::string &text) {
    // Maps each setting name to its default. A row "| `server.name` | `ZAV Map Server` | ..."
    // yields "server.name" (from index 3 up to the next backtick) and "ZAV Map Server" (between
    // the next "| `" and "` |").
    std::map<std::string, std::string> rows;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A last line without a newline is still read, and then the loop ends.
        start = end == std::string::npos ? text.size() : end + 1;
        // Only lines that begin exactly with "| `server." count as rows.
        if (line.rfind("| `server.", 0) != 0)
            continue;
        size_t name_end = line.find('`', 3);
        std::string name = line.substr(3, name_end - 3);
        size_t value_start = line.find("| `", name_end);
        size_t value_end =
            value_start == std::string::npos ? std::string::npos : line.find("` |", value_start + 3);
        // A row without a readable default cell is kept as "(no default given)", so it is reported
        // as a differing default rather than silently dropped.
        rows[name] = value_end == std::string::npos
                         ? "(no default given)"
                         : line.substr(value_start + 3, value_end - value_start - 3);
    }
    return rows;
}

TEST(OperatingGuide, DocumentsEverySettingWithItsDefault) {
    std::ifstream in(std::string(ZAV_SOURCE_DIR) + "/docs/operating.md", std::ios::binary);
    ASSERT_TRUE(in) << "docs/operating.md is missing";
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, std::string> documented = guide_settings(text);

    std::string undocumented, wrong_default;
    // The settings table ends at the first row whose name is null.
    for (const config_setting *row = config_settings; row->name != nullptr; row++) {
        std::string name = std::string("server.") + row->name;
        auto found = documented.find(name);
        if (found == documented.end())
            undocumented += " " + name;
        else if (found->second != row->default_value)
            wrong_default +=
                " " + name + " (guide: " + found->second + ", table: " + row->default_value + ")";
        // Each matched row is removed, so whatever is left afterwards is documented but not a real
        // setting.
        if (found != documented.end())
            documented.erase(found);
    }
    EXPECT_EQ(undocumented, "") << "settings missing from docs/operating.md:" << undocumented;
    EXPECT_EQ(wrong_default, "") << "defaults that differ:" << wrong_default;
    std::string stale;
    for (const auto &[name, value] : documented)
        stale += " " + name;
    EXPECT_EQ(stale, "") << "documented but not settings:" << stale;
}

TEST(OperatingGuide, StartUpGivesEverySettingTheDefaultOfItsRow) {
    config_settings_default();
    char value[512];
    for (const config_setting *row = config_settings; row->name != nullptr; row++) {
        // Write-only settings are skipped because they are not read back.
        if (row->flags & SETTING_WRITE_ONLY)
            continue;
        ASSERT_NE(config_setting_get(row->name, value, sizeof value), nullptr) << row->name;
        EXPECT_STREQ(value, row->default_value) << row->name;
    }
    // afk_timeout cannot be read by name, yet start-up still gives it 300.
    EXPECT_EQ(config_setting_get("afk_timeout", value, sizeof value), nullptr);
    EXPECT_EQ(config.afk_timeout, 300);
    EXPECT_EQ(config_setting_get("no_such_setting", value, sizeof value), nullptr);
}

} // namespace

namespace {

// Collects what config_settings_write_changed writes by sending it to a temporary file and reading
// that file back from the start; if tmpfile fails, the returned text makes the comparing assertion
// fail visibly.
std::string changed_lines() {
    FILE *file = tmpfile();
    if (file == nullptr)
        return "tmpfile failed";
    config_settings_write_changed(file);
    std::string text;
    rewind(file);
    char buffer[256];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    fclose(file);
    return text;
}

TEST(SettingsTable, SettingsBeyondTheFixedListAreKeptOnceChanged) {
    config_settings_default();
    // Right after defaults are applied nothing counts as changed, so nothing is written.
    EXPECT_EQ(changed_lines(), "");
    ASSERT_TRUE(config_setting_set("backup_keep", "5"));
    ASSERT_TRUE(config_setting_set("status_address", "off"));
    EXPECT_EQ(changed_lines(), "/set server.backup_keep 5\r\n/set server.status_address off\r\n");
    ASSERT_TRUE(config_setting_set("backup_keep", "024"));
    // Setting backup_keep to "024" drops its line, so a value equal in number to the default
    // counts as unchanged.
    EXPECT_EQ(changed_lines(), "/set server.status_address off\r\n");
    // Out-of-range values are brought into range.
    ASSERT_TRUE(config_setting_set("backup_keep", "0"));
    // A value of 0 is raised to 1, and -3 for backup_interval to 0, instead of being rejected.
    EXPECT_EQ(config.backup_keep, 1);
    ASSERT_TRUE(config_setting_set("backup_interval", "-3"));
    EXPECT_EQ(config.backup_interval, 0);
    EXPECT_FALSE(config_setting_set("no_such_setting", "1"));
    // Defaults are restored so later tests in the same process see start-up values.
    config_settings_default();
}

} // namespace
