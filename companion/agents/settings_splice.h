#pragma once
// Reads and sets one server entry of an agent client's settings file by editing the file's own
// text: the entry's value is replaced, or a member is added to the object that holds the servers,
// or the objects missing on the way are added. Every other byte stays as it was: escapes, number
// spellings, duplicate keys, comments, quoting, indentation and line endings. The new text
// follows the layout around it (the members' indentation, spacing, CRLF line ends).
//
// JSON is strict (RFC 8259: no comments, no trailing commas; a UTF-8 byte order mark is kept) and
// must hold an object. YAML is the subset goose writes: a mapping in block style at the top, and
// the servers mapping in block style (or empty) under a plain top-level key. A file nested deeper
// than kMaxNesting is refused before anything parses it, and nothing here recurses on the input.
// Where a key on the path appears twice, which one a client takes is not certain, so the file is
// refused rather than edited. After an edit the new text is read again: the entry must be found
// where it was put and (YAML) every other node must read as before, or the edit is refused.
//
// Thread: any; pure functions. Failure: a Problem, for the caller to put into words.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace velmora::splice {

// Nesting (objects and arrays, or mappings and sequences) deeper than this is refused.
constexpr int kMaxNesting = 256;

struct Problem {
    enum class Kind {
        None,
        Invalid,      // not valid JSON holding an object / not valid YAML
        TooDeep,      // nested deeper than kMaxNesting
        NotObject,    // `key` is not an object (mapping); empty key: the top is not
        Duplicate,    // `key` appears more than once on the path
        Unsupported,  // written in a form that cannot be edited in place (YAML flow style,
                      // anchors, aliases, tags, merge keys, more than one document)
    };
    Kind kind = Kind::None;
    QString key;
    explicit operator bool() const { return kind != Kind::None; }
};

struct Entry {
    Problem problem;
    bool found = false;
    QByteArray value;  // JSON: the entry's value as written
    QString url;       // the entry's URL member when it is a string; else empty
};

struct Edit {
    Problem problem;
    QByteArray text;  // the whole new file
};

// The member `name` of the object at `path` (keys from the top), and its member `urlKey`.
Entry jsonEntry(const QByteArray& text, const QStringList& path, const QString& name,
                const QString& urlKey);
// The text with the member `name` of the object at `path` set to `value`. An empty file (white
// space only) becomes a new document.
Edit jsonSetEntry(const QByteArray& text, const QStringList& path, const QString& name,
                  const nlohmann::ordered_json& value);

// A YAML entry's members, each as `key` and its value as YAML text on one line.
using YamlFields = std::vector<std::pair<QByteArray, QByteArray>>;
// The scalar for `text` as a YAML value: plain when that reads back as the same string, else
// double-quoted.
QByteArray yamlString(const QString& text);

Entry yamlEntry(const QByteArray& text, const QString& serversKey, const QString& name,
                const QString& urlKey);
// The text with `serversKey` → `name` set to a block mapping of `fields`; `urlKey` names the field
// checked after the edit.
Edit yamlSetEntry(const QByteArray& text, const QString& serversKey, const QString& name,
                  const YamlFields& fields, const QString& urlKey);

}  // namespace velmora::splice
