/*
 * Runs the JSON and YAML settings editors over tables of small texts and compares the results byte
 * for byte. An accepted text is edited, matched against the full expected text and then read back
 * through the matching reader, so writer and reader must agree on where the entry is. A refused
 * text must give the expected problem and key, and no edited text. The expected YAML is built by
 * gooseEntry from the same gooseFields that go to the editor, while the expected JSON is spelled
 * out in the tables. Smaller tests cover nested values, the decoding of a read entry and the
 * quoting of YAML strings.
 */
#include "companion/agents/settings_splice.h"

#include <gtest/gtest.h>

namespace velmora::splice {
namespace {

using Json = nlohmann::ordered_json;
using Kind = Problem::Kind;

// The expected texts and gooseEntry spell this name out, so a change here has to be made there
// too.
const QString kServer = QStringLiteral("velmora");
// Old entries in the tables use port 7001 instead, so an edit that left the old address in place
// would show up both in the text and in the address read back.
const char kURL[] = "http://127.0.0.1:7002/mcp";

// Builds nesting too deep to write out: repeated("[", 3) gives "[[[", and zero times gives an
// empty array.
QByteArray repeated(const char* part, int times) {
    QByteArray out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

// Keeps the exact bytes but lets gtest print a mismatch as text, so a failed case can be read
// directly.
std::string shown(const QByteArray& bytes) {
    return bytes.toStdString();
}

// --- JSON --------------------------------------------------------------------------------------

Json urlEntry() {
    // nlohmann/json turns a list made up of pairs that start with a string into an object, so the
    // double braces give {"url": ...} and not an array.
    return Json{{"url", kURL}};
}

// The member is set in the file's own text: everything else stays byte for byte.
TEST(SettingsSpliceJson, SetsTheEntryAndKeepsEveryOtherByte) {
    struct Case {
        const char* name;
        // The keys from the top down to the object that holds the entry, without the entry's own
        // name. Levels that are missing get created: {"mcp", "servers"} on {"a": 1} adds both
        // objects.
        QStringList path;
        QByteArray before;
        QByteArray after;
    };
    const QStringList servers{QStringLiteral("mcpServers")};
    // The new text copies the layout around it. With four spaces per level, velmora stands at 8
    // and its url at 12; tabs stay tabs, and a one-line object is filled on its line. An empty top
    // object or an empty file has no layout to copy and gets two spaces per level. An old entry is
    // replaced whole, so its extra member "x" goes as well.
    const Case cases[] = {
        {"escapes, number spellings and duplicate keys stay", servers,
         R"({"theme": "caf\u00e9 \/ x", "scale": 1E2, "big": 123456789012345678901234567890, )"
         R"("dup": 1, "dup": 2, "mcpServers": {"a": {"url": "x"}}})"
         "\n",
         R"({"theme": "caf\u00e9 \/ x", "scale": 1E2, "big": 123456789012345678901234567890, )"
         R"("dup": 1, "dup": 2, "mcpServers": {"a": {"url": "x"}, "velmora": {"url": )"
         R"("http://127.0.0.1:7002/mcp"}}})"
         "\n"},
        {"an entry pointing elsewhere is replaced where it is, in the object's indentation",
         servers,
         "{\n    \"dup\": 1,\n    \"dup\": 2,\n    \"mcpServers\": {\n        \"velmora\": "
         "{\"url\": \"http://127.0.0.1:7001/mcp\", \"x\": [1, 2]},\n        \"b\": {\"url\": "
         "\"\\u00e9\"}\n    },\n    \"n\": -0.5e-3\n}\n",
         "{\n    \"dup\": 1,\n    \"dup\": 2,\n    \"mcpServers\": {\n        \"velmora\": {\n"
         "            \"url\": \"http://127.0.0.1:7002/mcp\"\n        },\n        \"b\": {\"url\": "
         "\"\\u00e9\"}\n    },\n    \"n\": -0.5e-3\n}\n"},
        {"a missing servers object is added at the end of the top, with tabs", servers,
         "{\n\t\"vim_mode\": true,\n\t\"n\": 1.0\n}",
         "{\n\t\"vim_mode\": true,\n\t\"n\": 1.0,\n\t\"mcpServers\": {\n\t\t\"velmora\": {\n"
         "\t\t\t\"url\": \"http://127.0.0.1:7002/mcp\"\n\t\t}\n\t}\n}"},
        {"an empty top object gets lines of its own", servers, "{}\n",
         "{\n  \"mcpServers\": {\n    \"velmora\": {\n      \"url\": "
         "\"http://127.0.0.1:7002/mcp\"\n    }\n  }\n}\n"},
        {"an empty file becomes a document", servers, "",
         "{\n  \"mcpServers\": {\n    \"velmora\": {\n      \"url\": "
         "\"http://127.0.0.1:7002/mcp\"\n    }\n  }\n}\n"},
        {"an empty servers object is filled one level in", servers,
         "{\n  \"mcpServers\": {},\n  \"x\": 1\n}\n",
         "{\n  \"mcpServers\": {\n    \"velmora\": {\n      \"url\": "
         "\"http://127.0.0.1:7002/mcp\"\n    }\n  },\n  \"x\": 1\n}\n"},
        {"CRLF line ends", servers, "{\r\n  \"mcpServers\": {\r\n    \"a\": 1\r\n  }\r\n}\r\n",
         "{\r\n  \"mcpServers\": {\r\n    \"a\": 1,\r\n    \"velmora\": {\r\n      \"url\": "
         "\"http://127.0.0.1:7002/mcp\"\r\n    }\r\n  }\r\n}\r\n"},
        {"a compact file stays compact",
         {QStringLiteral("mcp")},
         R"({"$schema":"x","mcp":{}})",
         R"({"$schema":"x","mcp":{"velmora":{"url":"http://127.0.0.1:7002/mcp"}}})"},
        {"two missing levels, on one line",
         {QStringLiteral("mcp"), QStringLiteral("servers")},
         R"({"a": 1})",
         R"({"a": 1, "mcp": {"servers": {"velmora": {"url": "http://127.0.0.1:7002/mcp"}}}})"},
        {"space before the colon is followed", servers, "{\n  \"a\" : 1\n}\n",
         "{\n  \"a\" : 1,\n  \"mcpServers\" : {\n    \"velmora\" : {\n      \"url\" : "
         "\"http://127.0.0.1:7002/mcp\"\n    }\n  }\n}\n"},
        {"a key written with escapes is the same key", servers, R"({"mcp\u0053ervers": {}})",
         R"({"mcp\u0053ervers": {"velmora": {"url": "http://127.0.0.1:7002/mcp"}}})"},
        {"a byte order mark stays", servers, "\xEF\xBB\xBF{\"mcpServers\": {}}",
         "\xEF\xBB\xBF{\"mcpServers\": {\"velmora\": {\"url\": \"http://127.0.0.1:7002/mcp\"}}}"},
        {"nesting below the bound elsewhere stays", servers,
         "{\"deep\": " + repeated("[", 200) + repeated("]", 200) + "}",
         "{\"deep\": " + repeated("[", 200) + repeated("]", 200) +
             ", \"mcpServers\": {\"velmora\": {\"url\": \"http://127.0.0.1:7002/mcp\"}}}"},
    };
    for (const Case& k : cases) {
        // Names the case in any failure below. The checks are EXPECT and not ASSERT, so one bad
        // case does not hide those after it.
        SCOPED_TRACE(k.name);
        const Edit edit = jsonSetEntry(k.before, k.path, kServer, urlEntry());
        EXPECT_FALSE(edit.problem) << int(edit.problem.kind);
        EXPECT_EQ(shown(edit.text), shown(k.after));
        // Reads the edited text and not the expected one, which shows that the reader finds what
        // the editor wrote, also under a servers key spelled with escapes.
        const Entry read = jsonEntry(edit.text, k.path, kServer, QStringLiteral("url"));
        EXPECT_TRUE(read.found);
        EXPECT_EQ(read.url, QLatin1String(kURL));
    }
}

// Nested values of the entry follow the file's layout.
TEST(SettingsSpliceJson, WritesNestedValuesInTheFilesLayout) {
    // ordered_json keeps the order of insertion, so the members are written as type, url, tools. A
    // plain nlohmann::json would sort them by key and break the expected texts.
    const Json entry{{"type", "http"}, {"url", kURL}, {"tools", Json::array({"*"})}};
    // The file indents by three, so the levels fall at 3, 6, 9 and 12 spaces, and the array
    // element gets a line of its own.
    EXPECT_EQ(shown(jsonSetEntry("{\n   \"mcpServers\": {}\n}\n", {QStringLiteral("mcpServers")},
                                 kServer, entry)
                        .text),
              "{\n   \"mcpServers\": {\n      \"velmora\": {\n         \"type\": \"http\",\n"
              "         \"url\": \"http://127.0.0.1:7002/mcp\",\n         \"tools\": [\n"
              "            \"*\"\n         ]\n      }\n   }\n}\n");
    // This text has no space after its colon, so the added text has none after colons or commas
    // either, and the missing "s" object is created in the same style.
    EXPECT_EQ(shown(jsonSetEntry("{\"a\":1}", {QStringLiteral("s")}, kServer, entry).text),
              R"({"a":1,"s":{"velmora":{"type":"http","url":"http://127.0.0.1:7002/mcp",)"
              R"("tools":["*"]}}})");
}

// What cannot be edited in place is refused, by the reading and the editing alike, and nothing
// deep makes either run out of stack.
TEST(SettingsSpliceJson, RefusesWhatItCannotEditSafely) {
    struct Case {
        const char* name;
        QByteArray text;
        Kind kind;
        // The key the problem is about, or empty when it concerns the text as a whole.
        const char* key;
    };
    const Case cases[] = {
        {"an array at the top", "[1, 2]", Kind::Invalid, ""},
        {"a trailing comma", "{\"a\": 1,}", Kind::Invalid, ""},
        {"a comment", "// mine\n{}", Kind::Invalid, ""},
        {"a leading zero", "{\"a\": 01}", Kind::Invalid, ""},
        {"a number without digits after the point", "{\"a\": 1.}", Kind::Invalid, ""},
        {"a minus alone", "{\"a\": -}", Kind::Invalid, ""},
        {"a raw tab in a string", "{\"a\": \"x\ty\"}", Kind::Invalid, ""},
        {"an unknown escape", "{\"a\": \"\\x41\"}", Kind::Invalid, ""},
        {"a short \\u escape", "{\"a\": \"\\u00e\"}", Kind::Invalid, ""},
        {"a missing colon", "{\"a\" 1}", Kind::Invalid, ""},
        {"a misspelt literal", "{\"a\": tru}", Kind::Invalid, ""},
        {"two documents", "{} {}", Kind::Invalid, ""},
        {"an unclosed object", "{\"a\": {}", Kind::Invalid, ""},
        {"bytes that are not UTF-8", "{\"a\": \"\xff\"}", Kind::Invalid, ""},
        {"47,800 nested arrays", "{\"a\": " + repeated("[", 47800) + repeated("]", 47800) + "}",
         Kind::TooDeep, ""},
        {"47,800 unclosed arrays", repeated("[", 47800), Kind::TooDeep, ""},
        {"300 nested objects", repeated("{\"a\":", 300) + "1" + repeated("}", 300), Kind::TooDeep,
         ""},
        {"servers in an array", "{\"mcpServers\": [\"x\"]}", Kind::NotObject, "mcpServers"},
        {"servers null", "{\"mcpServers\": null}", Kind::NotObject, "mcpServers"},
        {"servers twice", "{\"mcpServers\": {}, \"mcpServers\": {}}", Kind::Duplicate,
         "mcpServers"},
        {"the entry twice", "{\"mcpServers\": {\"velmora\": 1, \"velm\\u006fra\": 2}}",
         Kind::Duplicate, "velmora"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const QStringList path{QStringLiteral("mcpServers")};
        const Edit edit = jsonSetEntry(k.text, path, kServer, urlEntry());
        EXPECT_EQ(edit.problem.kind, k.kind);
        EXPECT_EQ(edit.problem.key, QLatin1String(k.key));
        // A refused edit carries no text, so a caller has to look at the problem before it writes
        // anything, or it would empty the settings file.
        EXPECT_TRUE(edit.text.isEmpty());
        const Entry read = jsonEntry(k.text, path, kServer, QStringLiteral("url"));
        // The reader must refuse for the same reason as the editor, so a text is not shown as
        // readable and then found to be uneditable.
        EXPECT_EQ(read.problem.kind, k.kind);
        EXPECT_FALSE(read.found);
    }
}

// Inside the entry the reader is more lenient than on the path to it: a repeated url takes its
// last value, where a repeated servers key or entry is a Duplicate.
TEST(SettingsSpliceJson, ReadsTheEntryAsClientsDo) {
    const QStringList path{QStringLiteral("mcpServers")};
    const QString url = QStringLiteral("url");
    // The last of two members, with its escapes decoded.
    Entry e = jsonEntry(
        R"({"mcpServers": {"velmora": {"url": "first", "url": "http:\/\/h\u00e9\ud83d\ude00"}}})",
        path, kServer, url);
    EXPECT_TRUE(e.found);
    EXPECT_EQ(e.url, QStringLiteral("http://hé😀"));
    e = jsonEntry(R"({"mcpServers": {"velmora": {"url": 5}}})", path, kServer, url);
    EXPECT_TRUE(e.found);
    // A url that is not a string leaves the address empty while found stays true, so callers can
    // tell an entry without a usable address from no entry at all.
    EXPECT_TRUE(e.url.isEmpty());
    // The value is the entry's own source text, with its spacing kept.
    EXPECT_EQ(shown(e.value), R"({"url": 5})");
    EXPECT_FALSE(jsonEntry(R"({"mcpServers": {"other": {}}})", path, kServer, url).found);
    EXPECT_FALSE(jsonEntry("  \n", path, kServer, url).found);
    // A text of blanks alone counts as an empty file: nothing is found, but it is not Invalid
    // either.
    EXPECT_FALSE(jsonEntry("  \n", path, kServer, url).problem);
}

// --- YAML --------------------------------------------------------------------------------------

const YamlFields& gooseFields() {
    // The values are YAML text that goes behind "key: " unchanged, so a string that could be
    // misread has to pass through yamlString first, while true, 300, {} and [] are meant to keep
    // their YAML types. The order here is the order of the written lines.
    static const YamlFields fields{{"enabled", "true"}, {"type", "streamable_http"},
                                   {"name", "velmora"}, {"uri", yamlString(QLatin1String(kURL))},
                                   {"envs", "{}"},      {"env_keys", "[]"},
                                   {"headers", "{}"},   {"timeout", "300"}};
    return fields;
}

// The entry as written at `indent`, its fields `unit` further in, each line ended by `nl`.
QByteArray gooseEntry(int indent, int unit, const QByteArray& nl = "\n") {
    // Formats the entry separately from the editor's entryBlock, so a formatting mistake there is
    // not copied into the expectation. gooseEntry(4, 4, "\r\n") puts velmora: at 4 spaces and its
    // fields at 8, with CRLF after the last line too.
    QByteArray out = QByteArray(indent, ' ') + "velmora:" + nl;
    for (const auto& [key, value] : gooseFields())
        out += QByteArray(indent + unit, ' ') + key + ": " + value + nl;
    return out;
}

TEST(SettingsSpliceYaml, SetsTheEntryAndKeepsEveryOtherByte) {
    struct Case {
        const char* name;
        QByteArray before;
        QByteArray after;
    };
    // The member stands at 2 and its fields at 4, so the editor takes a unit of 4 - 2 = 2 and the
    // new entry must equal gooseEntry(2, 2).
    const QByteArray developer =
        "extensions:\n  developer:\n    enabled: true\n    type: builtin\n";
    // A new entry goes after the last content line of the last member, which is why "# a note"
    // ends up below it. For "extensions: ~ # none" the text from the colon through the ~ is cut
    // and the comment stays. The old flow-style entry runs over two lines; the scanner marks the
    // second as Inside, so both are replaced. The 5" case needs the quote taken as plain text,
    // otherwise GOOSE_X would count as part of an open string and the entry would land after it.
    const Case cases[] = {
        {"quoted scalars keep their quotes",
         "GOOSE_MODEL: \"1.5\"\nPORT: \"8080\"\nGOOSE_TELEMETRY: \"true\"\nMODE: \"0o17\"\n" +
             developer + "GOOSE_PROVIDER: 'openai'\n",
         "GOOSE_MODEL: \"1.5\"\nPORT: \"8080\"\nGOOSE_TELEMETRY: \"true\"\nMODE: \"0o17\"\n" +
             developer + gooseEntry(2, 2) + "GOOSE_PROVIDER: 'openai'\n"},
        {"comments, blank lines and block scalars stay",
         "# goose settings\nGOOSE_MODE: smart_approve  # mine\nextensions:   # the tools\n"
         "  developer:\n    description: |\n      Runs \"commands\" [with\n      brackets: and "
         "quotes'\n\n    enabled: true\n  # a note\nGOOSE_X: 1\n",
         "# goose settings\nGOOSE_MODE: smart_approve  # mine\nextensions:   # the tools\n"
         "  developer:\n    description: |\n      Runs \"commands\" [with\n      brackets: and "
         "quotes'\n\n    enabled: true\n" +
             gooseEntry(2, 2) + "  # a note\nGOOSE_X: 1\n"},
        {"no extensions yet, and no final line end", "GOOSE_MODE: auto",
         "GOOSE_MODE: auto\nextensions:\n" + gooseEntry(2, 2)},
        {"an empty file", "", "extensions:\n" + gooseEntry(2, 2)},
        {"empty extensions in flow style", "extensions: {}\nX: 1\n",
         "extensions:\n" + gooseEntry(2, 2) + "X: 1\n"},
        {"null extensions with a comment", "extensions: ~ # none\n",
         "extensions: # none\n" + gooseEntry(2, 2)},
        {"extensions with nothing under it", "extensions:\nX: 1\n",
         "extensions:\n" + gooseEntry(2, 2) + "X: 1\n"},
        {"the old entry is replaced whatever its style",
         "extensions:\n  velmora: {uri: \"http://127.0.0.1:7001/mcp\",\n    enabled: true}\n"
         "  developer:\n    enabled: true\n",
         "extensions:\n" + gooseEntry(2, 2) + "  developer:\n    enabled: true\n"},
        {"four spaces and CRLF", "extensions:\r\n    developer:\r\n        enabled: true\r\n",
         "extensions:\r\n    developer:\r\n        enabled: true\r\n" + gooseEntry(4, 4, "\r\n")},
        {"a quote inside a plain scalar is text",
         "extensions:\n  dev:\n    description: a 5\" screen\nGOOSE_X: 1\n",
         "extensions:\n  dev:\n    description: a 5\" screen\n" + gooseEntry(2, 2) +
             "GOOSE_X: 1\n"},
        {"a document header stays", "---\nextensions:\n  a:\n    enabled: true\n",
         "---\nextensions:\n  a:\n    enabled: true\n" + gooseEntry(2, 2)},
        {"sequences and flow values of other extensions stay",
         "extensions:\n  dev:\n    args:\n    - -y\n    - \"@x/y\"\n    envs: {A: \"1\"}\n",
         "extensions:\n  dev:\n    args:\n    - -y\n    - \"@x/y\"\n    envs: {A: \"1\"}\n" +
             gooseEntry(2, 2)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // yamlSetEntry also loads its own result and compares it node by node with the old tree.
        // The field named by the last argument must be among the fields, or the edit ends as
        // Unsupported.
        const Edit edit = yamlSetEntry(k.before, QStringLiteral("extensions"), kServer,
                                       gooseFields(), QStringLiteral("uri"));
        EXPECT_FALSE(edit.problem) << int(edit.problem.kind);
        EXPECT_EQ(shown(edit.text), shown(k.after));
        const Entry read =
            yamlEntry(edit.text, QStringLiteral("extensions"), kServer, QStringLiteral("uri"));
        EXPECT_TRUE(read.found);
        EXPECT_EQ(read.url, QLatin1String(kURL));
    }
}

// The order of the checks decides the kind. Loading comes first and reports TooDeep, Invalid or a
// top that is not a mapping; then comes the type of extensions; Unsupported and Duplicate come
// from the splice, on text that yaml-cpp has already accepted.
TEST(SettingsSpliceYaml, RefusesWhatItCannotEditSafely) {
    struct Case {
        const char* name;
        QByteArray text;
        Kind kind;
        const char* key;
    };
    // An anchor or tag after "extensions:" is not one of the empty values the editor can fill, and
    // "<<" could bring in members that the lines do not show. An anchor in the old entry is
    // refused because an alias elsewhere, like *v, would lose its target. YAML::Load reads just
    // the first document, so the second is caught by the "---" line in topKeys.
    const Case cases[] = {
        {"extensions in flow style", "extensions: {developer: {enabled: true}}\n",
         Kind::Unsupported, "extensions"},
        {"an anchor on extensions", "extensions: &e\n  a:\n    enabled: true\nother: *e\n",
         Kind::Unsupported, "extensions"},
        {"a tag on extensions", "extensions: !!map\n  a:\n    enabled: true\n", Kind::Unsupported,
         "extensions"},
        {"a merge key", "base: &b\n  velmora:\n    uri: x\nextensions:\n  <<: *b\n",
         Kind::Unsupported, "extensions"},
        {"an anchor on the old entry", "extensions:\n  velmora: &v\n    uri: x\nother: *v\n",
         Kind::Unsupported, "velmora"},
        {"a top in flow style", "{extensions: {}}\n", Kind::Unsupported, ""},
        {"two documents", "a: 1\n---\nb: 2\n", Kind::Unsupported, ""},
        {"the entry twice", "extensions:\n  velmora: {}\n  velmora: {}\n", Kind::Duplicate,
         "velmora"},
        {"47,800 nested flow sequences", "x: " + repeated("[", 47800) + repeated("]", 47800),
         Kind::TooDeep, ""},
        {"300 nested block mappings",
         [] {
             // Line i holds "k:" behind i spaces, so each key is the value of the one above.
             // enterBlock opens one more indentation per line until the bound is passed, with no
             // bracket involved.
             QByteArray text;
             for (int i = 0; i < 300; ++i)
                 text += QByteArray(i, ' ') + "k:\n";
             return text;
         }(),
         Kind::TooDeep, ""},
        {"300 nested block sequences on one line", "x:\n" + repeated("- ", 300) + "a\n",
         Kind::TooDeep, ""},
        {"broken YAML", "extensions: [unclosed\n", Kind::Invalid, ""},
        {"a sequence at the top", "- a\n- b\n", Kind::NotObject, ""},
        {"extensions a sequence", "extensions:\n- a\n", Kind::NotObject, "extensions"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Edit edit = yamlSetEntry(k.text, QStringLiteral("extensions"), kServer, gooseFields(),
                                       QStringLiteral("uri"));
        EXPECT_EQ(edit.problem.kind, k.kind);
        EXPECT_EQ(edit.problem.key, QLatin1String(k.key));
        EXPECT_TRUE(edit.text.isEmpty());
        // The reader is held to the same answer only for these two kinds. It does not run the
        // splice, so a text the editor calls Unsupported, such as extensions in flow style, can
        // still be read.
        if (k.kind == Kind::TooDeep || k.kind == Kind::Invalid) {
            const Entry read =
                yamlEntry(k.text, QStringLiteral("extensions"), kServer, QStringLiteral("uri"));
            EXPECT_EQ(read.problem.kind, k.kind);
        }
    }
}

TEST(SettingsSpliceYaml, WritesStringsThatReadBackAsStrings) {
    // Stays plain: it starts with a letter, and its colons are neither last nor followed by a
    // space.
    EXPECT_EQ(yamlString(QLatin1String(kURL)), QByteArray(kURL));
    // A leading digit is not allowed in a plain string, since 1.5 without quotes would read as a
    // number.
    EXPECT_EQ(yamlString(QStringLiteral("1.5")), "\"1.5\"");
    // Its characters would pass as plain, but it is on the list of words that YAML readers may
    // take for a boolean or null.
    EXPECT_EQ(yamlString(QStringLiteral("true")), "\"true\"");
    EXPECT_EQ(yamlString(QStringLiteral("a: b")), "\"a: b\"");
    // A final colon would turn the text into a key, so the pattern's lookbehind rejects it.
    EXPECT_EQ(yamlString(QStringLiteral("end:")), "\"end:\"");
    // Each quote and each backslash gets a backslash in front, so the single one at the end
    // becomes two before the closing quote.
    EXPECT_EQ(yamlString(QStringLiteral("say \"hi\"\\")), "\"say \\\"hi\\\"\\\\\"");
}

}  // namespace
}  // namespace velmora::splice
