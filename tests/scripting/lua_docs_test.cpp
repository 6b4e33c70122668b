// The script authors' reference (docs/lua-api.md) and the interpreter agree: every function a
// new interpreter gets is documented with a heading "### `zav_...`" and an example, and every
// documented function exists.
#include "lua_api_support.h"

#include <regex>
#include <set>

namespace {

class LuaDocs : public LuaApiFixture {};

// Splits text at newline characters into a set of its non-empty lines. The set drops duplicates,
// so the lines a, blank, b, a give {a, b} with a size of 2.
std::set<std::string> lines_of(const std::string &text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.insert(line);
    return out;
}

TEST_F(LuaDocs, TheReferenceListsExactlyTheRegisteredFunctions) {
    // The chunk gathers every global function whose name starts with zav_, writes the names one
    // per line to registered.txt and returns how many it found. run reports results in the form
    // count|type:value.
    std::string count = run("local names = {}\n"
                  "for name, value in pairs(_G) do\n"
                  "  if type(value) == 'function' and name:sub(1, 4) == 'zav_' then names[#names + 1] = name end\n"
                  "end\n"
                  "local f = io.open('registered.txt', 'w') f:write(table.concat(names, '\\n')) f:close()\n"
                  "return #names");
    // The returned count must equal the number of distinct lines read back, so every gathered name
    // was written, was not empty and appears only once.
    ASSERT_EQ(count, "1|number:" + std::to_string(lines_of(read_file("registered.txt")).size()));
    std::set<std::string> registered = lines_of(read_file("registered.txt"));

    std::string reference = read_file(std::string(ZAV_SOURCE_DIR) + "/docs/lua-api.md");
    ASSERT_FALSE(reference.empty());
    std::set<std::string> documented;
    // The heading must be the whole line, and the name after zav_ may hold only lowercase letters
    // and underscores.
    std::regex heading("^### `(zav_[a-z_]+)`$");
    std::istringstream in(reference);
    std::string line, current;
    std::set<std::string> with_example;
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_match(line, match, heading)) {
            // current stays set until the next heading, so a lua fence anywhere below a heading
            // counts as that function's example.
            current = match[1];
            EXPECT_TRUE(documented.insert(current).second) << current << " is documented twice";
        } else if (line == "```lua" && !current.empty()) {
            with_example.insert(current);
        }
    }
    for (const std::string &name : registered) EXPECT_TRUE(documented.count(name)) << name << " is not documented";
    for (const std::string &name : documented) EXPECT_TRUE(registered.count(name)) << name << " is not registered";
    for (const std::string &name : documented) EXPECT_TRUE(with_example.count(name)) << name << " has no example";
    // The object tables are there too.
    EXPECT_EQ(call("type(zav_server), type(zav_map)"), "2|string:table|string:table");
}

} // namespace
